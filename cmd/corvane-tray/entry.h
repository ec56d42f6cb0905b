// The tray program's entry: its command line, the console modes on the inherited terminal, and
// the tray mode with its machine-wide single-instance lock, its own rotating log and its
// autostart entry.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/platform/service.h"
#include "internal/tray/provider.h"

namespace corvane::traycmd {

// Shared by every user's tray on the machine: /run/lock is writable by all and cleared at boot.
inline constexpr std::string_view kLockFile = "/run/lock/corvane-tray.lock";
inline constexpr int kLockAttempts = 20;
inline constexpr std::chrono::milliseconds kLockRetryDelay{250};
inline constexpr std::string_view kAutostartName = "Corvane";
inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr int64_t kLogMaxBytes = 5LL * 1024 * 1024;
inline constexpr int kLogBackups = 2;
inline constexpr std::chrono::hours kLogMaxAge{14 * 24};

// Runs the tray on the calling thread until the user closes it: the desktop part of the program.
using TrayFunc = std::function<base::Error(
    tray::StatusProvider& provider, const base::Logger& log, std::chrono::seconds poll)>;

// What the program works with; main fills it from the machine, tests from temporary folders.
struct Environment {
  platform::ServiceManagerConnector services;
  // The agent's installation (config::InstallDir() in the program).
  std::filesystem::path install_dir;
  std::filesystem::path lock_file;
  // Where the autostart entry goes; nothing is registered when empty.
  std::filesystem::path autostart_dir;
  // The user's application data folder; the tray's log is <dir>/Corvane/tray.log. No log file
  // when empty.
  std::filesystem::path local_app_data;
  // This program's full path, for the autostart entry.
  std::filesystem::path program;
  // The version shown by the console menu.
  std::string version;
  // Times the lock's retries and the console's pauses. Required.
  const base::Clock* clock = nullptr;
  // The terminal of the console modes.
  int in = 0;
  int out = 1;
  TrayFunc run_tray;
};

// Runs the program for `args` (args[0] is the program name) and returns its exit code.
int Main(std::span<const std::string> args, const Environment& env);

}  // namespace corvane::traycmd
