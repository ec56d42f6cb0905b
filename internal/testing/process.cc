/*
 * Runs a child process for a test and collects its two output streams as they arrive. Construction
 * spawns the child and starts one reader thread per pipe; both append to strings guarded by mu_.
 * Waiting polls for the exit, stores the decoded code and joins the readers, so output read after
 * that no longer grows. The pid and exit code have no lock, so waiting and signalling belong to
 * one thread.
 */
#include "internal/testing/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/mutex.h"
#include "internal/platform/exec.h"

namespace corvane::testing {

namespace {
void readAll(int fd, const std::function<void(std::string_view)>& append) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    append(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

// A signal death maps to 128 plus the signal number, so SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, std::vector<std::string> extra_env) {
  auto child = platform::Spawn(args, extra_env);
  if (!child.ok()) {
    ADD_FAILURE() << "spawning " << args[0] << " failed: " << child.error().Message();
    return;
  }
  pid_ = child->pid;
  int ofd = child->out.release();
  int efd = child->err.release();
  out_reader_ = std::jthread([this, ofd] { readAll(ofd, [this](auto d) { append(false, d); }); });
  err_reader_ = std::jthread([this, efd] { readAll(efd, [this](auto d) { append(true, d); }); });
}

ChildProcess::~ChildProcess() {
  // The reader threads are declared last, so they are joined first, while mu_ and the strings they
  // append to still exist.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::Signal(int signo) {
  // Once exit_code_ is set the child has been reaped and the system may reuse its pid, so nothing
  // is sent.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, signo);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) {
    return exit_code_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = decodeStatus(status);
      // The output pipes close when the process ends; wait for the readers to drain them.
      if (out_reader_.joinable()) {
        out_reader_.join();
      }
      if (err_reader_.joinable()) {
        err_reader_.join();
      }
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Goes through Wait, so it also reaps a child that has ended.
bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

void ChildProcess::append(bool to_err, std::string_view data) {
  base::MutexLock lock(mu_);
  (to_err ? err_ : out_).append(data);
}

std::string ChildProcess::Stdout() const {
  base::MutexLock lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  base::MutexLock lock(mu_);
  return err_;
}

RunResult RunToCompletion(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(args));
  RunResult r;
  auto code = child.Wait(timeout);
  if (!code) {
    child.Signal(SIGKILL);
    code = child.Wait(std::chrono::seconds(5));
  }
  // After a failed spawn both waits come back empty, which gives -1.
  r.exit_code = code.value_or(-1);
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

}  // namespace corvane::testing
