#include "internal/platform/exec.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ExecTest, CapturesOutputAndExitCodeWithoutAShell) {
  auto r = RealCommandRunner().Run({}, {"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // Arguments reach the program as they are: no word splitting, no expansion.
  auto echo = RealCommandRunner().Run({}, {"printf", "%s|", "a b", "$HOME", ";rm -rf x"}, 10s);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->out, "a b|$HOME|;rm -rf x|");
}

TEST(ExecTest, MissingProgramIsAnError) {
  auto r = RealCommandRunner().Run({}, {"/nonexistent/program"}, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kNotFound)) << r.error().Message();
}

TEST(ExecTest, TimeoutKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto r = RealCommandRunner().Run({}, {"sleep", "30"}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ExecTest, CancelledContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = RealCommandRunner().Run(ctx, {"sleep", "30"}, 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kCancelled));
}

}  // namespace
}  // namespace corvane::platform
