// The statistics history: in memory only, five-minute buckets over the last day of the agent's
// own processor and memory use, the scan queue's counts and the detections per category. The
// panel's statistics tab draws it; it starts empty again at every start of the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace corvane::statshist {

// The exported form of one bucket.
struct Snapshot {
  base::Time Start;
  double CPUAvg = 0;    // mean processor use in percent, two decimals; 0 without samples
  double MemAvgMB = 0;  // mean memory use in MB, two decimals; 0 without samples
  std::map<std::string, int64_t> Detections;
  int64_t Scanned = 0;
  int64_t Matched = 0;
  int64_t Dropped = 0;
};

// {"start", "cpu_avg", "mem_avg_mb", "detections" (omitted when empty), "scanned", "matched",
// "dropped"}, in this order.
nlohmann::ordered_json ToJSON(const Snapshot& s);
nlohmann::ordered_json ToJSON(const std::vector<Snapshot>& list);

// Rounds to two decimals the way the status does everywhere: value × 100 + 0.5, truncated, / 100.
double Round2(double v);

class History {
 public:
  // Buckets of `bucket_dur` (starting on whole multiples of it), at most `max_buckets` kept.
  // `clock` must outlive the history.
  History(base::Duration bucket_dur, size_t max_buckets, const base::Clock& clock);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // One sample of the agent's processor use (percent) and memory use (MB).
  void RecordResource(double cpu_percent, double memory_mb);
  // Increases of the scan queue's counters since the previous sample (never negative).
  void RecordScan(int64_t scanned, int64_t matched, int64_t dropped);
  // One detection of `category`; an empty category is ignored.
  void RecordDetection(std::string_view category);

  // One snapshot per bucket, oldest first.
  std::vector<Snapshot> Snapshots() const;
  // The snapshots encoded as a JSON list (ToJSON, with <, > and & escaped). The encoding is kept
  // until the next recording, so status requests between two samples do not encode a day again.
  std::string SnapshotsJSON() const;

 private:
  struct Bucket {
    base::Time start;
    double cpu_sum = 0;
    int64_t cpu_count = 0;
    double mem_sum = 0;
    int64_t mem_count = 0;
    std::map<std::string, int64_t, std::less<>> detections;
    int64_t scanned = 0;
    int64_t matched = 0;
    int64_t dropped = 0;
  };

  Bucket& currentLocked() REQUIRES(mu_);
  std::vector<Snapshot> snapshotsLocked() const REQUIRES(mu_);

  const base::Duration bucket_dur_;
  const size_t max_buckets_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::deque<Bucket> buckets_ GUARDED_BY(mu_);  // oldest first
  mutable std::optional<std::string> encoded_ GUARDED_BY(mu_);
};

}  // namespace corvane::statshist
