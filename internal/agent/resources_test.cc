/*
 * Checks the resource figures against a fake process table and a fake clock, so ages, percentages
 * and search intervals are exact. The fixture registers the agent and an unrelated process, then
 * builds the monitor, which looks up its own process at once; the self PID and its row must
 * therefore be in place first. Later cases add, replace or remove a tray and step the clock, and
 * the last monitor case runs on the real process list.
 */
#include "internal/agent/resources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = *base::ParseRFC3339("2026-03-01T10:00:00Z");
constexpr int32_t kAgentPID = 100;

platform::fake::Processes::Process proc(int32_t pid,
                                        std::string name,
                                        base::Duration cpu,
                                        base::Duration age,
                                        uint64_t resident,
                                        uint32_t threads) {
  platform::ProcessInfo p;
  p.PID = pid;
  p.Name = std::move(name);
  p.UserTime = cpu / 2;
  // Subtracting the half keeps the sum equal to cpu even when it does not divide evenly.
  p.SystemTime = cpu - cpu / 2;
  // Age counts back from kNow, so advancing the clock makes the process older: 100 s becomes 130 s
  // after 30 s.
  p.StartTime = kNow - age;
  p.ResidentBytes = resident;
  p.Threads = threads;
  return {.Info = p};
}

class ResourceMonitorTest : public ::testing::Test {
 protected:
  ResourceMonitorTest() {
    procs_.SetSelfPID(kAgentPID);
    // 10 s of CPU over 1000 s of life: 1 %, not divided by the processors.
    procs_.Add(proc(kAgentPID, "corvane", 10s, 1000s, 48 << 20, 12));
    procs_.Add(proc(1, "systemd", 1s, 5000s, 8 << 20, 1));
    monitor_ = std::make_unique<ResourceMonitor>(procs_, clock_, 30s);
  }

  ResourceUsage usage() { return monitor_->Usage(base::Context::Background()); }

  testing::FakeClock clock_{kNow};
  platform::fake::Processes procs_;
  std::unique_ptr<ResourceMonitor> monitor_;
};

TEST_F(ResourceMonitorTest, TheAgentAloneIsOneProcessWithItsLifetimeAverage) {
  clock_.Advance(90s);
  ResourceUsage u = usage();
  EXPECT_EQ(u.NumProcs, 1);
  // 10 s of CPU over 1090 s now: 0.917... -> 0.92
  EXPECT_DOUBLE_EQ(u.CPUPercent, 0.92);
  EXPECT_DOUBLE_EQ(u.MemoryMB, 48);
  EXPECT_EQ(u.Threads, 12);
  EXPECT_EQ(u.UptimeSeconds, 90);
}

TEST_F(ResourceMonitorTest, CPUIsCPUSecondsOverSecondsAlive) {
  EXPECT_DOUBLE_EQ(usage().CPUPercent, 1);
}

TEST_F(ResourceMonitorTest, TheTrayAddsItsFiguresOnceFound) {
  // This first call searches in vain and starts the 30 s interval that hides the tray added next.
  EXPECT_EQ(usage().NumProcs, 1);
  procs_.Add(proc(200, "Corvane-Tray", 5s, 100s, (3 << 20) + (1 << 19), 4));  // 5 %, 3.5 MB

  // Until the search interval passes, the missing tray is not looked for again.
  clock_.Advance(29s);
  EXPECT_EQ(usage().NumProcs, 1);
  // Exactly 30 s is enough, because the monitor holds back just while the gap is below the
  // interval.
  clock_.Advance(1s);
  ResourceUsage u = usage();
  EXPECT_EQ(u.NumProcs, 2);
  // Agent: 10 s over 1030 s = 0.97087...; tray: 5 s over 130 s = 3.84615...; sum 4.817 -> 4.82
  EXPECT_DOUBLE_EQ(u.CPUPercent, 4.82);
  EXPECT_DOUBLE_EQ(u.MemoryMB, 51.5);
  EXPECT_EQ(u.Threads, 16);
}

TEST_F(ResourceMonitorTest, AFoundTrayIsKeptWithoutSearchingAgain) {
  procs_.Add(proc(200, "corvane-tray", 5s, 100s, 1 << 20, 4));
  clock_.Advance(30s);
  ASSERT_EQ(usage().NumProcs, 2);
  // Once cached, the tray is read by PID, so the listing count must stay put.
  size_t lists = procs_.ListCalls();
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(usage().NumProcs, 2);
  }
  EXPECT_EQ(procs_.ListCalls(), lists);
}

TEST_F(ResourceMonitorTest, ATrayThatEndsIsForgottenAndAReusedPIDIsNotTheTray) {
  procs_.Add(proc(200, "corvane-tray", 5s, 100s, 1 << 20, 4));
  clock_.Advance(30s);
  ASSERT_EQ(usage().NumProcs, 2);

  procs_.Remove(200);
  // The lost tray triggers an immediate search, which finds nothing and starts a new interval;
  // hence the 30 s step below.
  EXPECT_EQ(usage().NumProcs, 1);

  // Another tray program under the same PID, started later, is a new process: found again.
  procs_.Add(proc(200, "corvane-tray", 1s, 10s, 1 << 20, 4));
  clock_.Advance(30s);
  EXPECT_EQ(usage().NumProcs, 2);

  // The PID now runs something else.
  procs_.Add(proc(200, "bash", 1s, 1s, 1 << 20, 1));
  // Both start time and name differ from the cached tray, and the new search finds no other.
  EXPECT_EQ(usage().NumProcs, 1);
}

TEST_F(ResourceMonitorTest, AProcessListThatFailsLeavesTheAgentAlone) {
  procs_.FailList(base::Error("no"));
  clock_.Advance(30s);
  ResourceUsage u = usage();
  EXPECT_EQ(u.NumProcs, 1);
  // The agent is read by PID, which the failing list does not touch.
  EXPECT_EQ(u.Threads, 12);
}

TEST(ResourceMonitorAloneTest, WithoutItsOwnProcessOnlyTheUptimeCounts) {
  testing::FakeClock clock(kNow);
  platform::fake::Processes procs;
  procs.SetSelfPID(kAgentPID);  // not in the table: it cannot be opened
  // A tray is present, yet Usage returns before looking for it when its own process is unknown.
  procs.Add(proc(200, "corvane-tray", 5s, 100s, 1 << 20, 4));
  ResourceMonitor m(procs, clock, 30s);
  clock.Advance(61s);
  ResourceUsage u = m.Usage(base::Context::Background());
  EXPECT_EQ(u.NumProcs, 0);
  EXPECT_EQ(u.Threads, 0);
  EXPECT_EQ(u.CPUPercent, 0);
  EXPECT_EQ(u.MemoryMB, 0);
  EXPECT_EQ(u.UptimeSeconds, 61);
}

TEST(ResourceMonitorAloneTest, ThisProcessOnThisMachine) {
  auto procs = platform::NewProcesses();
  ResourceMonitor m(*procs, base::SystemClock());
  ResourceUsage u = m.Usage(base::Context::Background());
  // Real figures vary by machine, and a tray may be running, so these are lower bounds.
  EXPECT_GE(u.NumProcs, 1);
  EXPECT_GT(u.MemoryMB, 0);
  EXPECT_GE(u.Threads, 1);
  EXPECT_GE(u.CPUPercent, 0);
}

TEST(ResourceUsageTest, JSONKeysInOrder) {
  nlohmann::ordered_json j = ResourceUsage{
      .CPUPercent = 1.25, .MemoryMB = 48.5, .Threads = 12, .NumProcs = 2, .UptimeSeconds = 90061};
  EXPECT_EQ(j.dump(),
            R"({"cpu_percent":1.25,"memory_mb":48.5,"threads":12,"processes":2,)"
            R"("uptime_seconds":90061})");
}

}  // namespace
}  // namespace corvane::agent
