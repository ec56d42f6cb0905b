/*
 * Checks that a wait for the mutex ends on release, cancellation or deadline, whichever comes
 * first. A Waiter blocks on its own thread and publishes its outcome through atomics that the test
 * polls. Tests that keep the mutex held to the end take it before creating the Waiter, so the
 * thread is joined while the mutex is still held.
 */
#include "internal/base/cancellable_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

// A thread that waits for the mutex with `ctx` and records how the wait ended.
class Waiter {
 public:
  Waiter(CancellableMutex& mu, Context ctx)
      : thread_([this, &mu, ctx] {
          started_ = true;
          bool got = mu.LockFor(ctx);
          if (got) {
            // Given back at once, so a Waiter that succeeds does not keep others out.
            mu.unlock();
          }
          result_ = got ? 1 : 0;
        }) {}
  // -1 while still waiting, then 1 when it got the mutex and 0 when it gave up.
  int result() const { return result_; }
  // Set just before LockFor, so it does not prove that the thread is already blocked.
  bool started() const { return started_; }

 private:
  std::atomic<bool> started_{false};
  std::atomic<int> result_{-1};
  // Declared last: it starts after the atomics exist and is joined before they go.
  std::jthread thread_;
};

TEST(CancellableMutexTest, FreeMutexIsTakenEvenWithAnEndedContext) {
  CancellableMutex mu;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // LockFor tries the flag before it looks at the context.
  if (mu.LockFor(ctx)) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "a free mutex was not taken";
  }
}

TEST(CancellableMutexTest, HeldMutexAndEndedContextGivesUpAtOnce) {
  CancellableMutex mu;
  CancellableMutex::Lock held(mu);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // OnCancel runs its callback at once on this thread, so the wait finds itself cancelled and
  // returns.
  EXPECT_FALSE(mu.LockFor(ctx));
}

TEST(CancellableMutexTest, WaiterWakesWhenTheMutexIsReleased) {
  CancellableMutex mu;
  std::unique_ptr<Waiter> w;
  {
    CancellableMutex::Lock held(mu);
    // Background never ends, so only the release can wake this waiter.
    w = std::make_unique<Waiter>(mu, Context::Background());
    ASSERT_TRUE(testing::WaitFor([&] { return w->started(); }));
    EXPECT_EQ(w->result(), -1);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return w->result() == 1; }));
}

TEST(CancellableMutexTest, WaiterGivesUpWhenItsContextIsCancelled) {
  CancellableMutex mu;
  CancellableMutex::Lock held(mu);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Waiter w(mu, ctx);
  ASSERT_TRUE(testing::WaitFor([&] { return w.started(); }));
  cancel();
  EXPECT_TRUE(testing::WaitFor([&] { return w.result() == 0; }));
}

TEST(CancellableMutexTest, WaiterGivesUpAtItsDeadline) {
  CancellableMutex mu;
  CancellableMutex::Lock held(mu);
  // Nothing announces a deadline; the wait itself must end there.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Waiter w(mu, ctx);
  EXPECT_TRUE(testing::WaitFor([&] { return w.result() == 0; }));
  EXPECT_TRUE(ctx.Done());
}

TEST(CancellableMutexTest, GivingUpLeavesTheMutexToTheNextWaiter) {
  CancellableMutex mu;
  auto [quitter_ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<Waiter> quitter;
  std::unique_ptr<Waiter> patient;
  {
    CancellableMutex::Lock held(mu);
    quitter = std::make_unique<Waiter>(mu, quitter_ctx);
    patient = std::make_unique<Waiter>(mu, Context::Background());
    ASSERT_TRUE(testing::WaitFor([&] { return quitter->started() && patient->started(); }));
    cancel();
    ASSERT_TRUE(testing::WaitFor([&] { return quitter->result() == 0; }));
    // Only the quitter's wait was ended; the held mutex still keeps the other one out.
    EXPECT_EQ(patient->result(), -1);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return patient->result() == 1; }));
}

}  // namespace
}  // namespace corvane::base
