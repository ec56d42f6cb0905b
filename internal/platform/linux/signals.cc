/*
 * Turns SIGINT and SIGTERM into callbacks on a thread of their own. The signals are blocked and
 * read from a signalfd, while an eventfd written by the destructor ends the thread. Blocking has
 * to come before other threads start, since a thread inherits its creator's mask and an unblocked
 * one would take the signal with its default action.
 */
#include "internal/platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/thread_name.h"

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

// A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

TerminationSignals::TerminationSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  BlockTerminationSignals();
  const sigset_t set = terminationSet();
  // The thread sleeps in poll until a signal or its own stop arrives, instead of waking a few
  // times a second to look for either.
  sig_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this] {
    base::SetThreadName("senyals");
    for (;;) {
      struct pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {sig_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Stop is checked first, so a signal that is pending at the same moment is not delivered.
      if (fds[0].revents != 0) {
        return;
      }
      struct signalfd_siginfo info {};
      if (fds[1].revents != 0 && ::read(sig_fd_, &info, sizeof info) == sizeof info) {
        on_signal_(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

TerminationSignals::~TerminationSignals() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The thread polls both descriptors, so they may be closed only after it has ended.
  thread_.join();
  ::close(sig_fd_);
  ::close(stop_fd_);
}

}  // namespace corvane::platform
