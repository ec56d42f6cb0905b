// How busy the whole machine is: processor time since boot and physical memory in use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace corvane::platform {

// Processor time since boot, summed over every processor, in the system's own unit.
struct CPUTimes {
  uint64_t Busy = 0;   // spent neither idle nor waiting for I/O
  uint64_t Total = 0;  // every state

  bool operator==(const CPUTimes&) const = default;
};

class MachineLoad {
 public:
  virtual ~MachineLoad() = default;
  virtual base::Result<CPUTimes> CPU() = 0;
  // The percentage of physical memory in use.
  virtual base::Result<double> MemoryUsedPercent() = 0;
};

// This machine's, from /proc/stat and /proc/meminfo.
std::unique_ptr<MachineLoad> NewMachineLoad();

// The percentage of processor time spent busy between two samples; nullopt when no time passed
// between them (or the counters went back).
std::optional<double> CPUPercent(const CPUTimes& before, const CPUTimes& after);

// The readers of the two /proc files, for tests.
base::Result<CPUTimes> ParseProcStat(std::string_view text);
base::Result<double> ParseMeminfo(std::string_view text);

}  // namespace corvane::platform
