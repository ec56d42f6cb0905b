/*
 * Checks how a TaskGroup ends: by a returned error, an exception, its parent's cancellation or
 * plain completion. Tasks that should be stopped block on the context, so a lost cancellation
 * shows as a test that hangs.
 */
#include "internal/base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace corvane::base {
namespace {

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(Context::Background());
  std::atomic<bool> waiter_saw_cancel{false};
  group.Go("waiter", [&](const Context& ctx) {
    ctx.Wait();
    waiter_saw_cancel = true;
    return Error();
  });
  group.Go("failer", [](const Context&) { return Error("port ocupat", Code::kUnavailable); });
  Error err = group.Wait();
  // The waiter returns success after the cancellation, so the failer's error is the only one
  // recorded.
  EXPECT_EQ(err.Message(), "port ocupat");
  EXPECT_TRUE(waiter_saw_cancel);
  EXPECT_TRUE(group.ctx().Done());
}

TEST(TaskGroupTest, ThrownFailureBecomesAnError) {
  TaskGroup group(Context::Background());
  group.Go("cicle", [](const Context&) -> Error { throw std::runtime_error("boom"); });
  Error err = group.Wait();
  EXPECT_TRUE(err.Is(Code::kInternal));
  EXPECT_NE(err.Message().find("cicle"), std::string::npos);
  EXPECT_NE(err.Message().find("boom"), std::string::npos);
}

TEST(TaskGroupTest, ParentCancellationStopsTasksWithoutError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  for (int i = 0; i < 3; i++) {
    group.Go("t", [](const Context& ctx) {
      ctx.Wait();
      return Error();
    });
  }
  // Cancels the parent, not the group; the tasks wait on the group's context and end because it
  // derives from the parent's.
  cancel();
  EXPECT_TRUE(group.Wait().ok());
}

TEST(TaskGroupTest, ContextEndsWhenAllTasksReturn) {
  TaskGroup group(Context::Background());
  group.Go("quick", [](const Context&) { return Error(); });
  EXPECT_TRUE(group.Wait().ok());
  // No task failed and the parent is still live, so this cancellation comes from Wait itself.
  EXPECT_TRUE(group.ctx().Done());
}

}  // namespace
}  // namespace corvane::base
