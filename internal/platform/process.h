// The process facility: the running processes with their statistics, and per process the
// executable path, user and command line, read on demand because they cost more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace corvane::platform {

struct ProcessInfo {
  int32_t PID = 0;
  int32_t ParentPID = 0;
  // The program's name (the executable's file name where the system keeps only a short form).
  std::string Name;
  uint32_t Threads = 0;
  std::chrono::nanoseconds UserTime{0};
  std::chrono::nanoseconds SystemTime{0};
  uint64_t ResidentBytes = 0;
  base::Time StartTime{};  // zero when unknown
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Every process visible to this one. Processes that end while the list is read are left out.
  virtual base::Result<std::vector<ProcessInfo>> List() = 0;
  // The IDs of every process visible to this one, without their statistics: cheaper than List()
  // where only some processes are looked at further. The default takes them from List().
  virtual base::Result<std::vector<int32_t>> PIDs();
  // One process's statistics; a kNotFound error when it does not run. The default searches
  // List(); implementations that can look one process up directly do so.
  virtual base::Result<ProcessInfo> Get(int32_t pid);
  // This process's ID.
  virtual int32_t SelfPID();
  // The executable's path. On Linux a deleted executable keeps the " (deleted)" suffix the system
  // shows. Fails for processes without one (kernel threads) or that cannot be inspected.
  virtual base::Result<std::string> ExePath(int32_t pid) = 0;
  // The name of the user the process runs as (its numeric ID when the name is unknown).
  virtual base::Result<std::string> UserName(int32_t pid) = 0;
  // The arguments, program first.
  virtual base::Result<std::vector<std::string>> CommandLine(int32_t pid) = 0;
  // Ends the process at once, giving it no chance to refuse or clean up. A process that has
  // already ended is a kNotFound error.
  virtual base::Error Terminate(int32_t pid) = 0;
};

// The processes of this machine, from /proc.
std::unique_ptr<Processes> NewProcesses();

}  // namespace corvane::platform
