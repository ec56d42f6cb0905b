#include "internal/agent/status.h"

#include <map>
#include <nlohmann/json.hpp>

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

nlohmann::ordered_json BuildStatus(const StatusSources& s) {
  CoreStatus core = s.core ? s.core() : CoreStatus{};

  // Filled in any order; written out sorted, as every map of the status is.
  std::map<std::string, OJ> m;
  m["version"] = std::string(version::kVersion);
  m["version_alias"] = std::string(version::kAlias);
  m["agent_id"] = core.stats.AgentID;
  m["gateway"] = core.stats.Gateway;
  m["logs_sent"] = core.stats.LogsSent;
  m["batches_ok"] = core.stats.BatchesOK;
  m["batches_err"] = core.stats.BatchesErr;
  m["last_batch"] = core.stats.LastBatch;
  m["yara_active"] = core.stats.YaraActive;
  m["host_name"] = s.host_name;
  m["pending"] = core.pending;
  m["scan_queue"] =
      OJ(s.scan_queue ? scanqueue::ToJSON(s.scan_queue()) : scanqueue::ToJSON(scanqueue::Stats{}));
  OJ alerts = OJ::array();
  for (const Alert& a : core.alerts) {
    alerts.push_back(a);
  }
  m["alerts"] = std::move(alerts);
  if (s.resources != nullptr) {
    m["resources"] = s.resources->Usage(base::Context::Background());
  }
  m["fswatch"] = enabledPart(s.parts.fswatch, "enabled");
  m["spool"] = enabledPart(s.parts.spool, "enabled");
  m["rules"] = enabledPart(s.parts.rules, "external_enabled");
  m["update"] = updatePart(s.parts.update);
  m["sysmon"] = sysmonPart(s);
  if (s.network) {
    m["network"] = s.network();
  }
  m["autonomous_containment"] = s.parts.containment_enabled && s.parts.containment_enabled();
  m["stat_history"] =
      s.stat_history != nullptr ? statshist::ToJSON(s.stat_history->Snapshots()) : OJ::array();
  if (s.log_history != nullptr) {
    m["log_history"] = loghistory::ToJSON(s.log_history->Summary());
  }
  m["quarantine_items"] = quarantinePart(s.parts);

  OJ out = OJ::object();
  for (auto& [k, v] : m) {
    out.emplace(k, std::move(v));
  }
  return out;
}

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
  return [&hist](std::string_view kind) {
    if (kind != "MAQUINA") {
      hist.RecordDetection(kind);
    }
  };
}

}  // namespace corvane::agent
