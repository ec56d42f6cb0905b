// The agent program's entry: command-line dispatch, the log-file prefix and the main log.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/agent/environment.h"
#include "internal/base/logger.h"
#include "internal/base/rotating_writer.h"

namespace corvane::entry {

// "<host>_<agent id>", with "unknown-host" / "unknown-agent" when either cannot be had.
std::string LogPrefix(const agent::Environment& env);

// The main log: LogDir/CORVANE_<prefix>.log through a rotating writer (50 MB, 5 rotated files,
// 30 days, compressed, rotated files named by `clock`), mirrored to standard error when
// `mirror_stderr`.
struct MainLog {
  base::Logger logger;
  std::shared_ptr<base::RotatingWriter> file;
};
MainLog OpenMainLog(std::string_view prefix, bool mirror_stderr, const base::Clock& clock);

// Runs the program for `args` (args[0] is the program name) and returns its exit code. `env` is
// what the agent and the management commands reach outside the program (main passes this
// machine's, agent::SystemEnvironment()).
int Main(std::span<const std::string> args,
         std::ostream& out,
         std::ostream& err,
         const agent::Environment& env);

}  // namespace corvane::entry
