// A machine-wide lock that one process holds at a time, so that a program runs once per machine
// (the tray). On Linux an flock on a file every user can open: the kernel drops the lock when its
// holder exits or is killed, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/result.h"

namespace corvane::platform {

// Held until destroyed.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock at `path` once, without waiting. kAlreadyExists when another process holds it;
// any other failure (the file cannot be created or opened) with its own code.
base::Result<std::unique_ptr<InstanceLock>> TryInstanceLock(const std::filesystem::path& path);

}  // namespace corvane::platform
