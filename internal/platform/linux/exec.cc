#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/exec.h"

extern char** environ;

namespace corvane::platform {

namespace {

using base::Errorf;

class PosixCommandRunner final : public CommandRunner {
 public:
  base::Result<CommandResult> Run(const base::Context& ctx,
                                  const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) override {
    if (argv.empty()) {
      return base::Error("cap programa indicat", base::Code::kInvalidArgument);
    }
    if (ctx.Done()) {
      return ctx.Err();
    }
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      return base::ErrnoError(errno, "pipe");
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return base::ErrnoError(e, "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child starts with an empty signal mask and default handlers, whatever this process
    // blocked for its own signal handling.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return Errorf(base::CodeForErrno(rc), "executant {}: {}", argv[0], base::ErrnoError(rc));
    }

    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto dl = ctx.Deadline(); dl && *dl < deadline) {
      deadline = *dl;
    }
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    base::Error stop;
    while (open_fds > 0) {
      if (ctx.Done()) {
        stop = ctx.Err();
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop = Errorf(base::Code::kDeadlineExceeded, "{}: temps esgotat", argv[0]);
        break;
      }
      // Short polls keep cancellation prompt without a wake-up descriptor.
      int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 100));
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno != EINTR) {
        stop = base::ErrnoError(errno, "poll");
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        char buf[8192];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          open_fds--;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) {
        ::close(f.fd);
      }
    }
    if (stop) {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stop) {
      return stop;
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

CommandRunner& RealCommandRunner() {
  static PosixCommandRunner runner;
  return runner;
}

}  // namespace corvane::platform
