// The agent's pull-side telemetry: once per cycle, the new events of five event-log channels,
// bounded by a budget shared by weight, turned into records, followed by the process and
// connection sweeps.
//
// Each channel is read forward from a bookmark, the record ID of the last event delivered, so
// a burst larger than the channel's quota is delivered over the following cycles, in order,
// instead of being skipped; only a channel without a bookmark yet is read within the time
// window. Events without a record ID are delivered once, known by a digest of their content for
// as long as they are inside the window. Collect never moves the bookmarks it reads from: the
// caller makes them durable together with the records (BookmarksAfter, then CommitBookmarks),
// so a crash neither loses nor repeats an event.
//
// The Collector owns all state that outlives a cycle: the bookmarks and the table of reported
// connections (each under a mutex of its own) and the parser's configured lists (read-only after
// construction).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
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
  // Called with every new event of a channel (its rendered XML, the channel's path and the
  // record made of it), oldest first, once the watermark has let it through; the XML is dropped
  // afterwards. Runs on the collecting thread. May be empty.
  std::function<void(std::string_view xml, std::string_view channel, model::Log& record)> OnEvent;
};

// The facilities of this machine: the event store at cfg.EventStorePath(), /proc and
// /proc/net.
Sources SystemSources(const config::Config& cfg, const base::Clock& clock);

inline constexpr int kConnectionLimit = 50;
inline constexpr size_t kBatchSize = 16;
inline constexpr std::chrono::milliseconds kNextTimeout{2000};
inline constexpr std::chrono::seconds kConnReportInterval{900};
// A channel that cannot be read is reported at most once per this period (with the count of
// failures in between), so a broken channel is visible without flooding the log.
inline constexpr std::chrono::minutes kReadWarningPeriod{10};
// Events left behind by a saturated channel are counted up to this many.
inline constexpr uint64_t kMaxBacklogCount = 100'000;
// Digests of events without a record ID kept per channel; beyond the window they are dropped.
inline constexpr size_t kMaxSeenPerChannel = 10'000;

// Where one channel's reading goes on from.
struct ChannelMark {
  // Whether the channel has a bookmark; without one it is read within the time window.
  bool HasBookmark = false;
  // The record ID of the last event delivered (0 after a cleared log: read from the start).
  uint64_t RecordID = 0;
  // Events without a record ID delivered recently: a digest of each (32 hexadecimal digits) and
  // the event's time in nanoseconds since the epoch.
  std::vector<std::pair<std::string, int64_t>> Seen;
  bool operator==(const ChannelMark&) const = default;
};

// Every channel's mark, and a sequence number that grows with each cycle that moved one, so the
// newest of several stored copies can be told.
struct Bookmarks {
  uint64_t Seq = 0;
  std::map<std::string, ChannelMark, std::less<>> Channels;

  nlohmann::json ToJSON() const;
  // Refuses anything that is not the shape ToJSON writes.
  static base::Result<Bookmarks> FromJSON(const nlohmann::json& v);
  bool operator==(const Bookmarks&) const = default;
};

class Collector {
 public:
  // `log` is the agent's logger; the collector adds component=collector. Builds the parser's
  // lists from privileged_sid_allowlist and trusted_path_allowlist, logging rejected entries.
  // `clock` times the connection report table and must outlive the collector.
  static std::unique_ptr<Collector> New(const base::Logger& log,
                                        const config::Config& cfg,
                                        Sources sources,
                                        const base::Clock& clock);

  // The records of this cycle: the channels' new events (table order, oldest first within a
  // channel, at most the channel's quota), then the process sweep, then the connection sweep (at
  // most 50). Never fails; problems are logged. A cancelled context stops reading channels; the
  // sweeps still run. Reads from the committed bookmarks and leaves them as they are: calling it
  // again without CommitBookmarks reads the same events.
  std::vector<model::Log> Collect(const base::Context& ctx, int budget);

  // The bookmarks once the first `n` records of the last Collect are delivered (as JSON, for
  // storing beside them): for n at or past the channel records, all that the last Collect read.
  nlohmann::json BookmarksAfter(size_t n) const;
  // Makes the bookmarks after the first `n` records of the last Collect (by default everything
  // it read) the committed ones.
  void CommitBookmarks(size_t n = SIZE_MAX);
  // Whether committing everything the last Collect read would change the committed bookmarks.
  bool BookmarksMoved() const;
  // The committed bookmarks, and replacing them (at start, from durable storage).
  Bookmarks CommittedBookmarks() const;
  void RestoreBookmarks(Bookmarks b);
  // Events each saturated channel left for later cycles at its last read (absent: none).
  std::map<std::string, uint64_t> Backlog() const;

  // The steps of Collect, callable on their own.
  std::vector<model::Log> readChannels(const base::Context& ctx, int budget);
  base::Result<std::vector<model::Log>> readChannel(int quota,
                                                    std::chrono::milliseconds window,
                                                    const Channel& channel);
  std::vector<model::Log> processAnomalies(const base::Context& ctx);
  std::vector<model::Log> networkConnections(const base::Context& ctx, int limit);

  // True when no report for `key` was made in the last 900 s; records the report.
  bool shouldReportConn(const std::string& key);
  // The committed bookmark's record ID of a channel (0 without one), and setting it.
  uint64_t recordWatermark(std::string_view channel) const;
  void setRecordWatermark(std::string_view channel, uint64_t value);

  const ParserLists& lists() const { return lists_; }

 private:
  Collector(const base::Logger& log,
            const config::Config& cfg,
            Sources sources,
            const base::Clock& clock);

  const config::Config cfg_;
  const base::Logger log_;
  const Sources src_;
  const base::Clock& clock_;
  const ParserLists lists_;

  // A delivered record of the last Collect: its channel and what it moves the bookmark by.
  struct Position {
    std::string channel;
    uint64_t record_id = 0;  // 0: known by digest instead
    std::string digest;
    int64_t time_ns = 0;
  };
  // A read in progress: the mark it started from (after a cleared log or expired digests) and
  // where it ended.
  struct Read {
    ChannelMark start;
    ChannelMark end;
  };
  void warnReadError(const Channel& ch, const base::Error& err);
  Bookmarks bookmarksAfter(size_t n) const REQUIRES(mark_mu_);

  mutable base::Mutex mark_mu_;
  Bookmarks committed_ GUARDED_BY(mark_mu_);
  std::map<std::string, Read, std::less<>> reads_ GUARDED_BY(mark_mu_);  // of the last Collect
  std::vector<Position> positions_ GUARDED_BY(mark_mu_);  // the last Collect's channel records
  std::map<std::string, uint64_t> backlog_ GUARDED_BY(mark_mu_);
  struct ReadWarning {
    base::Time last;
    uint64_t suppressed = 0;
  };
  std::map<std::string, ReadWarning, std::less<>> read_warnings_ GUARDED_BY(mark_mu_);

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
// The query of a channel with a bookmark: its EventID filter and the events after the bookmark.
std::string buildBookmarkQuery(std::span<const std::string_view> event_ids, uint64_t after);
// The query of the events without a record ID within the window.
std::string buildUnnumberedQuery(std::span<const std::string_view> event_ids,
                                 std::chrono::milliseconds window);
// True when the arguments, joined with spaces and lower-cased, carry an installer's marker.
bool looksLikeInstaller(const std::vector<std::string>& args);

}  // namespace corvane::collector
