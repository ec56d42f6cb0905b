// The process and connection sweeps that follow the channels in every cycle.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/collector/collector.h"

namespace corvane::collector {

namespace {

// Searched case-sensitively in the executable's path.
constexpr std::string_view kTempMarkers[] = {
    "/tmp/", "/dev/shm/", "/var/tmp/", "\\Temp\\", "\\AppData\\Local\\Temp\\"};
// Must be lower case: looksLikeInstaller lower-cases the command line before it searches for them.
constexpr std::string_view kInstallerMarkers[] = {
    "/sl5=", "/spawnwnd=", "/firstwnd=", "nsis", "~nsu.", "msiexec", ".msi"};
constexpr uint16_t kSuspiciousPorts[] = {4444, 4445, 1337, 31337, 8888, 9999, 6666, 6667};

constexpr size_t kMaxArgs = 10;
// Up to this many entries nothing is erased. Stale keys do no harm there, since shouldReportConn
// checks the age itself.
constexpr size_t kConnTableTrim = 512;
// Must not be shorter than kConnReportInterval, or a trimmed key would be reported again before
// its interval ended.
constexpr std::chrono::seconds kConnForget{1800};

}  // namespace

// The arguments are joined with single spaces, so a marker split over two of them is not found:
// "/sl5", "=x" becomes "/sl5 =x". No arguments give an empty text, which holds no marker.
bool looksLikeInstaller(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) {
      joined += ' ';
    }
    joined += args[i];
  }
  joined = base::ToLowerASCII(joined);
  return std::any_of(std::begin(kInstallerMarkers),
                     std::end(kInstallerMarkers),
                     [&](std::string_view m) { return joined.find(m) != std::string::npos; });
}

std::vector<model::Log> Collector::processAnomalies(const base::Context& /*ctx*/) {
  std::vector<model::Log> out;
  if (!src_.Processes) {
    return out;
  }
  platform::Processes& procs = *src_.Processes;
  // Only the executable decides: the statistics are read for the few processes it flags.
  auto pids = procs.PIDs();
  if (!pids.ok()) {
    log_.Debug("no s'han pogut enumerar processos", {{"err", pids.error()}});
    return out;
  }
  for (const int32_t pid : *pids) {
    auto exe = procs.ExePath(pid);
    // Without a path there is nothing to judge, so a process whose path cannot be read is passed
    // over silently.
    if (!exe.ok() || exe->empty()) {
      continue;
    }
    const std::string& path = *exe;
    std::vector<std::string> anomalies;
    // Linux appends " (deleted)" to the /proc exe link once the file is unlinked.
    const bool deleted = path.find("(deleted)") != std::string::npos;
    if (deleted) {
      anomalies.push_back("executable esborrat: " + path);
    }
    // One such anomaly is enough: "/var/tmp/y" holds both "/tmp/" and "/var/tmp/", and the break
    // keeps it from being listed twice.
    for (std::string_view marker : kTempMarkers) {
      if (path.find(marker) != std::string::npos) {
        anomalies.push_back("executable en directori temporal: " + path);
        break;
      }
    }
    if (anomalies.empty()) {
      continue;
    }
    auto info = procs.Get(pid);
    if (!info.ok()) {
      continue;  // ended meanwhile
    }
    const platform::ProcessInfo& p = *info;
    // A failed lookup of the user or the command line leaves that part empty; the process is still
    // reported.
    std::string user = procs.UserName(p.PID).value_or(std::string());
    std::vector<std::string> args = procs.CommandLine(p.PID).value_or(std::vector<std::string>());
    // The cut comes before looksLikeInstaller, so the check and the record see the same arguments.
    if (args.size() > kMaxArgs) {
      args.resize(kMaxArgs);
    }
    std::string_view severity = model::kSeverityHigh;
    // A deleted executable stays high whatever its arguments say; the installer markers can lower
    // only the temporary-directory case.
    if (!deleted) {
      severity = model::kSeverityMedium;
      if (looksLikeInstaller(args)) {
        anomalies.push_back("patró d'instal·lador conegut");
        severity = model::kSeverityLow;
      }
    }
    std::string joined;
    for (size_t i = 0; i < anomalies.size(); i++) {
      if (i > 0) {
        joined += " | ";
      }
      joined += anomalies[i];
    }
    model::Log log = model::New(clock_.Now(),
                                "process_monitor",
                                "suspicious_process",
                                "security",
                                std::string(severity),
                                fmt::format("Procés sospitós [{}]: {}", p.PID, joined));
    log.ProcessName = p.Name;
    log.ProcessPID = std::to_string(p.PID);
    log.UserName = std::move(user);
    model::RawData& raw = model::EnsureRawData(log);
    // Moved from here on: the message has already taken its joined copy above.
    raw.SetJSON("anomalies", nlohmann::json(std::move(anomalies)));
    raw.SetJSON("cmdline", nlohmann::json(std::move(args)));
    out.push_back(std::move(log));
  }
  return out;
}

std::vector<model::Log> Collector::networkConnections(const base::Context& /*ctx*/, int limit) {
  std::vector<model::Log> out;
  if (!src_.Connections) {
    return out;
  }
  // Owners are looked up only for the connections the sweep reports on.
  auto conns = src_.Connections->ListWhere([](const platform::Connection& c) {
    // The state must match exactly, in upper case, and the port is the remote one, so a local
    // listener on 4444 is not reported.
    return c.State == "ESTABLISHED" && !c.RemoteIP.empty() &&
           std::find(std::begin(kSuspiciousPorts), std::end(kSuspiciousPorts), c.RemotePort) !=
               std::end(kSuspiciousPorts);
  });
  if (!conns.ok()) {
    log_.Debug("no s'han pogut llegir connexions", {{"err", conns.error()}});
    return out;
  }
  for (const platform::Connection& c : *conns) {
    // Checked before shouldReportConn, which records the key: a connection past the limit must
    // stay unrecorded so that the next cycle can report it.
    if (static_cast<int>(out.size()) >= limit) {
      break;
    }
    // The local port is not in the key, so several connections of one process to the same remote
    // address and port share one report.
    if (!shouldReportConn(fmt::format("{}|{}|{}", c.PID, c.RemoteIP, c.RemotePort))) {
      continue;
    }
    model::Log log = model::New(clock_.Now(),
                                "netstat",
                                "network_connection",
                                "network",
                                std::string(model::kSeverityHigh),
                                fmt::format("Connexió sospitosa {}:{}", c.RemoteIP, c.RemotePort));
    log.NetworkDstIP = c.RemoteIP;
    log.NetworkPort = c.RemotePort;
    log.ProcessPID = std::to_string(c.PID);
    out.push_back(std::move(log));
  }
  return out;
}

// Not a plain question: a true answer also records the key as reported now, so the caller must go
// on to report it.
bool Collector::shouldReportConn(const std::string& key) {
  // Held over both lookup and insert, so two callers with one key cannot both be told to report.
  base::MutexLock lock(conn_mu_);
  const base::Time now = clock_.Now();
  auto it = conn_reports_.find(key);
  if (it != conn_reports_.end() && now - it->second < kConnReportInterval) {
    return false;
  }
  conn_reports_.insert_or_assign(key, now);
  // The key just written carries the current time and so survives the trim.
  if (conn_reports_.size() > kConnTableTrim) {
    std::erase_if(conn_reports_, [&](const auto& kv) { return kv.second < now - kConnForget; });
  }
  return true;
}

}  // namespace corvane::collector
