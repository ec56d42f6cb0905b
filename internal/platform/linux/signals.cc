#include "internal/platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace corvane::platform {

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

TerminationSignals::TerminationSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  BlockTerminationSignals();
  thread_ = std::jthread([this](std::stop_token stop) {
    sigset_t waitset = terminationSet();
    while (!stop.stop_requested()) {
      // A short wait keeps the thread responsive to its own stop.
      struct timespec timeout {
        0, 200 * 1000 * 1000
      };
      int signo = sigtimedwait(&waitset, nullptr, &timeout);
      if (signo > 0) {
        on_signal_(signo);
      }
    }
  });
}

TerminationSignals::~TerminationSignals() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace corvane::platform
