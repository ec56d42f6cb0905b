// The periodic YARA sweep: besides the scans the queue makes on demand, the agent sweeps its
// temporary folder (and, when asked, the memory of every process) at a fixed period. Each match
// becomes a "malware_detected" record; a critical match on a file also puts the file in
// quarantine at once, and the outcome becomes a "quarantine_action" record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/actions/actions.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/model/model.h"
#include "internal/platform/fs.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::agent {

inline constexpr auto kSweepQuarantineTimeout = std::chrono::seconds(30);

// Puts a detected file in quarantine with the rule as reason. `scanned` is the file that was
// read, when the scanner knows it: a path that leads elsewhere by now must be left alone.
using QuarantineFileFunc =
    std::function<actions::Result(const base::Context& ctx,
                                  const std::string& path,
                                  const std::string& rule,
                                  const std::optional<platform::FileID>& scanned)>;

struct SweepOptions {
  // yara_scan_interval_s; zero or less: no sweep.
  base::Duration Interval{0};
  // yara_scan_processes.
  bool Processes = false;
  // The temporary folder of the account the agent runs as.
  std::string TempDir;
};

class Sweeper {
 public:
  // `enqueue` queues a record for sending (the agent's enqueue). `log` is the agent's logger.
  Sweeper(std::shared_ptr<yarascan::Scanner> scanner,
          SweepOptions opts,
          std::function<void(model::Log)> enqueue,
          QuarantineFileFunc quarantine,
          const base::Logger& log,
          const base::Clock& clock);

  // Sweeps every interval, the first time one interval after the start, until `ctx` ends. Ends
  // at once, without a word, when the scanner is not available or the interval is not positive.
  base::Error Run(const base::Context& ctx);

 private:
  void sweep(const base::Context& ctx);
  void handle(const base::Context& ctx, const yarascan::Match& m);
  void quarantineAndNotify(const base::Context& ctx,
                           const std::string& path,
                           const yarascan::Match& m);

  const std::shared_ptr<yarascan::Scanner> scanner_;
  const SweepOptions opts_;
  const std::function<void(model::Log)> enqueue_;
  const QuarantineFileFunc quarantine_;
  const base::Logger log_;
  const base::Clock& clock_;
};

}  // namespace corvane::agent
