// The persistent spool: records the gateway could not take yet wait on disk, as files of JSON
// lines, until a cycle delivers them. It knows nothing about the gateway; the agent's cycle
// decides when to save and when to drain.
//
// A file is written under "<name>.tmp", synced and renamed, so a spool file on disk is always
// complete. Names are "<creation time in ns>-<seq>.jsonl", so name order is creation order.
// A file written here starts with one header line,
//   {"spool_batch":{"batch_id":"<uuid>","state":<caller's JSON>}}
// that gives it the batch id every delivery attempt carries (so a gateway that stored a batch and
// answered too late recognises the resend) and, optionally, a state of the caller's that must
// become durable together with the records (the collector's bookmarks). Files without a header,
// as older versions wrote them, get an id derived from their name and content, the same at every
// attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/model/model.h"
#include "internal/platform/fs.h"

namespace corvane::spool {

inline constexpr int64_t kDefaultMaxBytes = 256LL * 1024 * 1024;
inline constexpr std::chrono::hours kDefaultMaxAge{24 * 7};
inline constexpr int kDefaultMaxLogsPerFile = 500;
// A longer line is dropped on reading (the rest of its file is kept).
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
// A file holds at most this many bytes of records, so every file fits in one call to the gateway.
inline constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

struct Options {
  std::filesystem::path Dir;
  int64_t MaxBytes = 0;                // <= 0: kDefaultMaxBytes
  std::chrono::nanoseconds MaxAge{0};  // <= 0: kDefaultMaxAge
  int MaxLogsPerFile = 0;              // <= 0: kDefaultMaxLogsPerFile
};

// One spool file handed back for delivery.
struct Batch {
  std::string File;     // full path
  std::string BatchID;  // the same at every attempt, also after a restart
  std::vector<model::Log> Logs;
};

struct SaveOptions {
  // The caller's state recorded in the header of each file written, given the number of records
  // of the save up to the end of that file; absent: no state. Whatever prefix of a save's files
  // is on disk after a crash, its newest file carries the state that matches what it holds.
  std::function<std::optional<nlohmann::json>(size_t end)> State;
  // When set, receive the full paths of the files written, in order, and how many records they
  // hold (all of them unless an error is returned).
  std::vector<std::string>* Written = nullptr;
  size_t* SavedRecords = nullptr;
};

class Spool {
 public:
  // Applies the defaults and creates the directory (owner-only). Temporary files left by a crash
  // are deleted and anything else that is not a spool file is reported, each with a warning and
  // a count. Errors: "directori del spool no indicat", "creant <dir>: <cause>".
  static base::Result<std::unique_ptr<Spool>> New(Options options,
                                                  const base::Logger& log,
                                                  platform::FileSystem& fs,
                                                  const base::Clock& clock);

  // Stores the records in files of at most MaxLogsPerFile records and kMaxFileBytes, each with a
  // new batch id, then enforces the size and age limits. The first write error is returned;
  // files already written stay.
  base::Error Save(std::span<const model::Log> logs, const SaveOptions& options = {});
  // Up to `max` batches, oldest first, each with at least one record. A line that does not decode
  // (or is longer than kMaxLineBytes) costs that line only; the lines dropped are counted in a
  // warning per file. Files that cannot be read, or hold no record, are dropped with a warning.
  // Files stay until Done.
  std::vector<Batch> Load(int max);
  // The state in the newest file that has one; nullopt when none has.
  std::optional<nlohmann::json> LatestState();
  // Deletes a delivered batch's file.
  void Done(const std::string& file);
  // {"files", "bytes", "oldest"} for the status display.
  nlohmann::json Stats();

  const Options& options() const { return opts_; }

 private:
  Spool(Options options,
        const base::Logger& log,
        platform::FileSystem& fs,
        const base::Clock& clock);

  struct Content;
  base::Error writeChunk(std::string_view header, std::string_view body, std::string& written)
      REQUIRES(mu_);
  base::Result<std::vector<std::string>> listFiles();
  base::Error enforceLimits();
  void cleanLeftovers();
  // Reads one file; an error means the file could not be read at all. With `header_only`, stops
  // after the first line.
  base::Result<Content> readFile(const std::filesystem::path& path, bool header_only);

  Options opts_;
  base::Logger log_;
  platform::FileSystem& fs_;
  const base::Clock& clock_;
  base::Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;  // files written by this process
};

}  // namespace corvane::spool
