// The log history: a longer view than the in-memory statistics, rebuilt from the agent's own text
// logs on disk, which survive restarts. Periodic resource samples come from the main log;
// restarts, applied updates and quarantine actions from the detection log. Only the active files
// are read, never the rotated ones, and the result is cached so that a panel polling every few
// seconds reads the files at most once per cache lifetime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace corvane::loghistory {

// Lines longer than this end the reading of a file (the lines before them are kept).
inline constexpr size_t kMaxLineBytes = 1 << 20;

// One periodic resource line of the main log.
struct ResourceSample {
  base::Time Time;
  int32_t OffsetSeconds = 0;  // the zone offset the line was written with
  double CPUPercent = 0;
  double MemoryMB = 0;
  std::string RulesVersion;
  int64_t RulesCount = 0;
  int64_t QuarantineCount = 0;
};

struct UpdateApplied {
  base::Time Time;  // UTC
  std::string Message;
};

struct QuarantineActionCounts {
  int64_t Quarantined = 0;
  int64_t Restored = 0;
  int64_t RestoreFailed = 0;
};

struct Summary {
  std::vector<ResourceSample> ResourceSamples;
  int64_t RestartCount = 0;
  std::vector<UpdateApplied> UpdatesApplied;
  QuarantineActionCounts Quarantine;
};

// One line of the detection log.
struct Event {
  base::Time Time;  // the line's time read as UTC
  std::string Kind;
  std::string Message;
};

// {"resource_samples": [{"Time", "CPUPercent", "MemoryMB", "RulesVersion", "RulesCount",
// "QuarantineCount"}] or null, "restart_count", "updates_applied": [{"Time", "Message"}] or null,
// "quarantine": {"Quarantined", "Restored", "RestoreFailed"}}, in this order.
nlohmann::ordered_json ToJSON(const Summary& s);

// Splits a main-log line into keys and values. Bare values run to the next space; quoted values
// to the next unescaped double quote and keep their backslashes as written. A word without "="
// is skipped; a later pair replaces an earlier one with the same key.
std::map<std::string, std::string, std::less<>> ParseLogfmtLine(std::string_view line);

// The periodic resource lines (msg="mostra periòdica") of a main log, in file order. Lines
// without a readable RFC 3339 "time" are skipped; unreadable numbers count as 0.
std::vector<ResourceSample> ParseResourceSamples(std::istream& in);

// The lines of a detection log that start with a "YYYY-MM-DD HH:MM:SS" time, in file order.
std::vector<Event> ParseEvents(std::istream& in);

// What a detection log's events say about restarts, updates and quarantines.
void SummarizeEvents(const std::vector<Event>& events, Summary& out);

class Reader {
 public:
  // `clock` must outlive the reader.
  Reader(std::filesystem::path corvane_log_path,
         std::filesystem::path detections_path,
         base::Duration ttl,
         const base::Clock& clock);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The cached summary while it is younger than the lifetime, else a fresh reading of both files
  // (made under the lock, so concurrent callers wait for one reading). Missing files give empty
  // parts; nothing is an error.
  loghistory::Summary Summary();

  // The same summary encoded as JSON (ToJSON, with <, > and & escaped), encoded once per reading:
  // a status request every few seconds copies it instead of encoding a week of samples again.
  std::shared_ptr<const std::string> SummaryJSON();

 private:
  void refreshLocked() REQUIRES(mu_);

  loghistory::Summary readNow() const;

  const std::filesystem::path corvane_log_path_;
  const std::filesystem::path detections_path_;
  const base::Duration ttl_;
  const base::Clock& clock_;
  base::Mutex mu_;
  loghistory::Summary cached_ GUARDED_BY(mu_);
  std::optional<base::Time> cached_at_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> cached_json_ GUARDED_BY(mu_);  // null until asked for
};

}  // namespace corvane::loghistory
