// The resource monitor: the processor and memory use of the agent and of the tray program, for
// the status, the statistics history and the periodic resource line of the main log.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/platform/process.h"

namespace corvane::agent {

struct ResourceUsage {
  double CPUPercent = 0;  // lifetime average, not divided by the number of processors
  double MemoryMB = 0;    // resident size
  int32_t Threads = 0;
  int NumProcs = 0;  // 1 for the agent alone, 2 with the tray program
  int64_t UptimeSeconds = 0;
};

// {"cpu_percent", "memory_mb", "threads", "processes", "uptime_seconds"}, in this order.
void to_json(nlohmann::ordered_json& j, const ResourceUsage& u);

// Programs whose lower-cased name starts with this are the tray.
inline constexpr std::string_view kTrayNamePrefix = "corvane-tray";

// Whether a tray program runs (false when the process list cannot be read).
bool TrayRunning(platform::Processes& procs);

// A search through every process costs about as much as the rest of a status request together;
// while no tray runs, the search is repeated at most this often.
inline constexpr base::Duration kTraySearchInterval = std::chrono::seconds(30);

class ResourceMonitor {
 public:
  // Opens the agent's own process through `procs`; both must outlive the monitor. The uptime
  // counts from now.
  ResourceMonitor(platform::Processes& procs,
                  const base::Clock& clock,
                  base::Duration tray_search_interval = kTraySearchInterval);
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;

  // The agent's figures plus the tray program's when it runs, CPU and memory rounded to two
  // decimals. Without the agent's own process everything but the uptime is 0.
  ResourceUsage Usage(const base::Context& ctx);

 private:
  struct Figures {
    double cpu = 0;
    double mem_mb = 0;
    int32_t threads = 0;
  };
  // A process found once; it is the same process while its start time is.
  struct Handle {
    int32_t pid = 0;
    base::Time start;
  };

  Figures figures(const platform::ProcessInfo& p) const;
  std::optional<platform::ProcessInfo> findTray() REQUIRES(mu_);

  platform::Processes& procs_;
  const base::Clock& clock_;
  const base::Duration tray_search_interval_;
  const base::Time made_at_;
  base::Mutex mu_;
  std::optional<Handle> self_ GUARDED_BY(mu_);
  std::optional<Handle> tray_ GUARDED_BY(mu_);
  std::optional<base::Time> last_tray_search_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent
