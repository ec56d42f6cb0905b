/*
 * Adds up CPU, memory and thread figures for the agent and its tray program. ResourceMonitor pins
 * its own process by PID and start time at construction; each Usage call reads it afresh, lets
 * findTray reuse or search for the tray, and rounds the sums. The remembered processes and the
 * time of the last search are shared state under mu_, which Usage holds throughout. TrayRunning is
 * separate: it keeps nothing and lists the processes on each call.
 */
#include "internal/agent/resources.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/statshist/statshist.h"

namespace corvane::agent {

namespace {

constexpr double kMiB = 1048576.0;

bool isTray(const platform::ProcessInfo& p) {
  return base::ToLowerASCII(p.Name).starts_with(kTrayNamePrefix);
}

}  // namespace

bool TrayRunning(platform::Processes& procs) {
  auto list = procs.List();
  if (!list.ok()) {
    return false;
  }
  for (const platform::ProcessInfo& p : *list) {
    if (isTray(p)) {
      return true;
    }
  }
  return false;
}

void to_json(nlohmann::ordered_json& j, const ResourceUsage& u) {
  j = nlohmann::ordered_json{{"cpu_percent", u.CPUPercent},
                             {"memory_mb", u.MemoryMB},
                             {"threads", u.Threads},
                             {"processes", u.NumProcs},
                             {"uptime_seconds", u.UptimeSeconds}};
}

ResourceMonitor::ResourceMonitor(platform::Processes& procs,
                                 const base::Clock& clock,
                                 base::Duration tray_search_interval)
    : procs_(procs),
      clock_(clock),
      tray_search_interval_(tray_search_interval),
      made_at_(clock.Now()) {
  base::MutexLock l(mu_);
  // A failure here is final: self_ is set nowhere else, so Usage then reports just the uptime.
  if (auto self = procs_.Get(procs_.SelfPID()); self.ok()) {
    self_ = Handle{self->PID, self->StartTime};
  }
}

// CPU percent is the lifetime average: CPU seconds over seconds since the process started.
ResourceMonitor::Figures ResourceMonitor::figures(const platform::ProcessInfo& p) const {
  Figures f;
  double cpu_s = std::chrono::duration<double>(p.UserTime + p.SystemTime).count();
  double life_s = std::chrono::duration<double>(clock_.Now() - p.StartTime).count();
  // An unknown start time, or a clock not past it, leaves CPU at 0 instead of dividing by zero or
  // going negative. Several busy threads can push the figure past 100.
  if (!base::IsZero(p.StartTime) && life_s > 0) {
    f.cpu = 100 * cpu_s / life_s;
  }
  f.mem_mb = static_cast<double>(p.ResidentBytes) / kMiB;
  f.threads = static_cast<int32_t>(p.Threads);
  return f;
}

// The cached tray while it still runs; otherwise the first process named like the tray, looked
// for at most once per search interval.
std::optional<platform::ProcessInfo> ResourceMonitor::findTray() {
  if (tray_) {
    auto p = procs_.Get(tray_->pid);
    // A PID can be reused after its process ends, so the start time and name must match as well.
    if (p.ok() && p->StartTime == tray_->start && isTray(*p)) {
      return std::move(*p);
    }
    tray_.reset();
    last_tray_search_.reset();  // it just ended or was replaced: look again now
  }
  base::Time now = clock_.Now();
  // A clock set back before the last search does not block a new one until it catches up.
  if (last_tray_search_ && now >= *last_tray_search_ &&
      now - *last_tray_search_ < tray_search_interval_) {
    return std::nullopt;
  }
  // Stamped before the listing, so a failed read also waits out the interval.
  last_tray_search_ = now;
  auto list = procs_.List();
  if (!list.ok()) {
    return std::nullopt;
  }
  for (platform::ProcessInfo& p : *list) {
    if (isTray(p)) {
      tray_ = Handle{p.PID, p.StartTime};
      return std::move(p);
    }
  }
  return std::nullopt;
}

ResourceUsage ResourceMonitor::Usage(const base::Context& /*ctx*/) {
  base::MutexLock l(mu_);
  ResourceUsage u;
  u.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - made_at_).count();
  if (!self_) {
    return u;
  }
  Figures total;
  if (auto self = procs_.Get(self_->pid); self.ok() && self->StartTime == self_->start) {
    total = figures(*self);
  }
  u.NumProcs = 1;
  if (auto tray = findTray()) {
    Figures t = figures(*tray);
    total.cpu += t.cpu;
    total.mem_mb += t.mem_mb;
    total.threads += t.threads;
    u.NumProcs = 2;
  }
  u.CPUPercent = statshist::Round2(total.cpu);
  u.MemoryMB = statshist::Round2(total.mem_mb);
  u.Threads = total.threads;
  return u;
}

}  // namespace corvane::agent
