// Running other programs: arguments passed one by one (never through a shell), output captured,
// bounded in time and stoppable through the caller's context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace corvane::platform {

struct CommandResult {
  int exit_code = -1;  // 128 + signal number when the program was killed by a signal
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH when it has no "/") with the rest as its arguments. The
  // program is killed when `timeout` passes or `ctx` ends, and the call then fails with
  // kDeadlineExceeded or kCancelled. A program that runs and exits non-zero is not an error here:
  // the caller reads exit_code.
  virtual base::Result<CommandResult> Run(const base::Context& ctx,
                                          const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) = 0;
  // Starts argv[0] (an absolute path) with the rest as its arguments and does not wait for it:
  // the program runs detached in a session of its own, with its standard streams on /dev/null,
  // and outlives this process. Returns its process ID; fails when it could not be started.
  virtual base::Result<int32_t> Start(const std::vector<std::string>& argv) = 0;
};

// Runs real programs. Stateless; one instance serves the whole process.
CommandRunner& RealCommandRunner();

// A program started with its standard output and error on pipes and its standard input on
// /dev/null. The caller reads the pipes and reaps the process.
struct SpawnedProcess {
  pid_t pid = -1;
  base::UniqueFd out;
  base::UniqueFd err;
};

// Starts argv[0] (looked up in PATH when it has no "/") with an empty signal mask and default
// signal handlers, whatever this process blocked for itself, and with this process's environment
// plus `extra_env` ("NAME=value" entries, which win over inherited ones of the same name).
// How StartDetached runs a program.
struct DetachedOptions {
  // The whole environment ("NAME=value"); this process's when unset.
  std::optional<std::vector<std::string>> Env;
  // The user and groups to run as; this process's own when `UID` is unset. Changing them needs
  // the rights to do so (root).
  std::optional<uid_t> UID;
  gid_t GID = 0;
  std::vector<gid_t> Groups;
  // Working directory; this process's when empty (and "/" when that one cannot be entered).
  std::string Dir;
};

// Starts argv[0] detached (see CommandRunner::Start) with `opts`; the process ID or the error of
// the start (a program that cannot be executed, a user that cannot be taken).
base::Result<int32_t> StartDetached(const std::vector<std::string>& argv,
                                    const DetachedOptions& opts = {});

base::Result<SpawnedProcess> Spawn(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env = {});

}  // namespace corvane::platform
