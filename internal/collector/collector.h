// The agent's pull-side telemetry: once per cycle, the new events of five event-log channels
// (bounded by a budget shared by weight, never reported twice thanks to per-channel record-ID
// watermarks) turned into records, followed by the process and connection sweeps.
//
// The Collector owns all state that outlives a cycle: the watermarks and the table of reported
// connections (each under a mutex of its own) and the parser's configured lists (read-only after
// construction).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/collector/winevent.h"
#include "internal/config/config.h"
#include "internal/model/model.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/netconn.h"
#include "internal/platform/process.h"

namespace corvane::collector {

// The facilities the collector reads. A null process or connection facility skips that sweep.
struct Sources {
  std::shared_ptr<platform::EventLog> EventLog;
  std::shared_ptr<platform::Processes> Processes;
  std::shared_ptr<platform::Connections> Connections;
  // Time of the connection report table; must outlive the Collector.
  const base::Clock* Clock = &base::SystemClock();
  // Called with every new event of a channel (its rendered XML, the channel's path and the
  // record made of it), oldest first, once the watermark has let it through; the XML is dropped
  // afterwards. Runs on the collecting thread. May be empty.
  std::function<void(std::string_view xml, std::string_view channel, model::Log& record)> OnEvent;
};

// The facilities of this machine: the event store at cfg.EventStorePath(), /proc and
// /proc/net.
Sources SystemSources(const config::Config& cfg);

inline constexpr int kConnectionLimit = 50;
inline constexpr size_t kBatchSize = 16;
inline constexpr std::chrono::milliseconds kNextTimeout{2000};
inline constexpr std::chrono::seconds kConnReportInterval{900};

class Collector {
 public:
  // `log` is the agent's logger; the collector adds component=collector. Builds the parser's
  // lists from privileged_sid_allowlist and trusted_path_allowlist, logging rejected entries.
  static std::unique_ptr<Collector> New(const base::Logger& log,
                                        const config::Config& cfg,
                                        Sources sources);

  // The records of this cycle: the channels' new events (table order, newest first within a
  // channel), then the process sweep, then the connection sweep (at most 50). Never fails;
  // problems are logged. A cancelled context stops reading channels; the sweeps still run.
  std::vector<model::Log> Collect(const base::Context& ctx, int budget);

  // The steps of Collect, callable on their own.
  std::vector<model::Log> readChannels(const base::Context& ctx, int budget);
  base::Result<std::vector<model::Log>> readChannel(int quota,
                                                    std::chrono::milliseconds window,
                                                    const Channel& channel);
  std::vector<model::Log> processAnomalies(const base::Context& ctx);
  std::vector<model::Log> networkConnections(const base::Context& ctx, int limit);

  // True when no report for `key` was made in the last 900 s; records the report.
  bool shouldReportConn(const std::string& key);
  uint64_t recordWatermark(std::string_view channel) const;
  void setRecordWatermark(std::string_view channel, uint64_t value);

  const ParserLists& lists() const { return lists_; }

 private:
  Collector(const base::Logger& log, const config::Config& cfg, Sources sources);

  const config::Config cfg_;
  const base::Logger log_;
  const Sources src_;
  const ParserLists lists_;

  mutable base::Mutex watermark_mu_;
  std::map<std::string, uint64_t, std::less<>> watermarks_ GUARDED_BY(watermark_mu_);

  base::Mutex conn_mu_;
  std::map<std::string, base::Time> conn_reports_ GUARDED_BY(conn_mu_);
};

// Quota of one channel: budget × weight ÷ total weight, at least 10 and at most 400.
int channelQuota(int budget, int weight, int total_weight);
// The time window of a cycle: three send intervals.
std::chrono::milliseconds queryWindow(const config::Config& cfg);
// The XPath query of a channel: its EventID filter (if any) and the time window.
std::string buildQuery(std::span<const std::string_view> event_ids,
                       std::chrono::milliseconds window);
// True when the arguments, joined with spaces and lower-cased, carry an installer's marker.
bool looksLikeInstaller(const std::vector<std::string>& args);

}  // namespace corvane::collector
