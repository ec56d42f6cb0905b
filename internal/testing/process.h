// Starting real programs from tests: the agent binary, the test gateway.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace corvane::testing {

// A child process with its standard output and error captured. The destructor kills it
// (SIGKILL) if it is still running and reaps it.
class ChildProcess {
 public:
  // Starts args[0] with the given arguments and this process's environment plus `extra_env`
  // ("NAME=value" entries).
  explicit ChildProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // Waits for the exit; its code (128 + signal for a signal), or nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  void append(bool to_err, std::string_view data) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  std::jthread out_reader_, err_reader_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killing it after `timeout`).
RunResult RunToCompletion(std::vector<std::string> args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvane::testing
