#include "internal/api/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/testing/testing.h"

namespace corvane::api {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Jobs that report they started and then hold their worker until released.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      base::MutexLock l(mu_);
      ++started_;
      names_.insert(base::CurrentThreadName());
      cv_.SignalAll();
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return open_; });
      ++finished_;
      cv_.SignalAll();
    };
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool WaitStarted(int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(mu_, kWait, [&]() REQUIRES(mu_) { return finished_ >= n; });
  }
  int Started() {
    base::MutexLock l(mu_);
    return started_;
  }
  std::set<std::string> Names() {
    base::MutexLock l(mu_);
    return names_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int started_ GUARDED_BY(mu_) = 0;
  int finished_ GUARDED_BY(mu_) = 0;
  std::set<std::string> names_ GUARDED_BY(mu_);
};

TEST(WorkerPoolTest, StartsNoWorkerUntilAskedAndReusesAFreeOne) {
  WorkerPool pool(4, "api");
  EXPECT_EQ(pool.Workers(), 0u);

  Gate first;
  first.Open();
  pool.enqueue(first.Job());
  ASSERT_TRUE(first.WaitFinished(1));
  EXPECT_EQ(pool.Workers(), 1u);

  // Once the worker is free again, the next jobs, one after the other, run on it.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(testing::WaitFor([&] { return pool.Waiting() == 1; }));
    Gate g;
    g.Open();
    pool.enqueue(g.Job());
    ASSERT_TRUE(g.WaitFinished(1));
  }
  EXPECT_EQ(pool.Workers(), 1u);
  EXPECT_EQ(first.Names(), (std::set<std::string>{"api-1"}));
}

TEST(WorkerPoolTest, BusyWorkersBringNewOnesUpToTheLimitThenJobsWait) {
  WorkerPool pool(3, "tauler");
  Gate gate;
  for (int i = 0; i < 5; i++) {
    pool.enqueue(gate.Job());
  }
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(gate.Started(), 3);  // the other two wait for a worker, none is started for them

  gate.Open();
  ASSERT_TRUE(gate.WaitFinished(5));
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(gate.Names(), (std::set<std::string>{"tauler-1", "tauler-2", "tauler-3"}));
}

TEST(WorkerPoolTest, ShutdownRunsWhatIsQueuedAndLaterJobsStillRun) {
  WorkerPool pool(1, "api");
  Gate gate;
  pool.enqueue(gate.Job());
  pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.WaitStarted(1));
  gate.Open();
  pool.shutdown();  // joins only once both have run
  EXPECT_TRUE(gate.WaitFinished(2));

  // A connection handed over after the stop is still served (and so closed), on the caller.
  bool ran = false;
  pool.enqueue([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane::api
