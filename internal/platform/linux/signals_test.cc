#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "internal/base/mutex.h"

namespace corvane::platform {
namespace {

// Blocks the termination signals in this thread for the test's length, as main does before it
// starts any thread, and unblocks them afterwards.
class TerminationSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    BlockTerminationSignals();
  }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

 private:
  sigset_t old_mask_{};
};

TEST_F(TerminationSignalsTest, EverySignalReachesTheCallbackInOrder) {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<int> got;
  {
    TerminationSignals signals([&](int signo) {
      base::MutexLock l(mu);
      got.push_back(signo);
      cv.SignalAll();
    });
    size_t want = 0;
    for (int signo : {SIGTERM, SIGINT}) {
      ++want;
      ASSERT_EQ(::kill(::getpid(), signo), 0);
      // Waited for one by one: two pending signals of one kind would merge into one.
      base::MutexLock l(mu);
      ASSERT_TRUE(cv.WaitFor(
          mu, std::chrono::seconds(10), [&]() REQUIRES(mu) { return got.size() == want; }));
    }
  }
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST_F(TerminationSignalsTest, StopsWithoutASignal) {
  int calls = 0;
  {
    TerminationSignals signals([&](int) { ++calls; });
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::platform
