/*
 * Checks the load readings twice over: against the live /proc of the machine running the tests,
 * where only ranges can be asserted, and against fixed text and samples with exact results.
 */
#include "internal/platform/machineload.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(MachineLoad, ReadsThisMachine) {
  auto load = NewMachineLoad();
  auto a = load->CPU();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_GT(a->Total, 0u);
  EXPECT_LE(a->Busy, a->Total);
  auto mem = load->MemoryUsedPercent();
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  EXPECT_GT(*mem, 0.0);
  EXPECT_LE(*mem, 100.0);
}

TEST(MachineLoad, ParsesTheProcFiles) {
  // The first eight numbers add up to 1000; taking off idle 800 and iowait 40 leaves 160 busy. The
  // 7 is guest time.
  auto t = ParseProcStat("cpu  100 5 50 800 40 3 2 0 7 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Total, 1000u) << "guest time is already in user time";
  EXPECT_EQ(t->Busy, 160u);
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n").ok());
  EXPECT_FALSE(ParseProcStat("cpu  1 x 3 4\n").ok());

  auto m = ParseMeminfo("MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:   250 kB\n");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // 1000 total less 250 available is 750 used, or 75%; MemFree plays no part.
  EXPECT_DOUBLE_EQ(*m, 75.0);
  EXPECT_FALSE(ParseMeminfo("MemTotal: 1000 kB\n").ok());
  EXPECT_FALSE(ParseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").ok());
}

TEST(MachineLoad, PercentBetweenSamples) {
  // Busy grew by 25 while the total grew by 100.
  EXPECT_EQ(CPUPercent({.Busy = 10, .Total = 100}, {.Busy = 35, .Total = 200}), 25.0);
  EXPECT_EQ(CPUPercent({.Busy = 10, .Total = 100}, {.Busy = 10, .Total = 100}), std::nullopt);
  EXPECT_EQ(CPUPercent({.Busy = 10, .Total = 100}, {.Busy = 5, .Total = 50}), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
