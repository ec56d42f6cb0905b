/*
 * Takes a log record that carries an IOA, makes its message readable, and checks type and text
 * against a table of recent detections. A new detection goes to the detection log and the main
 * log, and then, if its severity and type qualify, into a bounded list of alerts. The text is made
 * once, before the repeat check, and serves both as part of the key and as the content of the
 * outputs, so two raw messages that differ only in dropped context count as one detection.
 */
#include "internal/agent/alerts.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::agent {

namespace {

// Matched exactly, case included. A type that is not listed still gets its log lines but no alert:
// "discovery" at critical is only logged.
constexpr std::array<std::string_view, 24> kAlertWorthy{
    "malware_yara",
    "malware_yara_quarantined",
    "usb_suspicious_device",
    "detection_capability_degraded",
    "brute_force",
    "port_scan",
    "ransomware",
    "credential_access",
    "c2_communication",
    "c2_suspicious_port",
    "process_injection",
    "data_exfiltration",
    "process_contained",
    "defense_evasion",
    "impact",
    "web_shell",
    "lateral_movement",
    "privilege_escalation",
    "persistence",
    "dns_tunneling",
    "suspicious_process",
    "powershell_abuse",
    "lolbin_abuse",
    // A Sigma rule without a tactic of the record vocabulary (execution, initial access...): its
    // author's level, high or critical, is what makes it an alert.
    "sigma",
};

// PowerShell context keys that say nothing about what ran.
constexpr std::array<std::string_view, 26> kDroppedKeys{
    "ContextInfo",      "Severity",       "Host Name",     "Host Version",    "Host ID",
    "Host Application", "Engine Version", "Runspace ID",   "Pipeline ID",     "Command Name",
    "Command Type",     "Script Name",    "Command Path",  "Sequence Number", "Connected User",
    "Shell ID",         "User",           "MessageNumber", "MessageTotal",    "ScriptBlockId",
    "MessageId",        "RunspaceId",     "OperationId",   "SequenceNumber",  "ActivityId",
    "ConnectedUser",
};

// Keys whose value is the message itself.
constexpr std::array<std::string_view, 3> kReplacedKeys{
    "ScriptBlockText", "CommandLine", "Payload"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Resumes after each hit in the input, so inserted text is not searched again. `from` must not be
// empty: the search would keep hitting the same position.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// One body for both JSON types: ordered_json keeps the keys in the order assigned here, while
// nlohmann::json sorts them by name.
template <typename J>
void alertToJSON(J& j, const Alert& a) {
  j = J::object();
  j["seq"] = a.Seq;
  j["time"] = a.Time;
  j["severity"] = a.Severity;
  j["ioa"] = a.IOA;
  j["message"] = a.Message;
  j["source"] = a.Source;
}

}  // namespace

void to_json(nlohmann::json& j, const Alert& a) { alertToJSON(j, a); }
void to_json(nlohmann::ordered_json& j, const Alert& a) { alertToJSON(j, a); }

bool alertWorthy(std::string_view ioa_type) { return contains(kAlertWorthy, ioa_type); }

std::string displayMessage(std::string_view message) {
  // Leaving here also keeps the line breaks of plain text, which the code below would turn into ";
  // ".
  if (message.find('=') == std::string_view::npos) {
    return std::string(message);
  }
  // CRLF goes first: replacing "\n" first would leave a "\r" behind on each line. `flat` must stay
  // alive and unchanged, since `rest` and `kept` are views into it.
  std::string flat = replaceAll(replaceAll(message, "\r\n", "; "), "\n", "; ");
  constexpr std::string_view kSep = "; ";

  std::vector<std::string_view> kept;
  std::string_view rest = flat;
  for (;;) {
    size_t cut = rest.find(kSep);
    std::string_view part = rest.substr(0, cut);
    size_t eq = part.find('=');
    // A part without a key is kept whole, even an empty one: "a=1; ; b=2" comes out unchanged.
    if (eq == std::string_view::npos || eq == 0) {
      kept.push_back(part);
    } else {
      std::string_view key = base::TrimSpace(part.substr(0, eq));
      // Only the first "=" splits, so "CommandLine = set x=1" keeps "set x=1".
      std::string_view value = base::TrimSpace(part.substr(eq + 1));
      if (contains(kReplacedKeys, key)) {
        if (!value.empty()) {
          kept.push_back(value);
        }
      } else if (!contains(kDroppedKeys, key)) {
        kept.push_back(part);
      }
    }
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + kSep.size());
  }
  // All parts were context or empty values: the input comes back with its own line breaks instead
  // of an empty text.
  if (kept.empty()) {
    return std::string(message);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) {
      out += kSep;
    }
    out += kept[i];
  }
  return out;
}

AlertRecorder::AlertRecorder(detlog::Log& detections, base::Logger log, const base::Clock& clock)
    : detections_(detections), log_(std::move(log)), clock_(clock) {}

// A false answer has already stored the key. A hit leaves the stored time alone, so the window
// runs from the last write: seen at 0 and 4 minutes, a key is free again at 5.
bool AlertRecorder::seenRecently(std::string_view key) {
  base::Time now = clock_.Now();
  auto it = seen_.find(std::string(key));
  // A time ahead of now (the wall clock was set back) counts as expired, so a clock step cannot
  // suppress detections for longer than the window.
  if (it != seen_.end() && it->second <= now && now - it->second < kSeenWindow) {
    return true;
  }
  if (it != seen_.end()) {
    it->second = now;
  } else {
    seen_.emplace(std::string(key), now);
  }
  // The table may stay above the bound while its entries are recent. The prune age exceeds the
  // window, so no entry that still suppresses repeats is dropped, and the key just stored has age
  // zero and stays.
  if (seen_.size() > kSeenPruneAbove) {
    std::erase_if(seen_, [&](const auto& entry) {
      return entry.second > now || now - entry.second > kSeenPruneAge;
    });
  }
  return false;
}

void AlertRecorder::recordAlert(const model::Log& record) {
  if (record.IOA.empty()) {
    return;
  }
  std::string text = displayMessage(record.Message);
  if (seenRecently(record.IOA + "|" + text)) {
    return;
  }
  std::string_view kind = detlog::KindFor(record.IOA, record.EventType);
  detections_.Write(kind, text);
  log_.Warn(
      "DETECCIÓ",
      {{"tipus", kind}, {"severitat", record.Severity}, {"ioa", record.IOA}, {"detall", text}});

  // Records that stop here use up no sequence number, so the alerts are numbered without gaps.
  if ((record.Severity != model::kSeverityCritical && record.Severity != model::kSeverityHigh) ||
      !alertWorthy(record.IOA)) {
    return;
  }
  alerts_.push_back(Alert{
      .Seq = ++alert_seq_,
      .Time = base::FormatLocal(record.Timestamp, "%H:%M:%S"),
      .Severity = record.Severity,
      .IOA = record.IOA,
      // Cut on a character boundary, so the status stays valid UTF-8.
      .Message = std::string(base::CutUTF8(text, kAlertMessageMaxBytes)),
      .Source = record.Source,
  });
  // With 21 alerts, number 1 leaves and 2 to 21 remain; the counter is not touched.
  while (alerts_.size() > kMaxAlerts) {
    alerts_.pop_front();
  }
}

}  // namespace corvane::agent
