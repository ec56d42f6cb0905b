#include "internal/collector/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace corvane::collector {

namespace {

struct candidate {
  model::Log log;
  uint64_t recID = 0;
  std::string xml;  // kept for the event hook only
};

}  // namespace

Sources SystemSources(const config::Config& cfg) {
  Sources s;
  s.EventLog = platform::NewEventStore(cfg.EventStorePath());
  s.Processes = platform::NewProcesses();
  s.Connections = platform::NewConnections();
  return s;
}

int channelQuota(int budget, int weight, int total_weight) {
  int64_t q = total_weight > 0 ? int64_t{budget} * weight / total_weight : 0;
  return static_cast<int>(std::clamp<int64_t>(q, 10, 400));
}

std::chrono::milliseconds queryWindow(const config::Config& cfg) {
  // Three intervals, in whole milliseconds; an absurd interval must not overflow the query.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 3000;
  int64_t s = std::clamp<int64_t>(cfg.Interval, 0, kMaxSeconds);
  return std::chrono::milliseconds(s * 3000);
}

std::string buildQuery(std::span<const std::string_view> event_ids,
                       std::chrono::milliseconds window) {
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
  parts += fmt::format("TimeCreated[timediff(@SystemTime) <= {}]", window.count());
  return "*[System[" + parts + "]]";
}

std::unique_ptr<Collector> Collector::New(const base::Logger& log,
                                          const config::Config& cfg,
                                          Sources sources) {
  return std::unique_ptr<Collector>(new Collector(log, cfg, std::move(sources)));
}

Collector::Collector(const base::Logger& log, const config::Config& cfg, Sources sources)
    : cfg_(cfg),
      log_(log.With({{"component", "collector"}})),
      src_(std::move(sources)),
      lists_(ParserLists::FromConfig(cfg, log_)) {}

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
    if (ctx.Done()) {
      break;
    }
    const int quota = channelQuota(budget, ch.Weight, total);
    auto recs = readChannel(quota, window, ch);
    if (!recs.ok()) {
      log_.Debug("canal no llegit", {{"channel", ch.Path}, {"err", recs.error()}});
      continue;
    }
    if (static_cast<int>(recs->size()) >= quota) {
      log_.Warn("canal saturat: hi pot haver endarreriment",
                {{"channel", ch.Path},
                 {"quota", quota},
                 {"nota", "ajusta el pes o el filtre d'EventID si es repeteix"}});
    }
    out.insert(
        out.end(), std::make_move_iterator(recs->begin()), std::make_move_iterator(recs->end()));
  }
  return out;
}

base::Result<std::vector<model::Log>> Collector::readChannel(int quota,
                                                             std::chrono::milliseconds window,
                                                             const Channel& channel) {
  platform::EventLog& ev = *src_.EventLog;
  auto q = ev.Query(channel.Path,
                    buildQuery(channel.EventIDs, window),
                    platform::kEvtQueryChannelPath | platform::kEvtQueryReverseDirection);
  if (!q.ok()) {
    return base::Errorf("EvtQuery({}): {}", channel.Path, q.error());
  }
  platform::ScopedEvtHandle query(ev, *q);
  uint64_t watermark = recordWatermark(channel.Path);

  std::vector<candidate> cands;
  int accepted = 0;
  uint64_t max_seen = 0;
  std::vector<platform::EvtHandle> batch;
  while (accepted < quota) {
    batch.clear();
    base::Error err = ev.Next(query.get(), kBatchSize, kNextTimeout, batch);
    // The end of the set, a time-out, any other failure and an empty batch all end the read;
    // what was accepted is kept.
    if (err || batch.empty()) {
      for (platform::EvtHandle h : batch) {
        ev.Close(h);
      }
      break;
    }
    // The whole batch is processed even past the quota.
    for (platform::EvtHandle h : batch) {
      auto xml = ev.RenderXML(h);
      ev.Close(h);
      if (!xml.ok()) {
        continue;
      }
      auto parsed = parseWinEvent(*xml, channel, lists_);
      if (!parsed) {
        continue;
      }
      accepted++;
      max_seen = std::max(max_seen, parsed->RecordID);
      cands.push_back({std::move(parsed->Log),
                       parsed->RecordID,
                       src_.OnEvent ? std::move(*xml) : std::string()});
    }
  }

  if (max_seen != 0 && max_seen < watermark) {
    log_.Warn("el registre d'esdeveniments s'ha reiniciat; es reajusta la marca d'aigua",
              {{"channel", channel.Path}, {"anterior", watermark}, {"actual", max_seen}});
    watermark = 0;
  }
  std::vector<model::Log> out;
  out.reserve(cands.size());
  std::erase_if(cands, [&](const candidate& c) { return c.recID != 0 && c.recID <= watermark; });
  if (src_.OnEvent) {
    // The channel is read newest first; the hook sees events in the order they happened.
    for (auto it = cands.rbegin(); it != cands.rend(); ++it) {
      src_.OnEvent(it->xml, channel.Path, it->log);
      it->xml = std::string();
    }
  }
  for (candidate& c : cands) {
    out.push_back(std::move(c.log));
  }
  if (max_seen != 0) {
    setRecordWatermark(channel.Path, max_seen);
  }
  return out;
}

uint64_t Collector::recordWatermark(std::string_view channel) const {
  base::MutexLock lock(watermark_mu_);
  auto it = watermarks_.find(channel);
  return it == watermarks_.end() ? 0 : it->second;
}

void Collector::setRecordWatermark(std::string_view channel, uint64_t value) {
  base::MutexLock lock(watermark_mu_);
  watermarks_.insert_or_assign(std::string(channel), value);
}

}  // namespace corvane::collector
