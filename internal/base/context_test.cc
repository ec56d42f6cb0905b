/*
 * Checks how contexts end: each test derives a context with WithCancel or WithTimeout (or takes
 * the background one), ends it through the cancel function or by time, and looks at Done, Err,
 * SleepFor or a callback. The tests on derived contexts show that an end travels from parent to
 * child and not back. Where a callback matters, the object OnCancel returns is kept in a variable,
 * since its lifetime decides whether the callback is still registered.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> calls{0};
  // Declared after `calls`, so the registration goes away before the counter its callback refers
  // to.
  auto reg = child.OnCancel([&] { calls++; });

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Code::kCancelled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  // The child has already ended through its parent, so neither repeated cancel may run the
  // callback again.
  cancel_child();
  cancel_parent();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, OnCancelOfEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.SleepFor(10s)) << "the sleep ends at the deadline";
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(Code::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

// A "forever" bound (the largest duration) must not wrap into a deadline in the past.
TEST(ContextTest, LargestTimeoutIsAFarDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_GT(ctx.Remaining(std::chrono::nanoseconds::max()), std::chrono::hours(24 * 365));
  // The far deadline of the parent must not hide the child's own, much nearer one.
  auto [soon, cancel_soon] = WithTimeout(ctx, 20ms);
  EXPECT_FALSE(soon.SleepFor(std::chrono::nanoseconds::max())) << "only the deadline ends it";
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(ContextTest, SleepEndsEarlyWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the structured binding a name the lambda can hold. The jthread joins on
  // destruction, before `cancel` and `ctx` go.
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(30s));
  // Well under the 30s asked for, yet far above the 20ms delay, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ContextTest, SleepCompletesWhenNotCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.SleepFor(1ms));
}

}  // namespace
}  // namespace corvane::base
