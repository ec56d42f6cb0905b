// The scan queue: turns hints that a file or a process deserves a look (a Sysmon event in a
// collected record, a file the watcher saw settle) into YARA scans, without scanning the same
// unchanged file again and again or faster than the configured rate.
//
// Submission filters each request cheaply (path prefix and extension first, then one look at the
// file without following links, then the de-duplication table) and never blocks: a full queue
// drops the request. Workers take a rate token per request, scan with the agent's Scanner, and
// turn every match into a "malware_detected" record; critical matches on files are offered to the
// trust evaluation and then to the quarantine function, whose outcome becomes a
// "quarantine_action" record.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/model/model.h"
#include "internal/platform/fs.h"
#include "internal/scanqueue/options.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::scanqueue {

// One thing to scan: a file, the memory of a process, or both.
struct Request {
  std::string Path;  // empty for a memory-only request
  int32_t PID = 0;   // 0 when no process is involved
  std::string Trigger;
  std::string ProcessName;

  bool operator==(const Request&) const = default;
};

// Hands a finished record to the agent for shipping. Called from the worker threads.
using EmitFunc = std::function<void(model::Log)>;
// Moves a detected file into quarantine with the rule as reason; returns its new path. `scanned`
// identifies the file that was read, when the scanner knows it: a path that leads elsewhere by
// now must be left alone. Called from the worker threads.
using QuarantineFunc =
    std::function<base::Result<std::string>(const base::Context& ctx,
                                            const std::string& path,
                                            const std::string& rule,
                                            const std::optional<platform::FileID>& scanned)>;

// The answer of the trust evaluation for a critical match on a file; copied into the record's
// "trust_decision".
struct TrustDecision {
  bool Trusted = false;
  std::string Reason;
  bool Signed = false;
  std::string Publisher;
};

// Counters since start and the queue's state now.
struct Stats {
  uint64_t Queued = 0;
  uint64_t Scanned = 0;
  uint64_t Skipped = 0;
  uint64_t Dropped = 0;
  uint64_t Matched = 0;
  int64_t Pending = 0;  // requests waiting in the queue
  int64_t Dedup = 0;    // entries in the de-duplication table
  std::string LastSkip;
};

// The status form: "queued", "scanned", "skipped", "dropped", "matched", "pending", "dedup",
// "last_skip" (keys sorted).
nlohmann::json ToJSON(const Stats& s);

// Extensions the queue scans (lower case, dot included); the file watcher keeps the same list.
std::span<const std::string_view> WatchedExtensions();
// True when the lower-cased path lies in a place users can write to (temporary folders,
// downloads, public and program-data folders...). False for an empty path.
bool isUntrustedPath(std::string_view path);
// The request a collected record asks for: Sysmon events that start, load, inject into or create
// an executable. Nullopt for every other record.
std::optional<Request> RequestFromLog(const model::Log& log);

inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::chrono::seconds kQuarantineTimeout{30};
inline constexpr std::chrono::seconds kDedupSweepInterval{300};
inline constexpr size_t kDedupMaxEntries = 50000;

class Queue {
 public:
  // `quarantine` may be empty (no automatic quarantine). Workers of 0 or less become 2, a queue
  // size of 0 or less 512. `fs` is where the queue looks at a file before and after scanning it;
  // `clock` times the de-duplication table and the token refill; both must outlive the queue.
  static std::unique_ptr<Queue> New(std::shared_ptr<yarascan::Scanner> scanner,
                                    EmitFunc emit,
                                    QuarantineFunc quarantine,
                                    const base::Logger& log,
                                    Options opts,
                                    platform::FileSystem& fs,
                                    const base::Clock& clock);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Runs the workers and the token refill until `ctx` ends, then waits for the requests being
  // scanned; requests still queued are abandoned. With the scanner unavailable it only waits.
  // Always returns success: no failure of a scan ends the agent.
  base::Error Run(const base::Context& ctx);

  // Filters and queues `req` without ever blocking. Ignored while the scanner is unavailable.
  void Submit(Request req);
  // Submits the request RequestFromLog derives from `log`, if any.
  void FromLog(const model::Log& log);

  scanqueue::Stats Stats() const;

  const Options& options() const { return opts_; }

 private:
  struct DedupEntry {
    int64_t size = 0;
    base::Time modTime;
    // Anyone who can write a file can set its modification time back; the status change time
    // moves with every write and cannot be set, so a rewritten file is never taken as unchanged.
    base::Time changeTime;
    base::Time seenAt;
  };

  Queue(std::shared_ptr<yarascan::Scanner> scanner,
        EmitFunc emit,
        QuarantineFunc quarantine,
        const base::Logger& log,
        Options opts,
        platform::FileSystem& fs,
        const base::Clock& clock);

  bool wantFile(const std::string& path);
  void setSkip(std::string reason);
  bool seenClean(const std::string& path, const platform::FileInfo& st);
  void markScanned(const std::string& path);
  void gcLocked(base::Time now) REQUIRES(mu_);
  bool takeToken();
  void refill();

  void worker(const base::Context& ctx);
  void refillLoop(const base::Context& ctx);
  std::optional<Request> pop(const base::Context& ctx);
  void process(const base::Context& ctx, const Request& req);
  void processRequest(const base::Context& ctx, const Request& req);
  std::vector<yarascan::Match> scanMemory(const base::Context& ctx, int32_t pid);
  // The trust decision for a critical match on `path` (see EvaluateTrust in trust.h); always
  // set.
  std::optional<TrustDecision> evaluateTrust(const std::string& path);
  // Quarantines `path` and emits the outcome.
  // Quarantines the file and ships the outcome; true when the file went in.
  bool quarantineAndNotify(const base::Context& ctx,
                           const std::string& path,
                           const yarascan::Match& match);

  const Options opts_;
  const std::shared_ptr<yarascan::Scanner> scanner_;
  const base::Logger log_;
  const EmitFunc emit_;
  const QuarantineFunc quarantine_;
  platform::FileSystem& fs_;
  const base::Clock& clock_;

  // The request queue, apart from mu_ so that filtering never waits for a worker.
  bool wantsWorker() const REQUIRES(q_mu_) {
    return started_workers_ < opts_.Workers && q_.size() > static_cast<size_t>(free_workers_);
  }

  mutable base::Mutex q_mu_;
  base::CondVar q_cv_;
  std::deque<Request> q_ GUARDED_BY(q_mu_);
  bool stopping_ GUARDED_BY(q_mu_) = false;  // the run's context was cancelled
  // Workers start as requests wait (up to opts_.Workers): a queue nobody feeds runs none.
  base::CondVar start_cv_;                  // a request waits with no worker free for it
  int free_workers_ GUARDED_BY(q_mu_) = 0;  // started or starting, and not on a request
  int started_workers_ GUARDED_BY(q_mu_) = 0;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, DedupEntry> dedup_ GUARDED_BY(mu_);  // keys are the paths
  int64_t tokens_ GUARDED_BY(mu_) = 0;
  base::Time last_gc_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t scanned_ GUARDED_BY(mu_) = 0;
  uint64_t skipped_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t matched_ GUARDED_BY(mu_) = 0;
  std::string last_skip_ GUARDED_BY(mu_);
};

}  // namespace corvane::scanqueue
