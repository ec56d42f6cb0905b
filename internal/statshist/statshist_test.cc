/*
 * Exercises the five-minute statistics history through its recording calls and its snapshots, with
 * a fake clock deciding which bucket a sample lands in. The tests record samples, move or set the
 * clock, then read the buckets back as snapshots or as JSON. Nothing sleeps: a bucket boundary is
 * crossed by moving the clock, so the expected start times are exact.
 */
#include "internal/statshist/statshist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/testing/testing.h"

namespace corvane::statshist {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T10:15:00Z, a whole five-minute mark.
const base::Time kMark = *base::ParseRFC3339("2026-03-01T10:15:00Z");

// The clock starts ten seconds past a whole mark, so a bucket that starts at kMark shows that the
// sample's time was cut down to the mark. clock_ is declared before hist_ because the history
// keeps a reference to it and must be destroyed first.
class HistoryTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_{kMark + 10s};
  History hist_{5min, 288, clock_};
};

TEST_F(HistoryTest, MeansAreRoundedToTwoDecimals) {
  hist_.RecordResource(10.0, 40.0);
  hist_.RecordResource(10.125, 41.0);
  hist_.RecordResource(10.0625, 41.0);  // a third sample keeps the count honest
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // (10 + 10.125 + 10.0625) / 3 = 10.0625 -> 10.06; (40 + 41 + 41) / 3 = 40.666... -> 40.67
  EXPECT_DOUBLE_EQ(snaps[0].CPUAvg, 10.06);
  EXPECT_DOUBLE_EQ(snaps[0].MemAvgMB, 40.67);
}

// The mean 10.0625 becomes 1006.25 + 0.5 = 1006.75, which is cut to 1006.
TEST_F(HistoryTest, TwoSamplesOfTenAndTenAndAnEighthGiveTenPointZeroSix) {
  hist_.RecordResource(10.0, 0);
  hist_.RecordResource(10.125, 0);
  EXPECT_DOUBLE_EQ(hist_.Snapshots().at(0).CPUAvg, 10.06);
}

TEST(Round2Test, Table) {
  struct Case {
    double in, want;
  };
  // 0.125 gives 12.5 + 0.5 = 13 and so goes up to 0.13, while 2.999 gives 299.9 + 0.5 = 300.4,
  // which is cut to 300.
  for (Case c : std::initializer_list<Case>{{10.0625, 10.06},
                                            {1.005, 1.0},  // 100.49999... in binary: cut down
                                            {1.255, 1.25},
                                            {0.125, 0.13},
                                            {2.999, 3.0},
                                            {0, 0}}) {
    EXPECT_DOUBLE_EQ(Round2(c.in), c.want) << c.in;
  }
}

TEST_F(HistoryTest, ABucketWithOnlyDetectionsHasZeroMeans) {
  hist_.RecordDetection("C2");
  hist_.RecordDetection("C2");
  hist_.RecordDetection("MALWARE");
  hist_.RecordDetection("");  // ignored
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].CPUAvg, 0);
  EXPECT_EQ(snaps[0].MemAvgMB, 0);
  EXPECT_EQ(snaps[0].Detections, (std::map<std::string, int64_t>{{"C2", 2}, {"MALWARE", 1}}));
}

TEST_F(HistoryTest, AnEmptyCategoryAloneMakesNoBucket) {
  hist_.RecordDetection("");
  EXPECT_TRUE(hist_.Snapshots().empty());
}

TEST_F(HistoryTest, BucketsStartOnWholeMarksAndIdleIntervalsLeaveNone) {
  hist_.RecordScan(3, 1, 0);
  clock_.Advance(4min);  // 10:19:10, same bucket
  hist_.RecordScan(2, 0, 1);
  clock_.Advance(16min);  // 10:35:10: the 10:20 and 10:25 intervals stay without bucket
  hist_.RecordScan(5, 0, 0);
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].Start, kMark);
  EXPECT_EQ(snaps[0].Scanned, 5);
  EXPECT_EQ(snaps[0].Matched, 1);
  EXPECT_EQ(snaps[0].Dropped, 1);
  EXPECT_EQ(snaps[1].Start, kMark + 20min);
  EXPECT_EQ(snaps[1].Scanned, 5);
}

// Sample i lands in the bucket at kMark + i × 5 min, so 289 samples make one bucket more than is
// kept. The value i doubles as a label: a mean of 1 at the front shows that sample 0 went.
TEST_F(HistoryTest, After289IntervalsTheOldestIsGoneAnd288Remain) {
  for (int i = 0; i < 289; i++) {
    hist_.RecordResource(i, i);
    clock_.Advance(5min);
  }
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 288u);
  EXPECT_EQ(snaps.front().Start, kMark + 5min);  // the first interval was dropped
  EXPECT_EQ(snaps.front().CPUAvg, 1);
  // The clock has moved one interval past the last sample by now; reading adds no bucket for it.
  EXPECT_EQ(snaps.back().Start, kMark + 288 * 5min);
}

// Buckets stay in the order of recording, not of time, so the second one starts before the first.
TEST_F(HistoryTest, AClockSetBackAppendsAnEarlierBucket) {
  hist_.RecordScan(1, 0, 0);
  clock_.Set(kMark - 1h);
  hist_.RecordScan(1, 0, 0);
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1].Start, kMark - 1h);
}

TEST_F(HistoryTest, SnapshotJSONOmitsEmptyDetections) {
  hist_.RecordResource(1.5, 2.25);
  clock_.Advance(5min);
  hist_.RecordDetection("USB");
  auto j = ToJSON(hist_.Snapshots());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].dump(),
            R"({"start":"2026-03-01T10:15:00Z","cpu_avg":1.5,"mem_avg_mb":2.25,)"
            R"("scanned":0,"matched":0,"dropped":0})");
  EXPECT_EQ(j[1]["detections"], nlohmann::ordered_json({{"USB", 1}}));
  EXPECT_EQ(ToJSON(std::vector<Snapshot>{}).dump(), "[]");
}

TEST_F(HistoryTest, TheKeptEncodingFollowsEveryRecording) {
  EXPECT_EQ(hist_.SnapshotsJSON(), "[]");
  hist_.RecordResource(1, 2);
  std::string one = hist_.SnapshotsJSON();
  // The two texts agree only while the data holds no <, > or &, which a plain dump leaves as they
  // are.
  EXPECT_EQ(one, ToJSON(hist_.Snapshots()).dump());
  EXPECT_EQ(hist_.SnapshotsJSON(), one);
  hist_.RecordDetection("<C2&>");
  std::string two = hist_.SnapshotsJSON();
  EXPECT_NE(two, one);
  EXPECT_NE(two.find(R"("detections":{"\u003cC2\u0026\u003e":1})"), std::string::npos) << two;
}

// The clock stands still, so 4 × 1000 recordings of each kind meet in one bucket and a lost update
// would show as a total below 4000.
TEST_F(HistoryTest, ConcurrentRecordingLosesNothing) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; i++) {
        hist_.RecordDetection("C2");
        hist_.RecordScan(1, 0, 0);
        (void)hist_.Snapshots();
      }
    });
  }
  // Destroying a jthread joins it, so the totals are read after the last recording.
  threads.clear();
  auto snaps = hist_.Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Detections.at("C2"), 4000);
  EXPECT_EQ(snaps[0].Scanned, 4000);
}

}  // namespace
}  // namespace corvane::statshist
