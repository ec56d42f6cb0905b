/*
 * Turns the text of /proc/stat and /proc/meminfo into CPU counters and a percentage of memory in
 * use. The reader object loads a file and hands its text to a free parsing function, so the
 * parsers can run on literal strings too. CPU counters are running totals, so a load figure needs
 * two readings, the earlier one passed first. A failed read is returned with its own error, while
 * text that does not parse gives kDataLoss.
 */
#include "internal/platform/machineload.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace corvane::platform {

namespace {

// The next white-space separated field of `s`, removed from it.
std::string_view nextField(std::string_view& s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  size_t end = s.find_first_of(" \t");
  std::string_view field = s.substr(0, end);
  // With no blank after the field, `end` is npos: the field took the rest and `s` becomes empty,
  // so the next call returns an empty field.
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return field;
}

// The whole of `s` must be digits. "12kB" fails although `out` is already 12 by then, so go by the
// return value.
bool parseU64(std::string_view s, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

class ProcMachineLoad final : public MachineLoad {
 public:
  base::Result<CPUTimes> CPU() override {
    auto text = base::ReadFile("/proc/stat");
    if (!text.ok()) {
      return text.error();
    }
    return ParseProcStat(*text);
  }
  base::Result<double> MemoryUsedPercent() override {
    auto text = base::ReadFile("/proc/meminfo");
    if (!text.ok()) {
      return text.error();
    }
    return ParseMeminfo(*text);
  }
};

}  // namespace

std::unique_ptr<MachineLoad> NewMachineLoad() { return std::make_unique<ProcMachineLoad>(); }

std::optional<double> CPUPercent(const CPUTimes& before, const CPUTimes& after) {
  // Besides rejecting counters that stood still or went back, this keeps the unsigned subtractions
  // below from wrapping and the divisor above zero.
  if (after.Total <= before.Total || after.Busy < before.Busy) {
    return std::nullopt;
  }
  double busy = static_cast<double>(after.Busy - before.Busy);
  double total = static_cast<double>(after.Total - before.Total);
  // Busy can grow by more than the total if idle or iowait drops between the samples, hence the
  // cap.
  return std::min(100.0, 100.0 * busy / total);
}

// The first line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice". Guest
// time is already counted in user and nice, so it is left out of the total.
base::Result<CPUTimes> ParseProcStat(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (nextField(line) != "cpu") {
    return base::Error("/proc/stat sense la línia cpu", base::Code::kDataLoss);
  }
  CPUTimes t;
  for (int i = 0; i < 8; i++) {
    std::string_view f = nextField(line);
    uint64_t v = 0;
    // Only fields from the fifth on may be absent; an empty one among the first four reaches
    // parseU64 and fails.
    if (f.empty() && i >= 4) {
      break;  // older kernels stop after idle
    }
    if (!parseU64(f, v)) {
      return base::Error("/proc/stat: camp cpu il·legible", base::Code::kDataLoss);
    }
    t.Total += v;
    if (i != 3 && i != 4) {  // idle, iowait
      t.Busy += v;
    }
  }
  return t;
}

base::Result<double> ParseMeminfo(std::string_view text) {
  uint64_t total = 0, available = 0;
  bool have_total = false, have_available = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view key = nextField(line);
    std::string_view value = nextField(line);
    if (key == "MemTotal:") {
      have_total = parseU64(value, total);
    } else if (key == "MemAvailable:") {
      have_available = parseU64(value, available);
    }
  }
  // An `available` above `total` would wrap in the subtraction below, and a zero total would
  // divide by zero.
  if (!have_total || !have_available || total == 0 || available > total) {
    return base::Error("/proc/meminfo sense MemTotal o MemAvailable", base::Code::kDataLoss);
  }
  return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

}  // namespace corvane::platform
