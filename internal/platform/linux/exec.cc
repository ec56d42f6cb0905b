/*
 * Runs programs in two ways. Run starts a child through Spawn, collects its output through two
 * pipes and waits for its end, a time limit or cancellation; it also reaps the child.
 * StartDetached forks twice to start a program that is not this process's child, and learns
 * through a pipe closed by exec whether the start worked. Both give the program a clean signal
 * state, /dev/null as input and no stray descriptors.
 */
#include "internal/platform/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::platform {

namespace {

using base::Errorf;

// What the two children of StartDetached tell the caller through their pipe.
struct StartReport {
  char kind;  // 'P': the program's ID; 'E': a step failed before the program ran
  // The process ID for 'P', the errno value for 'E'.
  int32_t value;
  int32_t step;  // for 'E': which step
};

// The step picks the error text in StartDetached: a failed user change and a failed exec have
// their own, the others share one.
constexpr int32_t kStepSetsid = 1;
constexpr int32_t kStepFork = 2;
constexpr int32_t kStepUser = 3;
constexpr int32_t kStepExec = 4;

// Called between fork and exec, so it does nothing but write. The 12 bytes go out in a single
// write, far below the size up to which pipe writes are atomic, so reports from the two children
// cannot mix.
void report(int fd, StartReport r) {
  // Nothing to do about a failed write: the caller then sees an end without a report.
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
}

class PosixCommandRunner final : public CommandRunner {
 public:
  base::Result<int32_t> Start(const std::vector<std::string>& argv) override {
    return StartDetached(argv);
  }

  // A program that ran to its end is a success here whatever its exit code. Errors mean that it
  // could not be started or that the wait was cut short, and then the output collected so far is
  // dropped.
  base::Result<CommandResult> Run(const base::Context& ctx,
                                  const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) override {
    if (ctx.Done()) {
      return ctx.Err();
    }
    auto child = Spawn(argv);
    if (!child.ok()) {
      return child.error();
    }
    pid_t pid = child->pid;

    CommandResult result;
    // The earlier of the two limits applies: with a timeout of 10 s and a context that ends in 3
    // s, the program gets 3 s.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto dl = ctx.Deadline(); dl && *dl < deadline) {
      deadline = *dl;
    }
    // The child's end is watched through a process descriptor, not through its pipes: a child
    // may close its output and keep running, and a grandchild may keep the pipes open after the
    // child has ended.
    base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // release() hands the pipe ends to this array, so they are closed by hand below, while exited
    // keeps its own descriptor. poll skips entries with a negative descriptor, which is how
    // finished ones are taken out.
    struct pollfd fds[3] = {{child->out.release(), POLLIN, 0},
                            {child->err.release(), POLLIN, 0},
                            {exited.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int status = 0;
    bool reaped = false;
    base::Error stop;
    for (;;) {
      if (!reaped) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          reaped = true;
          // A descriptor of an ended process stays readable. Left in the set, it would keep poll
          // from ever returning 0, and that is what ends the loop while a grandchild holds the
          // pipes.
          fds[2].fd = -1;
        } else if (w < 0 && errno != EINTR) {
          stop = base::ErrnoError(errno, "waitpid");
          break;
        }
      }
      // The usual end: the child is reaped and both pipes have been read to their end.
      if (reaped && fds[0].fd < 0 && fds[1].fd < 0) {
        break;
      }
      if (ctx.Done()) {
        stop = ctx.Err();
        break;
      }
      // Rounded down to whole milliseconds, so less than 1 ms left already counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop = Errorf(base::Code::kDeadlineExceeded, "{}: temps esgotat", argv[0]);
        break;
      }
      // Short polls keep cancellation prompt without a wake-up descriptor. Once the child has
      // ended, only what is already in the pipes is read.
      int wait_ms = reaped ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 100));
      int n = ::poll(fds, 3, wait_ms);
      if (n < 0 && errno != EINTR) {
        stop = base::ErrnoError(errno, "poll");
        break;
      }
      // The child has ended and the pipes are empty but still open in some other process; waiting
      // longer could only bring that process's output.
      if (n == 0 && reaped) {
        break;
      }
      // A hang-up is also answered with a read, since data may remain in the pipe. One read of up
      // to 8192 bytes per round is enough, because poll reports the rest again; a read of 0 is the
      // end.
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
        }
      }
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0) {
        ::close(fds[i].fd);
      }
    }
    // Leaving the loop without having reaped the child means that the wait was cut short. SIGKILL
    // cannot be caught, so the blocking wait ends soon and no zombie is left. Only the child is
    // killed, not processes it started. After reaping, the ID may belong to another process, so
    // neither call is made then.
    if (!reaped) {
      if (stop) {
        ::kill(pid, SIGKILL);
      }
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (stop) {
      return stop;
    }
    // A death by signal is mapped as shells do it: SIGKILL, number 9, gives 137.
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

// Two forks, so the program is not this process's child (nothing to reap, nothing that ends with
// it); only async-signal-safe calls between fork and exec. Everything that allocates is prepared
// before the first fork.
base::Result<int32_t> StartDetached(const std::vector<std::string>& argv,
                                    const DetachedOptions& opts) {
  if (argv.empty() || argv[0].empty()) {
    return base::Error("cap programa indicat", base::Code::kInvalidArgument);
  }
  // execve takes pointers to writable strings. They point into these copies, which must not change
  // between here and the exec.
  std::vector<std::string> args_storage = argv;
  std::vector<char*> args;
  for (auto& a : args_storage) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  // A given environment replaces the current one as a whole; nothing is merged.
  if (opts.Env) {
    env_storage = *opts.Env;
  } else {
    for (char** e = environ; *e != nullptr; e++) {
      env_storage.emplace_back(*e);
    }
  }
  // Collected only once env_storage is complete, since a growing vector moves its strings and
  // would leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const bool change_user = opts.UID.has_value();
  const uid_t uid = opts.UID.value_or(0);
  const gid_t gid = opts.GID;
  std::vector<gid_t> groups = opts.Groups;
  const std::string dir = opts.Dir;

  int fds[2];
  // Close-on-exec makes the pipe the success signal: a working exec closes the last write end and
  // the caller reads the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  pid_t mid = ::fork();
  if (mid < 0) {
    return base::ErrnoError(errno, "fork");
  }
  if (mid == 0) {
    int w = wr.get();
    // A freshly forked child leads no process group, which setsid requires. The program comes from
    // the second fork and so does not lead the new session, which keeps it from gaining a
    // controlling terminal.
    if (::setsid() < 0) {
      report(w, {'E', errno, kStepSetsid});
      ::_exit(1);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      report(w, {'E', errno, kStepFork});
      ::_exit(1);
    }
    if (pid > 0) {
      report(w, {'P', pid, 0});
      ::_exit(0);
    }
    // Blocked and ignored signals survive an exec, so both are reset. The loop also tries SIGKILL
    // and SIGSTOP, which cannot be changed; those calls fail without effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
      ::sigaction(sig, &dfl, nullptr);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Descriptors opened without close-on-exec (listening sockets) must not reach the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The order is fixed: once setuid has given up root, the process may no longer change its
    // groups.
    if (change_user) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0) {
        report(w, {'E', errno, kStepUser});
        ::_exit(127);
      }
    }
    // An empty folder name keeps the current directory. A folder that cannot be entered is no
    // error; the program then starts in the root directory. This comes after the user change, so
    // the new user's rights decide.
    if (dir.empty() || ::chdir(dir.c_str()) != 0) {
      if (!dir.empty()) {
        (void)::chdir("/");
      }
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. The pipe still works because the descriptors were marked
    // close-on-exec above, not closed.
    report(w, {'E', errno, kStepExec});
    ::_exit(127);
  }
  // As long as this process holds a write end, the read loop below would never see the end of the
  // pipe.
  wr.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The reports end when the program has been executed (close-on-exec) or both children gave up.
  std::optional<int32_t> started;
  std::optional<StartReport> failed;
  // The two reports can arrive in either order. If the program is missing, the caller may get both
  // a process ID and an error for the exec step, so a failure is looked at first and the ID counts
  // only without one.
  for (;;) {
    StartReport r{};
    ssize_t n = ::read(rd.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof r)) {
      break;
    }
    if (r.kind == 'P') {
      started = r.value;
    } else if (!failed) {
      failed = r;
    }
  }
  if (failed) {
    switch (failed->step) {
      case kStepUser:
        return Errorf(base::CodeForErrno(failed->value),
                      "canviant a l'usuari {}: {}",
                      uid,
                      base::ErrnoError(failed->value));
      case kStepExec:
        return Errorf(base::CodeForErrno(failed->value),
                      "executant {}: {}",
                      argv[0],
                      base::ErrnoError(failed->value));
      default:
        return Errorf(base::CodeForErrno(failed->value),
                      "iniciant {}: {}",
                      argv[0],
                      base::ErrnoError(failed->value));
    }
  }
  // Neither report came, for instance because the middle process was killed before it could write.
  if (!started) {
    return Errorf(
        base::Code::kInternal, "iniciant {}: el procés intermedi no ha informat", argv[0]);
  }
  return *started;
}

// The caller owns the result: it reads both pipes and must reap the process ID. Entries in
// extra_env have the form NAME=value and win over inherited ones.
base::Result<SpawnedProcess> Spawn(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env) {
  if (argv.empty()) {
    return base::Error("cap programa indicat", base::Code::kInvalidArgument);
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // The actions run in this order in the child. dup2 gives descriptors 1 and 2 without
  // close-on-exec, and closing everything from 3 up must come last because the original pipe ends
  // are among them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors a library opened without close-on-exec (listening sockets among them) must not
  // outlive the agent in its children.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args_storage = argv;
  std::vector<char*> args;
  for (auto& a : args_storage) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra_env) {
      // The name must match in full up to the equals sign: PATH=/x replaces an inherited PATH, but
      // PATHEXT=1 does not, as its fifth character is E. The length test keeps the index within
      // the string.
      replaced = replaced || (x.size() > name.size() && x.compare(0, name.size(), name) == 0 &&
                              x[name.size()] == '=');
    }
    if (!replaced) {
      env_storage.emplace_back(entry);
    }
  }
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  SpawnedProcess child;
  // Returns the error number directly instead of setting errno. A name without a slash is looked
  // up in PATH, unlike in StartDetached.
  int rc = posix_spawnp(&child.pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Errorf(base::CodeForErrno(rc), "executant {}: {}", argv[0], base::ErrnoError(rc));
  }
  // Only the read ends leave the function. The write ends close on return, so the reader sees the
  // end once the child's side is closed.
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

CommandRunner& RealCommandRunner() {
  // Created on first use and then shared; the runner has no fields, so calls do not affect each
  // other through it.
  static PosixCommandRunner runner;
  return runner;
}

}  // namespace corvane::platform
