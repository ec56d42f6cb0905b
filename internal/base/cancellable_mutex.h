// A mutex held for long stretches (a whole operation, network waits included) whose waiters can
// give up: LockFor returns as soon as the mutex is released or the caller's context ends
// (cancellation or deadline), whichever comes first, without polling.
//
//   base::CancellableMutex mu_;
//   Channel channel_ GUARDED_BY(mu_);
//   bool Send(const base::Context& ctx) {
//     if (!mu_.LockFor(ctx)) return false;   // ctx ended first
//     base::CancellableMutex::Adopt held(mu_);
//     ...
//   }
#pragma once

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace corvane::base {

class ABSL_LOCKABLE CancellableMutex {
 public:
  CancellableMutex() = default;
  CancellableMutex(const CancellableMutex&) = delete;
  CancellableMutex& operator=(const CancellableMutex&) = delete;

  // Takes the mutex; false, without it, when `ctx` ends first.
  bool LockFor(const Context& ctx) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true);
  // Takes the mutex, waiting as long as it takes.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION();
  void unlock() ABSL_UNLOCK_FUNCTION();

  // Releases a mutex taken by LockFor at the end of its scope.
  class ABSL_SCOPED_LOCKABLE Adopt {
   public:
    explicit Adopt(CancellableMutex& mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) : mu_(mu) {}
    ~Adopt() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;

   private:
    CancellableMutex& mu_;
  };

  // Holds the mutex for its scope, waiting as long as it takes.
  class ABSL_SCOPED_LOCKABLE Lock {
   public:
    explicit Lock(CancellableMutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.lock(); }
    ~Lock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CancellableMutex& mu_;
  };

 private:
  Mutex mu_;
  CondVar released_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::base
