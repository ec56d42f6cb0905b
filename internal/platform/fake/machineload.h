// Machine load figures a test sets.
#pragma once

#include <mutex>

#include "internal/platform/machineload.h"

namespace corvane::platform::fake {

// Hands back the result a test last set, a figure or an error; one mutex lets a test thread change
// it while another reads. Until then both calls succeed, with a default CPUTimes and 0.0.
class MachineLoad final : public platform::MachineLoad {
 public:
  void SetCPU(base::Result<CPUTimes> t) {
    std::lock_guard l(mu_);
    cpu_ = std::move(t);
  }
  void SetMemory(base::Result<double> m) {
    std::lock_guard l(mu_);
    mem_ = std::move(m);
  }
  base::Result<CPUTimes> CPU() override {
    std::lock_guard l(mu_);
    return cpu_;
  }
  base::Result<double> MemoryUsedPercent() override {
    std::lock_guard l(mu_);
    return mem_;
  }

 private:
  std::mutex mu_;
  base::Result<CPUTimes> cpu_ = CPUTimes{};
  base::Result<double> mem_ = 0.0;
};

}  // namespace corvane::platform::fake
