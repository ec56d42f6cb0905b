/*
 * Reads new events from the event-log channels within a budget and tracks, per channel, what has
 * been delivered. Collect has readChannels read the channels one by one, then adds process and
 * connection findings. A read starts from the channel's mark in committed_ and leaves its start
 * and end marks in reads_ and its accepted records in positions_. Those become the new starting
 * point only when CommitBookmarks says how many records were kept; otherwise the next pass reads
 * the same events again. mark_mu_ guards this shared state and is not held during event-log calls.
 */
#include "internal/collector/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/random.h"

namespace corvane::collector {

namespace {

// Digests of events without a record ID outlive the window by this much, for clocks that differ
// a little between the event's writer and this machine.
constexpr std::chrono::minutes kSeenMargin{5};
constexpr size_t kCountBatch = 256;

// Gives "(EventID=1 or EventID=3) and " for two IDs. The trailing "and" means the caller must
// append another condition. Without IDs it is empty, which leaves the query unrestricted by ID.
std::string filterPart(std::span<const std::string_view> event_ids) {
  std::string parts;
  if (!event_ids.empty()) {
    parts += '(';
    for (size_t i = 0; i < event_ids.size(); i++) {
      if (i > 0) {
        parts += " or ";
      }
      parts += "EventID=";
      parts += event_ids[i];
    }
    parts += ") and ";
  }
  return parts;
}

// timediff yields the milliseconds between the event's time and now, so the window goes in as a
// plain millisecond count.
std::string windowPart(std::chrono::milliseconds window) {
  return fmt::format("TimeCreated[timediff(@SystemTime) <= {}]", window.count());
}

// 128 bits of the content's SHA-256: an event without a record ID is known by what it says.
std::string digestOf(std::string_view xml) {
  base::SHA256Digest d = base::SHA256(xml);
  return base::HexLower(d.data(), 16);
}

}  // namespace

Sources SystemSources(const config::Config& cfg, const base::Clock& clock) {
  Sources s;
  s.EventLog = platform::NewEventStore(cfg.EventStorePath(), clock);
  s.Processes = platform::NewProcesses();
  s.Connections = platform::NewConnections();
  return s;
}

// Gives a channel its share of the budget by weight, held between 10 and 400. A budget of 500 with
// weight 3 of 10 gives 150, while 20 with weight 1 of 10 gives 2, raised to 10. Because of that
// floor the quotas can add up to more than the budget. The product is taken in 64 bits so that it
// cannot overflow an int.
int channelQuota(int budget, int weight, int total_weight) {
  int64_t q = total_weight > 0 ? int64_t{budget} * weight / total_weight : 0;
  return static_cast<int>(std::clamp<int64_t>(q, 10, 400));
}

std::chrono::milliseconds queryWindow(const config::Config& cfg) {
  // Three intervals, in whole milliseconds; an absurd interval must not overflow the query.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 3000;
  // An interval of 60 gives 180000 ms. A negative one counts as 0.
  int64_t s = std::clamp<int64_t>(cfg.Interval, 0, kMaxSeconds);
  return std::chrono::milliseconds(s * 3000);
}

std::string buildQuery(std::span<const std::string_view> event_ids,
                       std::chrono::milliseconds window) {
  return "*[System[" + filterPart(event_ids) + windowPart(window) + "]]";
}

std::string buildBookmarkQuery(std::span<const std::string_view> event_ids, uint64_t after) {
  return "*[System[" + filterPart(event_ids) + fmt::format("EventRecordID > {}", after) + "]]";
}

// Record ID 0 can never satisfy "EventRecordID > n", so such events need this query of their own,
// bounded by time instead of by number.
std::string buildUnnumberedQuery(std::span<const std::string_view> event_ids,
                                 std::chrono::milliseconds window) {
  return "*[System[" + filterPart(event_ids) + "EventRecordID = 0 and " + windowPart(window) + "]]";
}

nlohmann::json Bookmarks::ToJSON() const {
  nlohmann::json channels = nlohmann::json::object();
  for (const auto& [name, m] : Channels) {
    nlohmann::json c = nlohmann::json::object();
    // Leaving record_id out is what lets FromJSON tell a channel without a bookmark from one whose
    // bookmark is 0.
    if (m.HasBookmark) {
      c["record_id"] = m.RecordID;
    }
    if (!m.Seen.empty()) {
      nlohmann::json seen = nlohmann::json::array();
      for (const auto& [digest, time] : m.Seen) {
        seen.push_back({digest, time});
      }
      c["seen"] = std::move(seen);
    }
    channels[name] = std::move(c);
  }
  return {{"seq", Seq}, {"channels", std::move(channels)}};
}

base::Result<Bookmarks> Bookmarks::FromJSON(const nlohmann::json& v) {
  auto bad = [](std::string_view what) {
    return base::Errorf(base::Code::kInvalidArgument, "marcadors de lectura no vàlids: {}", what);
  };
  // The order matters: the const operator[] must not be given an absent key, so contains comes
  // before each lookup. A wrong shape anywhere rejects the whole document, and no partial set of
  // marks is returned.
  if (!v.is_object() || !v.contains("seq") || !v["seq"].is_number_unsigned() ||
      !v.contains("channels") || !v["channels"].is_object()) {
    return bad("s'esperava {\"seq\": n, \"channels\": {...}}");
  }
  Bookmarks b;
  b.Seq = v["seq"].get<uint64_t>();
  for (const auto& [name, c] : v["channels"].items()) {
    if (!c.is_object()) {
      return bad(name);
    }
    ChannelMark m;
    if (c.contains("record_id")) {
      if (!c["record_id"].is_number_unsigned()) {
        return bad(name);
      }
      m.HasBookmark = true;
      m.RecordID = c["record_id"].get<uint64_t>();
    }
    if (c.contains("seen")) {
      if (!c["seen"].is_array()) {
        return bad(name);
      }
      for (const auto& item : c["seen"]) {
        // An entry is a pair of digest and time. The time may be negative, unlike seq and
        // record_id, which must be unsigned.
        if (!item.is_array() || item.size() != 2 || !item[0].is_string() ||
            !item[1].is_number_integer()) {
          return bad(name);
        }
        m.Seen.emplace_back(item[0].get<std::string>(), item[1].get<int64_t>());
      }
    }
    b.Channels.emplace(name, std::move(m));
  }
  return b;
}

std::unique_ptr<Collector> Collector::New(const base::Logger& log,
                                          const config::Config& cfg,
                                          Sources sources,
                                          const base::Clock& clock) {
  return std::unique_ptr<Collector>(new Collector(log, cfg, std::move(sources), clock));
}

// lists_ is built from log_, so log_ must be declared before it in the class.
Collector::Collector(const base::Logger& log,
                     const config::Config& cfg,
                     Sources sources,
                     const base::Clock& clock)
    : cfg_(cfg),
      log_(log.With({{"component", "collector"}})),
      src_(std::move(sources)),
      clock_(clock),
      lists_(ParserLists::FromConfig(cfg, log_)) {}

// The channel records must stay at the front of the result: positions_[i] describes record i, and
// the n given to BookmarksAfter and CommitBookmarks is compared with those indexes.
std::vector<model::Log> Collector::Collect(const base::Context& ctx, int budget) {
  std::vector<model::Log> out = readChannels(ctx, budget);
  auto append = [&out](std::vector<model::Log> more) {
    out.insert(
        out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(processAnomalies(ctx));
  append(networkConnections(ctx, kConnectionLimit));
  return out;
}

std::vector<model::Log> Collector::readChannels(const base::Context& ctx, int budget) {
  {
    // Drops what an earlier pass read but did not commit. Its events are found again, because
    // reads start from committed_.
    base::MutexLock lock(mark_mu_);
    reads_.clear();
    positions_.clear();
  }
  std::vector<model::Log> out;
  if (!src_.EventLog) {
    return out;
  }
  int total = 0;
  for (const Channel& ch : Channels()) {
    total += ch.Weight;
  }
  const auto window = queryWindow(cfg_);
  for (const Channel& ch : Channels()) {
    // Channels not reached get no entry in reads_, so a commit leaves their marks as they were.
    if (ctx.Done()) {
      break;
    }
    const int quota = channelQuota(budget, ch.Weight, total);
    auto recs = readChannel(quota, window, ch);
    // Collected before the result is checked, so problems are logged for a successful read too.
    for (const base::Error& problem : src_.EventLog->TakeProblems(ch.Path)) {
      log_.Warn("problema llegint el canal", {{"channel", ch.Path}, {"err", problem}});
    }
    if (!recs.ok()) {
      warnReadError(ch, recs.error());
      // One failing channel does not stop the others, and its committed mark stays in place for
      // the next pass.
      continue;
    }
    out.insert(
        out.end(), std::make_move_iterator(recs->begin()), std::make_move_iterator(recs->end()));
  }
  return out;
}

// A missing channel (Sysmon not installed, say) is normal and stays at debug level; any other
// failure is a warning, at most once per period for each channel.
void Collector::warnReadError(const Channel& ch, const base::Error& err) {
  if (err.Is(base::Code::kNotFound)) {
    log_.Debug("canal no llegit", {{"channel", ch.Path}, {"err", err}});
    return;
  }
  uint64_t suppressed = 0;
  {
    base::MutexLock lock(mark_mu_);
    ReadWarning& w = read_warnings_[std::string(ch.Path)];
    base::Time now = clock_.Now();
    // A zero time means no warning has been given yet. If the clock was set back, now < w.last,
    // and the warning goes out instead of staying silent until the clock catches up.
    if (!base::IsZero(w.last) && now - w.last < kReadWarningPeriod && now >= w.last) {
      w.suppressed++;
      return;
    }
    // The warning that does go out carries the number held back since the last one, and the count
    // starts again.
    suppressed = std::exchange(w.suppressed, 0);
    w.last = now;
  }
  log_.Warn("canal no llegit",
            {{"channel", ch.Path}, {"err", err}, {"errors_silenciats", suppressed}});
}

base::Result<std::vector<model::Log>> Collector::readChannel(int quota,
                                                             std::chrono::milliseconds window,
                                                             const Channel& channel) {
  platform::EventLog& ev = *src_.EventLog;
  const base::Time now = clock_.Now();
  ChannelMark start;
  {
    base::MutexLock lock(mark_mu_);
    if (auto it = committed_.Channels.find(channel.Path); it != committed_.Channels.end()) {
      start = it->second;
    }
  }
  // Digests of events that have left the window can never match again.
  const int64_t expiry = (now - window - std::chrono::duration_cast<base::Duration>(kSeenMargin))
                             .time_since_epoch()
                             .count();
  // With a window of 180 s and the margin of 5 minutes, digests of events older than 8 minutes are
  // dropped.
  std::erase_if(start.Seen, [expiry](const auto& seen) { return seen.second < expiry; });
  // If too many remain, sorting by time puts the oldest in front, and the surplus is cut from
  // there.
  if (start.Seen.size() > kMaxSeenPerChannel) {
    std::sort(start.Seen.begin(), start.Seen.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    start.Seen.erase(
        start.Seen.begin(),
        start.Seen.begin() + static_cast<long>(start.Seen.size() - kMaxSeenPerChannel));
  }

  // mark advances with each accepted event, while start stays behind as the base from which
  // bookmarksAfter rebuilds a partly kept read.
  ChannelMark mark = start;
  std::vector<model::Log> out;
  std::vector<Position> positions;
  int accepted = 0;
  uint64_t backlog = 0;

  auto query = [&](const std::string& q, uint32_t flags) -> base::Result<platform::EvtHandle> {
    auto h = ev.Query(channel.Path, q, platform::kEvtQueryChannelPath | flags);
    if (!h.ok()) {
      return base::Errorf("EvtQuery({}): {}", channel.Path, h.error());
    }
    return *h;
  };
  // Counts (without rendering) what a result set still holds.
  auto countRest = [&](platform::EvtHandle h) {
    uint64_t n = 0;
    std::vector<platform::EvtHandle> batch;
    // The cap bounds the time spent on a huge backlog. The last batch may overshoot it, hence the
    // min on return.
    while (n < kMaxBacklogCount) {
      batch.clear();
      // Next may fill part of the batch and still report an error, so the handles are closed
      // before the error is looked at.
      base::Error err = ev.Next(h, kCountBatch, kNextTimeout, batch);
      for (platform::EvtHandle e : batch) {
        ev.Close(e);
      }
      if (err || batch.empty()) {
        break;
      }
      n += batch.size();
    }
    return std::min(n, kMaxBacklogCount);
  };
  // Delivers the events of one query in its order until the quota is reached; what it could not
  // take counts as backlog.
  auto take = [&](const std::string& q) -> base::Error {
    // Only a query that cannot be opened is returned as an error; failures while reading end the
    // loop below.
    auto h = query(q, 0);
    if (!h.ok()) {
      return h.error();
    }
    platform::ScopedEvtHandle rs(ev, *h);
    std::vector<platform::EvtHandle> batch;
    while (accepted < quota) {
      batch.clear();
      // Never asks for more than the quota still allows, so accepted cannot pass it. Events
      // skipped below do not count, and the loop fetches more to replace them.
      size_t want = std::min(kBatchSize, static_cast<size_t>(quota - accepted));
      base::Error err = ev.Next(rs.get(), want, kNextTimeout, batch);
      // The end of the set, a time-out, any other failure and an empty batch all end the read;
      // what was accepted is kept.
      if (err || batch.empty()) {
        for (platform::EvtHandle e : batch) {
          ev.Close(e);
        }
        return base::Error();
      }
      const base::Time read_at = clock_.Now();
      for (platform::EvtHandle e : batch) {
        auto xml = ev.RenderXML(e);
        ev.Close(e);
        if (!xml.ok()) {
          continue;
        }
        auto parsed = parseWinEvent(*xml, channel, lists_, read_at);
        // An event that cannot be parsed uses no quota and does not move the mark.
        if (!parsed) {
          continue;
        }
        Position pos{std::string(channel.Path)};
        if (parsed->RecordID != 0) {
          // Since the mark rises with each accepted event, this also drops a repeated or lower ID
          // within the same pass.
          if (mark.HasBookmark && parsed->RecordID <= mark.RecordID) {
            continue;  // delivered before
          }
          mark.HasBookmark = true;
          mark.RecordID = parsed->RecordID;
          pos.record_id = parsed->RecordID;
        } else {
          std::string digest = digestOf(*xml);
          // The search includes digests added in this pass, so two events with identical text are
          // delivered once.
          if (std::any_of(mark.Seen.begin(), mark.Seen.end(), [&](const auto& seen) {
                return seen.first == digest;
              })) {
            continue;  // delivered before, while it was in the window
          }
          int64_t t = parsed->Log.Timestamp.time_since_epoch().count();
          // The digest is copied here first, because the next line moves it away.
          mark.Seen.emplace_back(digest, t);
          pos.digest = std::move(digest);
          pos.time_ns = t;
        }
        // Must run before the log is moved into out below. Skipped duplicates do not reach the
        // hook.
        if (src_.OnEvent) {
          // Read oldest first, so the hook sees the channel's events in the order they happened.
          src_.OnEvent(*xml, channel.Path, parsed->Log);
        }
        // out and positions grow together, which keeps their indexes aligned.
        out.push_back(std::move(parsed->Log));
        positions.push_back(std::move(pos));
        accepted++;
      }
    }
    // Reached when the quota is full, with the result set standing after the last event fetched.
    backlog += countRest(rs.get());
    return base::Error();
  };
  // A failed query counts as 0. In the check for a cleared log below this merely leads on to
  // reading the newest record, which then decides.
  auto countOf = [&](const std::string& q) {
    auto h = query(q, 0);
    if (!h.ok()) {
      return uint64_t{0};
    }
    platform::ScopedEvtHandle rs(ev, *h);
    return countRest(rs.get());
  };

  if (!start.HasBookmark) {
    // First reading of the channel: what the window holds, oldest first.
    if (base::Error err = take(buildQuery(channel.EventIDs, window))) {
      return err;
    }
  } else {
    // Events without a number go first and share the quota with the numbered ones that follow.
    if (base::Error err = take(buildUnnumberedQuery(channel.EventIDs, window))) {
      return err;
    }
    const size_t before = out.size();
    // The unnumbered events used up the quota, so the numbered ones are only counted and wait for
    // a later pass.
    if (accepted >= quota) {
      backlog += countOf(buildBookmarkQuery(channel.EventIDs, mark.RecordID));
    } else if (base::Error err = take(buildBookmarkQuery(channel.EventIDs, mark.RecordID))) {
      return err;
    }
    // The quota test matters: had it been full, the numbered events might not have been read at
    // all, and an unchanged out would prove nothing.
    if (out.size() == before && accepted < quota && mark.RecordID > 0) {
      // Nothing new. If not even the last event delivered is still there, the log was cleared
      // or replaced: its records start again from 1, below the bookmark.
      uint64_t newest = 0;
      // The comparison is >= so that the bookmarked event itself counts; an intact log still
      // holding it gives at least 1.
      if (countOf(fmt::format("*[System[EventRecordID >= {}]]", mark.RecordID)) == 0) {
        // In reverse direction the newest record comes first, so fetching one is enough.
        auto h = query("*[System[EventRecordID > 0]]", platform::kEvtQueryReverseDirection);
        if (h.ok()) {
          platform::ScopedEvtHandle rs(ev, *h);
          std::vector<platform::EvtHandle> first;
          (void)ev.Next(rs.get(), 1, kNextTimeout, first);
          for (platform::EvtHandle e : first) {
            auto xml = ev.RenderXML(e);
            ev.Close(e);
            if (auto parsed =
                    xml.ok() ? parseWinEvent(*xml, channel, lists_, clock_.Now()) : std::nullopt) {
              newest = parsed->RecordID;
            }
          }
        }
      }
      // A value of 0 means no record could be read, as with an empty log, and the bookmark is
      // kept. With a bookmark of 5000 and a newest record of 12, the log has restarted.
      if (newest != 0 && newest < mark.RecordID) {
        log_.Warn("el registre d'esdeveniments s'ha reiniciat; es reajusta la marca d'aigua",
                  {{"channel", channel.Path}, {"anterior", mark.RecordID}, {"actual", newest}});
        // Both marks go back to 0: mark, so that take does not skip the low numbers as already
        // delivered, and start, so that the max in bookmarksAfter does not bring the old high
        // number back.
        start.RecordID = 0;
        mark.RecordID = 0;
        if (base::Error err = take(buildBookmarkQuery(channel.EventIDs, 0))) {
          return err;
        }
      }
    }
  }

  if (backlog > 0) {
    log_.Warn("canal saturat: hi pot haver endarreriment",
              {{"channel", channel.Path},
               {"quota", quota},
               {"pendents", backlog},
               {"nota", "ajusta el pes o el filtre d'EventID si es repeteix"}});
  }
  {
    base::MutexLock lock(mark_mu_);
    // Reached only when the read succeeded, so a failed one leaves no marks or positions. A read
    // that accepted nothing is still recorded.
    reads_.insert_or_assign(std::string(channel.Path), Read{std::move(start), std::move(mark)});
    positions_.insert(positions_.end(),
                      std::make_move_iterator(positions.begin()),
                      std::make_move_iterator(positions.end()));
    // A channel that has caught up loses its entry, so the map lists those that were behind at
    // their last successful read.
    if (backlog > 0) {
      backlog_[std::string(channel.Path)] = backlog;
    } else {
      backlog_.erase(std::string(channel.Path));
    }
  }
  return out;
}

nlohmann::json Collector::BookmarksAfter(size_t n) const {
  base::MutexLock lock(mark_mu_);
  return bookmarksAfter(n).ToJSON();
}

// Works out the marks as they would stand if the first n records were kept. Callers must hold
// mark_mu_, which also keeps the channel views in `last` pointing at valid strings.
Bookmarks Collector::bookmarksAfter(size_t n) const {
  Bookmarks b = committed_;
  // Computed from committed_, which does not change here, so BookmarksAfter(n) and a following
  // CommitBookmarks(n) agree on the number.
  b.Seq++;
  std::map<std::string_view, size_t> last;  // each channel's last record among the positions
  for (size_t i = 0; i < positions_.size(); i++) {
    last[positions_[i].channel] = i;
  }
  for (const auto& [name, read] : reads_) {
    auto it = last.find(name);
    // With positions A, A, B, B and n = 3, the last A is at index 1, so A takes its end mark; the
    // last B is at index 3, so B is rebuilt from its start plus the record at index 2. A channel
    // that delivered nothing also takes its end mark.
    if (it == last.end() || it->second < n) {
      b.Channels[name] = read.end;
      continue;
    }
    ChannelMark m = read.start;
    // n may be larger than positions_, since the caller's count can include process and connection
    // records.
    for (size_t i = 0; i < n && i < positions_.size(); i++) {
      const Position& p = positions_[i];
      if (p.channel != name) {
        continue;
      }
      if (p.record_id != 0) {
        m.HasBookmark = true;
        m.RecordID = std::max(m.RecordID, p.record_id);
      } else {
        m.Seen.emplace_back(p.digest, p.time_ns);
      }
    }
    b.Channels[name] = std::move(m);
  }
  return b;
}

// Records from n onwards are not covered by the new marks, so the next pass can read them again.
// Clearing the pending reads keeps a second commit from applying them twice.
void Collector::CommitBookmarks(size_t n) {
  base::MutexLock lock(mark_mu_);
  committed_ = bookmarksAfter(n);
  reads_.clear();
  positions_.clear();
}

bool Collector::BookmarksMoved() const {
  base::MutexLock lock(mark_mu_);
  for (const auto& [name, read] : reads_) {
    auto it = committed_.Channels.find(name);
    // A channel not yet in committed_ counts as moved only if its end mark differs from an empty
    // one.
    if (it == committed_.Channels.end() ? read.end != ChannelMark{} : it->second != read.end) {
      return true;
    }
  }
  return false;
}

Bookmarks Collector::CommittedBookmarks() const {
  base::MutexLock lock(mark_mu_);
  return committed_;
}

// Pending reads were based on the marks being replaced, so they are discarded and cannot be
// committed over the restored ones.
void Collector::RestoreBookmarks(Bookmarks b) {
  base::MutexLock lock(mark_mu_);
  committed_ = std::move(b);
  reads_.clear();
  positions_.clear();
}

std::map<std::string, uint64_t> Collector::Backlog() const {
  base::MutexLock lock(mark_mu_);
  return backlog_;
}

// An unknown channel gives 0, the same answer as a bookmark standing at 0.
uint64_t Collector::recordWatermark(std::string_view channel) const {
  base::MutexLock lock(mark_mu_);
  auto it = committed_.Channels.find(channel);
  return it == committed_.Channels.end() ? 0 : it->second.RecordID;
}

// Setting HasBookmark makes the next read continue from this number instead of doing a first
// reading of the window. A pending read is left alone, so committing it afterwards replaces this
// value.
void Collector::setRecordWatermark(std::string_view channel, uint64_t value) {
  base::MutexLock lock(mark_mu_);
  ChannelMark& m = committed_.Channels[std::string(channel)];
  m.HasBookmark = true;
  m.RecordID = value;
}

}  // namespace corvane::collector
