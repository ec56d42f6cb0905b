/*
 * Sums resource samples, scan counts and detections into time buckets and hands them out as
 * averaged snapshots or JSON. Each recording call takes the mutex and gets its bucket from
 * currentLocked, which also discards the cached JSON; SnapshotsJSON encodes again when that cache
 * is empty.
 */
#include "internal/statshist/statshist.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace corvane::statshist {

// Adds half a hundredth and cuts off, for values from zero up: 1.236 becomes 123.6, then 124.1,
// then 1.24.
double Round2(double v) { return std::trunc(v * 100 + 0.5) / 100; }

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["start"] = base::FormatRFC3339Nano(s.Start);
  j["cpu_avg"] = s.CPUAvg;
  j["mem_avg_mb"] = s.MemAvgMB;
  if (!s.Detections.empty()) {
    j["detections"] = s.Detections;
  }
  j["scanned"] = s.Scanned;
  j["matched"] = s.Matched;
  j["dropped"] = s.Dropped;
  return j;
}

// Starting from an explicit array makes an empty list encode as [] and not null.
nlohmann::ordered_json ToJSON(const std::vector<Snapshot>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Snapshot& s : list) {
    out.push_back(ToJSON(s));
  }
  return out;
}

// A length of at least one tick prevents a division by zero, and room for at least one bucket
// keeps the trimming loop from removing the bucket about to be returned.
History::History(base::Duration bucket_dur, size_t max_buckets, const base::Clock& clock)
    : bucket_dur_(bucket_dur > base::Duration::zero() ? bucket_dur : base::Duration(1)),
      max_buckets_(max_buckets > 0 ? max_buckets : 1),
      clock_(clock) {}

// Bucket starts fall on whole multiples of the bucket length counted from the epoch, so
// five-minute buckets begin at :00, :05, :10... An idle interval leaves no bucket; a clock set
// back appends a bucket that starts before its predecessor.
History::Bucket& History::currentLocked() {
  encoded_.reset();
  const base::Duration since = clock_.Now().time_since_epoch();
  int64_t n = since / bucket_dur_;
  // Integer division rounds toward zero: one second before the epoch with 300-second buckets gives
  // 0, corrected to -1, so the bucket starts at -300.
  if (since % bucket_dur_ < base::Duration::zero()) {
    n--;  // round down before the epoch too
  }
  const base::Time start(n * bucket_dur_);
  if (buckets_.empty() || buckets_.back().start != start) {
    buckets_.push_back(Bucket{.start = start});
    while (buckets_.size() > max_buckets_) {
      buckets_.pop_front();
    }
  }
  return buckets_.back();
}

void History::RecordResource(double cpu_percent, double memory_mb) {
  base::MutexLock l(mu_);
  Bucket& b = currentLocked();
  b.cpu_sum += cpu_percent;
  b.cpu_count++;
  b.mem_sum += memory_mb;
  b.mem_count++;
}

void History::RecordScan(int64_t scanned, int64_t matched, int64_t dropped) {
  base::MutexLock l(mu_);
  Bucket& b = currentLocked();
  b.scanned += scanned;
  b.matched += matched;
  b.dropped += dropped;
}

void History::RecordDetection(std::string_view category) {
  // Returning before the lock means an empty category neither opens a bucket nor discards the
  // cache.
  if (category.empty()) {
    return;
  }
  base::MutexLock l(mu_);
  Bucket& b = currentLocked();
  auto it = b.detections.find(category);
  if (it == b.detections.end()) {
    b.detections.emplace(std::string(category), 1);
  } else {
    it->second++;
  }
}

std::vector<Snapshot> History::Snapshots() const {
  base::MutexLock l(mu_);
  return snapshotsLocked();
}

std::string History::SnapshotsJSON() const {
  base::MutexLock l(mu_);
  if (!encoded_) {
    encoded_ = base::json::Dump(ToJSON(snapshotsLocked()), {.EscapeHTML = true});
  }
  return *encoded_;
}

std::vector<Snapshot> History::snapshotsLocked() const {
  std::vector<Snapshot> out;
  out.reserve(buckets_.size());
  for (const Bucket& b : buckets_) {
    Snapshot s{.Start = b.start, .Scanned = b.scanned, .Matched = b.matched, .Dropped = b.dropped};
    // A bucket may hold scans or detections without any samples; its average is then left at the
    // default.
    if (b.cpu_count > 0) {
      s.CPUAvg = Round2(b.cpu_sum / static_cast<double>(b.cpu_count));
    }
    if (b.mem_count > 0) {
      s.MemAvgMB = Round2(b.mem_sum / static_cast<double>(b.mem_count));
    }
    s.Detections.insert(b.detections.begin(), b.detections.end());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvane::statshist
