// Every collected record goes through the IOA detector, and its message and raw fields come from
// event logs that other programs (and attackers) write. Any record must be analysed without a
// crash or a hang, and the one-pass filter must find exactly what matching pattern by pattern
// finds.
//
// Input: one byte choosing the event ID, severity and port, then the fields message, command
// line, target image, source image, granted access, start module, start function and source
// address, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ioa/behaviour.h"
#include "internal/ioa/ioa.h"
#include "internal/ioa/rules.h"

namespace {

using namespace corvane;

// The records' own time: nothing here depends on it.
constexpr base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

// A clock that stands still on a Monday afternoon (the detector only reads it).
class StillClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time(std::chrono::seconds(1772463600)); }
  bool Sleep(const base::Context&, base::Duration) const override { return false; }
};

void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

void checkFilter(std::string_view text) {
  const auto& rules = ioa::internal::BuiltinRules();
  check(rules.message.Scan(text) == rules.message.ScanEach(text));
  check(rules.commandLine.Scan(text) == rules.commandLine.ScanEach(text));
}

// Both lists over one record at once, as Analyze runs them.
void checkRecordFilter(std::string_view message, std::string_view command_line) {
  const auto& rules = ioa::internal::BuiltinRules();
  ioa::internal::RecordHits hits;
  rules.Scan(message, command_line, hits);
  check(hits.message == rules.message.ScanEach(message));
  check(hits.commandLine ==
        rules.commandLine.ScanEach(command_line.empty() ? message : command_line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> fields;
  while (fields.size() < 7) {
    size_t nul = rest.find('\0');
    fields.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  fields.emplace_back(rest);

  static constexpr const char* kEventIDs[] = {"1", "8", "10", "4625"};
  static constexpr const char* kSeverities[] = {"info", "low", "high", "critical"};
  model::Log log = model::New(kRecordTime,
                              "EventLog:Microsoft-Windows-Sysmon/Operational",
                              "windows_sysmon",
                              "sysmon",
                              kSeverities[(selector >> 2) & 3],
                              fields[0]);
  auto& raw = model::EnsureRawData(log);
  raw.Set("event_id", kEventIDs[selector & 3]);
  if (!fields[1].empty()) {
    raw.Set("command_line", fields[1]);
  }
  raw.Set("targetimage", fields[2]);
  raw.Set("sourceimage", fields[3]);
  raw.Set("grantedaccess", fields[4]);
  raw.Set("startmodule", fields[5]);
  raw.Set("startfunction", fields[6]);
  log.NetworkSrcIP = fields[7];
  static constexpr int32_t kPorts[] = {0, 4444, 80, -1};
  log.NetworkPort = kPorts[(selector >> 4) & 3];

  StillClock clock;
  ioa::Detector det(config::WorkHours{"08:00", (selector & 0x40) ? "12:00" : "3:00", {}}, clock);
  det.SetTrustedImageFunc([](const std::string& path) { return path.size() % 2 == 0; });
  for (int i = 0; i < 3; i++) {  // repeats feed the per-address tables
    model::Log copy = log;
    det.Analyze(copy);
    if (!copy.IOAs.empty()) {
      check(copy.IOA == copy.IOAs.front().Type);
      check(model::SeverityRank(copy.Severity) >= model::SeverityRank(copy.IOASeverity));
    }
  }

  const std::string message = ioa::internal::lowerText(fields[0]);
  const std::string command_line = ioa::internal::commandLineFor(log);
  checkFilter(message);
  checkFilter(command_line);
  checkRecordFilter(message, command_line);
  return 0;
}
