// The Agent owns every component for the life of the process, wires them to each other through
// callbacks, and runs the main cycle: collect, enrich and analyse, merge what other producers
// queued, and send it all to the gateway in chunks, with the spool as the fall-back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/actions/actions.h"
#include "internal/agent/alerts.h"
#include "internal/agent/environment.h"
#include "internal/agent/resources.h"
#include "internal/agent/status.h"
#include "internal/agent/sweep.h"
#include "internal/api/panel.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/fswatch/fswatch.h"
#include "internal/gateway/gateway.h"
#include "internal/ioa/ioa.h"
#include "internal/loghistory/loghistory.h"
#include "internal/model/model.h"
#include "internal/netinfo/netinfo.h"
#include "internal/platform/dirwatch.h"
#include "internal/platform/exec.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "internal/platform/session.h"
#include "internal/platform/usbregistry.h"
#include "internal/proctree/proctree.h"
#include "internal/rulesupdate/rulesupdate.h"
#include "internal/scanqueue/scanqueue.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/sender/sender.h"
#include "internal/spool/spool.h"
#include "internal/statshist/statshist.h"
#include "internal/sysmondeploy/sysmondeploy.h"
#include "internal/usb/usb.h"
#include "internal/yarascan/remote_provider.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::api {
class Server;
}
namespace corvane::containment {
class Engine;
class ProcessKiller;
}  // namespace corvane::containment
namespace corvane::sigma {
class Engine;
}

namespace corvane::agent {

inline constexpr size_t kChunkSize = 500;
inline constexpr int kSpoolBatchesPerCycle = 5;
// The collector's bookmarks as last made durable, beside the spool's copies (config::StateDir()).
inline constexpr std::string_view kBookmarksFile = "bookmarks.json";
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(60);
inline constexpr auto kGapThreshold = std::chrono::minutes(5);
inline constexpr auto kStatsBucket = std::chrono::minutes(5);
inline constexpr size_t kStatsBuckets = 288;  // a day of five-minute buckets
inline constexpr auto kLogHistoryTTL = std::chrono::minutes(5);
inline constexpr auto kResourceSnapshotPeriod = std::chrono::minutes(5);

class Agent {
 public:
  // Builds every component in order. Only an incomplete environment or a failure to build the
  // local API fails construction.
  static base::Result<std::unique_ptr<Agent>> New(const base::Logger& log,
                                                  const std::string& prefix,
                                                  config::Config cfg,
                                                  Environment env);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until `ctx` ends: no error then; otherwise the error of the task that failed.
  base::Error Run(const base::Context& ctx);

  // The producers' entry: stamps a copy of the record and queues it for the next cycle.
  void enqueue(model::Log log);
  // The USB monitor's entry: critical events are sent at once when the gateway answers, a send
  // that gives up when `ctx` (the monitor's task) ends.
  void onUSBEvent(const base::Context& ctx, model::Log log);

  // A user asked to stop the agent for good: report it, then stop the service (or end the
  // process when there is none to stop).
  void requestShutdown();
  // A configuration change: end the process with exit code 1 so the service manager restarts it.
  void requestRestart();

  // The status dictionary encoded as one JSON object, as the local API (/status) and the panel
  // (/panel/status) answer it. Safe to call from any thread while the agent runs.
  std::string statusJSON() const;
  // The same dictionary decoded.
  nlohmann::ordered_json statusMap() const;

  Stats stats() const;
  size_t pendingCount() const;
  std::vector<Alert> alerts() const;
  // The response-action handler: the local API runs actions, lists the quarantine and restores
  // through it.
  actions::Handler& actions() { return *actions_; }
  const std::string& agentID() const { return agent_id_; }
  const std::string& hostname() const { return hostname_; }

  // The external rules updater; null when the agent does not update rules.
  const rulesupdate::Updater* rulesUpdater() const { return rules_upd_.get(); }
  // The external Sigma collection's updater; null when the agent does not update it.
  const rulesupdate::Updater* sigmaUpdater() const { return sigma_upd_.get(); }
  // Whether the agent deploys Sysmon itself.
  bool deploysSysmon() const { return sysmon_ != nullptr; }
  // What is known of Sysmon on this machine: the deployer's detection, or, when the agent does
  // not deploy Sysmon, that of a detection-only deployer made on the first call.
  sysmondeploy::Status sysmonStatus();

 private:
  friend class AgentTestPeer;
  Agent(config::Config cfg, const base::Logger& log, Environment env);

  base::Error mainLoop(const base::Context& ctx);
  void cycle(const base::Context& ctx);
  void runCycle(const base::Context& ctx);
  void enrich(model::Log& record);
  void savePending();
  // Sends up to 5 waiting spool files and then `own` (this cycle's files), oldest first, each
  // with its batch id; a delivered file is deleted. Returns the records of `own` delivered and
  // whether all of `own` was.
  size_t drainSpool(const base::Context& ctx, const std::vector<std::string>& own, bool& all_own);
  // Without a spool: sends `batch` in chunks of 500 and drops what could not be sent. Returns
  // how many records were delivered, a prefix of the batch; `failed` tells whether a chunk failed.
  size_t sendInChunks(const base::Context& ctx, const std::vector<model::Log>& batch, bool& failed);
  // The collector's bookmarks, durable: written after each cycle that moved them, read at start
  // together with the newer copy a spool file may hold.
  void restoreBookmarks();
  void writeBookmarks();
  void stamp(model::Log& log) const;
  void setGateway(std::string address);

  // Status, statistics and resources.
  void sampleStats(const base::Context& ctx);
  base::Error runResourceSnapshots(const base::Context& ctx);
  CoreStatus coreStatus() const;

  // Containment: the autonomous rule of the cycle, and the engine's event sink.
  void evaluateAutonomousContainment(const model::Log& record);
  void onContainmentEvent(bool killed, const std::string& message);

  // Sigma rules: the engine's start, the collector's event hook, the (re)load of rules/sigma
  // with the external collection (which must then hold a usable rule), the status part.
  void startSigma(collector::Sources& sources);
  void tagSigma(std::string_view xml, std::string_view channel, model::Log& record);
  base::Error reloadSigma(bool check_external);
  nlohmann::json sigmaStatus() const;

  // Starts the tray in the user's session after an update or a version change.
  void restartTray();
  // The self-updater is about to start the installer of `version`, which ends the tray.
  void beforeInstall(const std::string& version);

  // Heartbeat and downtime.
  base::Error heartbeatLoop(const base::Context& ctx);
  void writeHeartbeat();
  void checkPreviousShutdown();
  void reportShutdown(const std::string& reason);

  const config::Config cfg_;
  base::Logger log_;
  Environment env_;
  std::string agent_id_;
  std::string hostname_;
  std::unique_ptr<collector::Collector> collector_;
  std::unique_ptr<ioa::Detector> detector_;
  std::unique_ptr<proctree::Tree> proc_tree_;
  std::shared_ptr<gateway::Selector> selector_;
  std::unique_ptr<sender::Sender> sender_;
  // The sender as the remote scanner's way to the gateway; null unless scanning is remote.
  std::unique_ptr<yarascan::RemoteClientProvider> scan_clients_;
  std::shared_ptr<yarascan::Scanner> yara_;
  std::unique_ptr<actions::Handler> actions_;
  std::unique_ptr<scanqueue::Queue> scanq_;
  std::unique_ptr<usb::Monitor> usb_;
  std::unique_ptr<Sweeper> sweeper_;
  std::unique_ptr<fswatch::Watcher> fswatch_;  // null: no watcher
  std::unique_ptr<netinfo::Collector> netinfo_;
  std::unique_ptr<spool::Spool> spool_;              // null: no spool
  std::unique_ptr<rulesupdate::Updater> rules_upd_;  // null: no rules updater
  std::unique_ptr<sysmondeploy::Deployer> sysmon_;   // null: Sysmon not deployed
  std::unique_ptr<selfupdate::Updater> self_upd_;    // null: self-update off
  std::once_flag sysmon_probe_once_;
  std::unique_ptr<sysmondeploy::Deployer> sysmon_probe_;  // made once by sysmonStatus
  std::unique_ptr<statshist::History> stat_hist_;
  std::unique_ptr<loghistory::Reader> log_hist_;
  std::unique_ptr<ResourceMonitor> resources_;
  std::unique_ptr<api::PanelServer> panel_;
  // What the status reads; optional components add their part to status_.parts when built.
  StatusSources status_;

  std::unique_ptr<containment::ProcessKiller> killer_;
  std::unique_ptr<containment::Engine> containment_;
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<sigma::Engine> sigma_;             // null: Sigma switched off
  std::unique_ptr<rulesupdate::Updater> sigma_upd_;  // null: no external Sigma collection
  base::Time started_at_;

  mutable base::Mutex mu_;
  std::vector<model::Log> pending_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
  AlertRecorder alerts_ GUARDED_BY(mu_);
  struct ScanTotals {
    uint64_t scanned = 0;
    uint64_t matched = 0;
    uint64_t dropped = 0;
  };
  ScanTotals last_scan_ GUARDED_BY(mu_);  // the scan queue's totals at the previous sample

  // The Sysmon installation check, which Run starts and does not wait for; cancelled and joined
  // when the agent goes.
  base::CancelFunc sysmon_cancel_;
  std::jthread sysmon_task_;
};

}  // namespace corvane::agent
