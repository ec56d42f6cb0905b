/*
 * Assembles the status text by asking each source in turn and appending its part to one string.
 * StatusJSON takes the core snapshot and the two encoded histories first, then writes the keys by
 * hand, passing component results through the helpers above it, which turn an absent component
 * into its fixed form. BuildStatus parses that same text, so it cannot drift from the served form.
 * LogResourceSample reads the rules and quarantine parts again for the log, and DetectionCounter
 * feeds a statistics history like the one printed here.
 */
#include "internal/agent/status.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/version/version.h"

namespace corvane::agent {

namespace {

using OJ = nlohmann::ordered_json;

// A component's own statistics with "enabled" true, or {"enabled": false} without it.
OJ enabledPart(const std::function<nlohmann::json()>& fn, const char* key) {
  if (!fn) {
    return OJ{{key, false}};
  }
  nlohmann::json j = fn();
  // Indexing an array, string or number by key would throw, so anything but an object becomes an
  // empty one.
  if (!j.is_object()) {
    j = nlohmann::json::object();
  }
  j[key] = true;
  return OJ(j);  // keys stay sorted
}

OJ updatePart(const std::function<nlohmann::json()>& fn) {
  if (!fn) {
    return OJ{{"enabled", false}};
  }
  nlohmann::json j = fn();
  if (!j.is_object()) {
    j = nlohmann::json::object();
  }
  j["enabled"] = true;
  auto state = j.find("state");
  // never_checked is added just in these cases and is otherwise left out, not written as false.
  // For example, the state "inactiu" gets it and "actualitzat" does not.
  if (state == j.end() || !state->is_string() || state->get_ref<const std::string&>().empty() ||
      state->get_ref<const std::string&>() == "inactiu") {
    j["never_checked"] = true;
  }
  return OJ(j);
}

OJ sysmonPart(const StatusSources& s) {
  const StatusParts& p = s.parts;
  SysmonDetection d = p.sysmon ? p.sysmon() : SysmonDetection{};
  nlohmann::json j{{"enabled", p.sysmon_deploys},
                   {"installed", d.Installed},
                   {"service", d.Service},
                   {"managed", d.Managed}};
  if (!d.Note.empty()) {
    j["note"] = d.Note;
  }
  // The download is looked for just when the agent deploys Sysmon; otherwise the key is left out,
  // not written as false.
  if (p.sysmon_deploys && s.fs != nullptr && !s.sysmon_download.empty() &&
      s.fs->Stat(s.sysmon_download).ok()) {
    j["downloaded"] = true;
  }
  return OJ(j);
}

OJ quarantinePart(const StatusParts& p) {
  if (!p.quarantine) {
    return nullptr;  // no quarantine folder to list
  }
  base::Result<OJ> items = p.quarantine();
  // JSON null passes through to say the folder does not exist; an error or any other type becomes
  // an empty list.
  if (!items.ok() || !(items->is_array() || items->is_null())) {
    return OJ::array();
  }
  return std::move(*items);
}

// The value of a rules-information key as the log line writes it: text, number, or "<nil>".
base::Value logValue(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) {
    return base::Nil{};
  }
  if (v->is_string()) {
    return v->get<std::string>();
  }
  // The unsigned test must come first: is_number_integer is true for unsigned values too, and one
  // above the int64_t range would then come out wrong.
  if (v->is_number_unsigned()) {
    return v->get<uint64_t>();
  }
  if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    return v->get<double>();
  }
  if (v->is_boolean()) {
    return v->get<bool>();
  }
  return v->dump();
}

}  // namespace

std::string StatusJSON(const StatusSources& s) {
  // One call gives the counters, alerts and pending from the same snapshot.
  CoreStatus core = s.core ? s.core() : CoreStatus{};
  const base::json::DumpOptions html{.EscapeHTML = true};

  // The histories are most of the text; both come already encoded.
  std::shared_ptr<const std::string> log_history =
      s.log_history != nullptr ? s.log_history->SummaryJSON() : nullptr;
  std::string stat_history = s.stat_history != nullptr ? s.stat_history->SnapshotsJSON() : "[]";

  // Keys are written in ascending order by hand: the order below is the order of the output.
  std::string out;
  out.reserve((log_history ? log_history->size() : 0) + stat_history.size() + 16384);
  out.push_back('{');
  // A size of 1 means just the opening brace is there, so the first key gets no comma. Each key
  // must be followed by exactly one value, or the text stops being valid JSON.
  auto key = [&out](std::string_view k) {
    if (out.size() > 1) {
      out.push_back(',');
    }
    base::json::AppendQuoted(out, k, true);
    out.push_back(':');
  };
  auto text = [&out](std::string_view v) { base::json::AppendQuoted(out, v, true); };
  auto value = [&out, &html](const OJ& v) { out += base::json::Dump(v, html); };

  key("agent_id");
  text(core.stats.AgentID);
  key("alerts");
  OJ alerts = OJ::array();
  for (const Alert& a : core.alerts) {
    alerts.push_back(a);
  }
  value(alerts);
  key("autonomous_containment");
  out += s.parts.containment_enabled && s.parts.containment_enabled() ? "true" : "false";
  key("batches_err");
  out += std::to_string(core.stats.BatchesErr);
  key("batches_ok");
  out += std::to_string(core.stats.BatchesOK);
  // Optional keys such as this one are left out entirely when there is nothing to show.
  if (!core.stats.Backlog.empty()) {
    key("event_backlog");
    OJ backlog = OJ::object();
    for (const auto& [channel, n] : core.stats.Backlog) {
      backlog[channel] = n;
    }
    value(backlog);
  }
  key("fswatch");
  value(enabledPart(s.parts.fswatch, "enabled"));
  key("gateway");
  text(core.stats.Gateway);
  key("host_name");
  text(s.host_name);
  key("last_batch");
  text(core.stats.LastBatch);
  if (log_history) {
    key("log_history");
    // Spliced in unescaped: the cached text must itself be a complete JSON value.
    out += *log_history;
  }
  key("logs_sent");
  out += std::to_string(core.stats.LogsSent);
  if (s.network) {
    key("network");
    value(OJ(s.network()));
  }
  key("pending");
  out += std::to_string(core.pending);
  key("quarantine_items");
  value(quarantinePart(s.parts));
  if (s.resources != nullptr) {
    key("resources");
    value(OJ(s.resources->Usage(base::Context::Background())));
  }
  key("rules");
  value(enabledPart(s.parts.rules, "external_enabled"));
  key("scan_queue");
  base::json::AppendValue(
      out, scanqueue::ToJSON(s.scan_queue ? s.scan_queue() : scanqueue::Stats{}), true);
  key("sigma");
  value(enabledPart(s.parts.sigma, "enabled"));
  key("spool");
  value(enabledPart(s.parts.spool, "enabled"));
  key("stat_history");
  out += stat_history;
  key("sysmon");
  value(sysmonPart(s));
  key("update");
  value(updatePart(s.parts.update));
  key("version");
  text(version::kVersion);
  key("version_alias");
  text(version::kAlias);
  key("yara_active");
  out += core.stats.YaraActive ? "true" : "false";
  out.push_back('}');
  return out;
}

// parse throws on malformed text, so a mistake in the hand-written output shows here; the ordered
// type keeps the key order.
nlohmann::ordered_json BuildStatus(const StatusSources& s) { return OJ::parse(StatusJSON(s)); }

int64_t QuarantineCount(const StatusParts& parts) {
  if (!parts.quarantine) {
    return 0;
  }
  base::Result<OJ> items = parts.quarantine();
  return items.ok() && items->is_array() ? static_cast<int64_t>(items->size()) : 0;
}

void LogResourceSample(const base::Logger& log, const ResourceUsage& u, const StatusParts& parts) {
  base::Value version = base::Nil{};
  base::Value count = base::Nil{};
  if (parts.rules) {
    nlohmann::json info = parts.rules();
    auto find = [&](const char* key) -> const nlohmann::json* {
      // Information that is not an object counts as having no keys, so both values are logged as
      // nil.
      auto it = info.is_object() ? info.find(key) : info.end();
      return it == info.end() ? nullptr : &*it;
    };
    version = logValue(find("version"));
    count = logValue(find("rules"));
  }
  log.Info("mostra periòdica",
           {{"cpu_percent", u.CPUPercent},
            {"memory_mb", u.MemoryMB},
            {"rules_version", version},
            {"rules_count", count},
            {"quarantine_count", QuarantineCount(parts)}});
}

std::function<void(std::string_view kind)> DetectionCounter(statshist::History& hist) {
  // The history is held by reference and must outlive the returned function.
  return [&hist](std::string_view kind) {
    if (kind != "MAQUINA") {
      hist.RecordDetection(kind);
    }
  };
}

}  // namespace corvane::agent
