#include "internal/base/cancellable_mutex.h"

namespace corvane::base {

// The capability is the held_ flag, not mu_: the analysis cannot follow that, so these three
// are exempt from it (their callers are checked).

bool CancellableMutex::LockFor(const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock l(mu_);
    if (!held_) {
      held_ = true;
      return true;
    }
  }
  // Cancellation wakes the wait through this callback; a deadline, which nothing announces, is
  // the wait's own limit. The context is asked without mu_ held, since asking may run the
  // callbacks on this thread.
  bool cancelled = false;
  CancelRegistration wake = ctx.OnCancel([this, &cancelled] {
    MutexLock l(mu_);
    cancelled = true;
    released_.SignalAll();
  });
  const std::optional<SteadyTime> deadline = ctx.Deadline();
  for (;;) {
    {
      MutexLock l(mu_);
      auto free_or_cancelled = [&]() REQUIRES(mu_) { return !held_ || cancelled; };
      if (deadline) {
        (void)released_.WaitUntil(mu_, *deadline, free_or_cancelled);
      } else {
        released_.Wait(mu_, free_or_cancelled);
      }
      if (!held_) {
        held_ = true;
        return true;
      }
    }
    if (ctx.Done()) {
      return false;
    }
  }
}

void CancellableMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock l(mu_);
  released_.Wait(mu_, [&]() REQUIRES(mu_) { return !held_; });
  held_ = true;
}

void CancellableMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock l(mu_);
    held_ = false;
  }
  // Every waiter looks: one whose context has ended leaves, another takes the mutex.
  released_.SignalAll();
}

}  // namespace corvane::base
