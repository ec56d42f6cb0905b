// The status dictionary: identity, send counters, alerts, resource use and the state of every
// optional component. The local API serves it at /status, the panel at /panel/status, and the
// tray program colours its icon and fills its menus from it.
//
// Optional components contribute their part through StatusParts: an empty function stands for an
// absent component, which the status reports the way an absent component is reported (for
// example {"enabled": false}). Wiring a component in is one assignment where the agent builds it:
//
//   a->status_.parts.fswatch = [w = a->fswatch_.get()] { return w->Stats(); };
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/agent/alerts.h"
#include "internal/agent/resources.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/loghistory/loghistory.h"
#include "internal/netinfo/netinfo.h"
#include "internal/platform/fs.h"
#include "internal/scanqueue/scanqueue.h"
#include "internal/statshist/statshist.h"

namespace corvane::agent {

// Send counters shown in the status.
struct Stats {
  std::string AgentID;
  std::string Gateway = "descobrint...";
  int64_t LogsSent = 0;
  int64_t BatchesOK = 0;
  int64_t BatchesErr = 0;
  std::string LastBatch;  // local HH:MM:SS of the last cycle that sent
  bool YaraActive = false;
  // Events each saturated channel left for later cycles at its last read; shown as
  // "event_backlog" while any channel has some.
  std::map<std::string, uint64_t> Backlog;
};

// The agent's own part of the status, copied under its lock in one go.
struct CoreStatus {
  Stats stats;
  size_t pending = 0;
  std::vector<Alert> alerts;
};

// What the Sysmon deployer detects on the machine.
struct SysmonDetection {
  bool Installed = false;
  std::string Service;
  bool Managed = false;
  std::string Note;
};

// The optional components' contributions. Each function is called on a status request, on the
// request's thread, and must guard its own state.
struct StatusParts {
  // The file-system watcher's statistics: "dirs_total", "dirs_active", "dirs_failed",
  // "changes_seen", "queued". The status adds "enabled".
  std::function<nlohmann::json()> fswatch;
  // The spool's statistics: "files", "bytes", and "oldest" when there is a file. The status adds
  // "enabled".
  std::function<nlohmann::json()> spool;
  // The rules updater's information: "version", "files", "rules", "skipped", "downloaded_at",
  // "source", "state", "attempts", "last_error" (when not empty), "last_attempt" (when an attempt
  // was made). The status adds "external_enabled".
  std::function<nlohmann::json()> rules;
  // The Sigma engine's counts: "rules", "correlations", "filters", "refused", "inert",
  // "evaluated", "matches", "correlation_groups_dropped", "refusals" (the first refused
  // documents: "origin", "rule", "reason"), and "external" (the external collection's updater
  // information) when it is updated. The status adds "enabled".
  std::function<nlohmann::json()> sigma;
  // The self-updater's state: "state", "url", "current", and when set "available",
  // "last_error", "last_check". The status adds "enabled" and "never_checked".
  std::function<nlohmann::json()> update;
  // True when the agent deploys Sysmon itself (the deployer exists).
  bool sysmon_deploys = false;
  // The deployer's detection, or a detection-only deployer's when the agent does not deploy.
  // Without either, Sysmon is reported as not installed.
  std::function<SysmonDetection()> sysmon;
  // Whether the containment engine is enabled.
  std::function<bool()> containment_enabled;
  // The quarantine's listing: a JSON array of item records ("original_path", "sha256", "rule",
  // "severity", "quarantined_at"), JSON null when the quarantine folder does not exist, an error
  // when it cannot be read.
  std::function<base::Result<nlohmann::ordered_json>()> quarantine;
};

// Everything the status reads. The pointers must outlive every status request.
struct StatusSources {
  std::string host_name;
  std::function<CoreStatus()> core;
  std::function<scanqueue::Stats()> scan_queue;
  ResourceMonitor* resources = nullptr;
  std::function<netinfo::Info()> network;
  statshist::History* stat_history = nullptr;
  loghistory::Reader* log_history = nullptr;
  // Looks for the downloaded Sysmon installer.
  platform::FileSystem* fs = nullptr;
  std::filesystem::path sysmon_download;  // InstallDir/update/Sysmon64.exe
  StatusParts parts;
};

// The status dictionary encoded as one JSON object: keys in ascending order, <, > and & written
// as \u escapes, no line end. This is what /status and /panel/status answer. Each component is
// asked outside the agent's lock; nothing waits on the gateway. The large, slowly changing parts
// (the statistics and log histories) come already encoded from their caches.
std::string StatusJSON(const StatusSources& s);

// The same dictionary decoded, for readers inside the process and tests.
nlohmann::ordered_json BuildStatus(const StatusSources& s);

// The number of quarantined items; 0 when there are none or they cannot be listed.
int64_t QuarantineCount(const StatusParts& parts);

// The periodic resource line of the main log: INFO "mostra periòdica" with cpu_percent,
// memory_mb, rules_version, rules_count ("<nil>" without a rules updater) and quarantine_count.
void LogResourceSample(const base::Logger& log, const ResourceUsage& u, const StatusParts& parts);

// The detection-log hook: every entry except the agent's own start line ("MAQUINA") counts as
// one detection of its kind in the statistics history.
std::function<void(std::string_view kind)> DetectionCounter(statshist::History& hist);

}  // namespace corvane::agent
