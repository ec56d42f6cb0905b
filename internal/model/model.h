// The normalized record every producer emits, its indicators of attack, and the shared
// vocabulary of severities.
//
// The JSON form is a stored format (the spool keeps records in it), so its key order and
// omission rules are fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/model/rawdata.h"

namespace corvane::model {

// One indicator of attack attached to a record.
struct IOA {
  std::string Type;
  std::string Severity;
  std::string Mitre;
  std::string Pattern;
  std::string Tool;
  std::string Agent;
  int32_t Port = 0;
  int64_t Ports = 0;
  std::string Time;

  bool operator==(const IOA&) const = default;
};

struct Log {
  base::Time Timestamp;
  std::string AgentID;
  std::string HostName;
  std::string OS;
  std::string Source;
  std::string EventType;
  std::string EventCategory;
  std::string Severity;
  std::string Message;
  std::string IOA;
  std::string IOASeverity;
  std::vector<model::IOA> IOAs;
  std::string ProcessName;
  std::string ProcessPID;
  std::string UserName;
  std::string NetworkSrcIP;
  std::string NetworkDstIP;
  int32_t NetworkPort = 0;
  // Producer-specific details, shared by every copy of the record (copies are cheap and see the
  // same dictionary); only the agent's cycle changes it after a producer hands the record on.
  std::shared_ptr<model::RawData> RawData;  // null: no raw data
};

// A record stamped with `at` (the producer's clock, read when it saw what it reports); every
// other field empty.
Log New(base::Time at,
        std::string source,
        std::string event_type,
        std::string category,
        std::string severity,
        std::string message);

// Severity words in rising order.
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityLow = "low";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityHigh = "high";
inline constexpr std::string_view kSeverityCritical = "critical";

// low 1, medium 2, high 3, critical 4; every other word (info included) 0.
int SeverityRank(std::string_view severity);

// Size cuts every record gets before it is queued or stored, in bytes, never inside a UTF-8
// character: each text field of the record and of its indicators, kMaxTextBytes (the most the
// gateway takes of a message); each text value of raw_data, kMaxRawTextBytes. The event parser
// cuts what it takes from events further.
inline constexpr size_t kMaxTextBytes = 4096;
inline constexpr size_t kMaxRawTextBytes = 8192;
// Applies the cuts above; true when something was cut.
bool LimitFields(Log& log);

// The raw-data dictionary of `log`, created empty when absent.
RawData& EnsureRawData(Log& log);
// The text of raw-data field `key`; empty when the record has no such text field.
std::string_view RawText(const Log& log, std::string_view key);

// Appends the record's JSON form: keys in field order, optional fields left out when empty or
// zero, raw data keys sorted. With `escape_html`, <, > and & are written as \u escapes.
void AppendJSON(std::string& out, const Log& log, bool escape_html);
std::string ToJSON(const Log& log, bool escape_html = false);
// The JSON form of one indicator (keys in field order, empty fields left out).
void AppendJSON(std::string& out, const IOA& ioa, bool escape_html);

// Reads a record back from its JSON form (keys matched whatever their letter case; unknown keys
// ignored). A value of the wrong type or an unreadable timestamp is an error.
base::Result<Log> FromJSON(std::string_view text);

}  // namespace corvane::model
