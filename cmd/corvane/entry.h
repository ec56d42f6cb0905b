// The agent program's entry: command-line dispatch, the log-file prefix and the main log.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/logger.h"
#include "internal/base/rotating_writer.h"
#include "internal/platform/exec.h"
#include "internal/platform/service.h"

namespace corvane::entry {

// "<host>_<agent id>", with "unknown-host" / "unknown-agent" when either cannot be had.
std::string LogPrefix();

// The main log: LogDir/CORVANE_<prefix>.log through a rotating writer (50 MB, 5 rotated files,
// 30 days, compressed), mirrored to standard error when `mirror_stderr`.
struct MainLog {
  base::Logger logger;
  std::shared_ptr<base::RotatingWriter> file;
};
MainLog OpenMainLog(std::string_view prefix, bool mirror_stderr);

// What the entry reaches outside itself; tests replace the service manager and the programs the
// installation runs.
struct Environment {
  platform::ServiceManagerConnector service_manager = platform::RealServiceManager();
  platform::CommandRunner* commands = &platform::RealCommandRunner();
};

// Runs the program for `args` (args[0] is the program name) and returns its exit code.
int Main(std::span<const std::string> args,
         std::ostream& out,
         std::ostream& err,
         const Environment& env = {});

}  // namespace corvane::entry
