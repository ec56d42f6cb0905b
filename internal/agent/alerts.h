// Alert recording: turns the records that carry an indicator of attack into detection-log lines,
// WARN entries of the main log and the list of the last 20 alerts that the status serves and the
// tray turns into notifications. Repeats of the same detection within 5 minutes are written once.
//
// AlertRecorder takes no lock of its own: the agent calls it holding its own lock, which also
// guards the alert list, the sequence counter and the recent-detection table kept here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "internal/detlog/detlog.h"
#include "internal/model/model.h"

namespace corvane::agent {

// One entry of the status's alert list.
struct Alert {
  uint64_t Seq = 0;      // 1 for the first alert since start
  std::string Time;      // the record's time, local, HH:MM:SS
  std::string Severity;  // the record's severity
  std::string IOA;       // the record's IOA type
  std::string Message;   // the display text, cut to 200 bytes
  std::string Source;    // the record's source
  bool operator==(const Alert&) const = default;
};

// {"seq", "time", "severity", "ioa", "message", "source"}, every key always present.
void to_json(nlohmann::json& j, const Alert& a);
void to_json(nlohmann::ordered_json& j, const Alert& a);

inline constexpr size_t kMaxAlerts = 20;
inline constexpr size_t kAlertMessageMaxBytes = 200;
// A detection written less than this long ago is not written again.
inline constexpr base::Duration kSeenWindow = std::chrono::minutes(5);
// Above this many entries the recent-detection table drops those older than kSeenPruneAge.
inline constexpr size_t kSeenPruneAbove = 512;
inline constexpr base::Duration kSeenPruneAge = std::chrono::minutes(10);

// The message as people should read it: PowerShell's context lines ("Host Name = ConsoleHost")
// are dropped, and the lines whose value is the point ("CommandLine = whoami") keep only the
// value. A message without "=" is returned as it is.
std::string displayMessage(std::string_view message);

// True when the IOA type becomes an alert at severity "high" or "critical".
bool alertWorthy(std::string_view ioa_type);

class AlertRecorder {
 public:
  // `detections` receives the detection lines, `log` (the agent's main logger) the WARN
  // entries; both must outlive the recorder, as must `clock`, which dates the recent-detection
  // table.
  AlertRecorder(detlog::Log& detections, base::Logger log, const base::Clock& clock);

  // Writes the record's detection line and WARN entry unless the same detection was written in
  // the last 5 minutes, and adds it to the alert list when it is alert-worthy at "high" or
  // "critical" severity. Caller holds the agent's lock.
  void recordAlert(const model::Log& record);

  // True when `key` was recorded less than 5 minutes ago; otherwise records it now and returns
  // false. Caller holds the agent's lock.
  bool seenRecently(std::string_view key);

  // The last alerts, oldest first (a copy for the status). Caller holds the agent's lock.
  std::vector<Alert> Alerts() const { return {alerts_.begin(), alerts_.end()}; }
  // The last sequence number given out (0 before the first alert).
  uint64_t AlertSeq() const { return alert_seq_; }
  // Entries in the recent-detection table.
  size_t SeenCount() const { return seen_.size(); }

 private:
  detlog::Log& detections_;
  base::Logger log_;
  const base::Clock& clock_;
  std::deque<Alert> alerts_;
  uint64_t alert_seq_ = 0;
  std::unordered_map<std::string, base::Time> seen_;
};

}  // namespace corvane::agent
