// Turns the termination requests of this platform (Ctrl+C, a stop from the service manager)
// into a call, so the program can cancel its run's context.
#pragma once

#include <functional>
#include <thread>

namespace corvane::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards. Call it
// first thing in main: a thread started before would still receive (and die of) them.
void BlockTerminationSignals();

// A write to a closed pipe or socket (a reader gone from `corvane debug | less`, a client gone
// mid-answer) fails with EPIPE instead of ending the process. Children get the default back.
void IgnoreBrokenPipes();

class TerminationSignals {
 public:
  // Calls `on_signal` on a thread of its own each time SIGINT or SIGTERM arrives. The signals
  // must already be blocked (BlockTerminationSignals).
  explicit TerminationSignals(std::function<void(int signo)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int sig_fd_ = -1;   // the signals, read instead of delivered
  int stop_fd_ = -1;  // written once by the destructor
  std::jthread thread_;
};

}  // namespace corvane::platform
