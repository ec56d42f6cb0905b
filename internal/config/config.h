// The agent's configuration file agent.json: the record read from it with every default, the
// settings derived from it, the installation directory layout, and the one-key writer through
// which the local API and the identity code change the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/fs.h"
#include "internal/scanqueue/options.h"

namespace corvane::config {

// Defaults that name the maker's own servers. Deployments replace them in agent.json; tests,
// demos and benchmarks always point them at loopback servers or switch the features off.
inline constexpr std::string_view kDefaultGatewayHost = "gateway.corvane.example";
inline constexpr int kDefaultGatewayPort = 443;
inline constexpr std::string_view kDefaultPublicIPURL = "https://ip.corvane.example/";

// The local group whose members may run the tray program. They read the local API key, the
// API's certificate and agent.json, which nobody else but their owner reads. "corvane install"
// makes the group; an administrator adds the tray's users to it.
inline constexpr std::string_view kTrayGroup = "corvane";

// One "gateway_fallback" entry.
struct GatewayEntry {
  std::string Host;
  int64_t Port = 0;
  int64_t Priority = 0;
  int64_t Weight = 0;
  bool operator==(const GatewayEntry&) const = default;
};

// "work_hours": times as "HH:MM" texts and the working days.
struct WorkHours {
  std::string Start;
  std::string End;
  std::vector<std::string> Days;
};

// A value the loader replaced because it was out of range: the key, the value as written and the
// value used instead. The agent logs each one as a warning at start.
struct Adjustment {
  std::string Key;
  std::string Given;
  std::string Used;
  bool operator==(const Adjustment&) const = default;
};

// Largest agent.json read (and written by setConfigField), in bytes.
inline constexpr int64_t kMaxFileBytes = 1 << 20;
// Events collected per cycle over all channels: the default and the bounds of
// "events_per_cycle" (beyond the upper bound every channel's quota is at its own maximum).
inline constexpr int64_t kDefaultEventsPerCycle = 150;
inline constexpr int64_t kMaxEventsPerCycle = 5600;
// Scan workers beyond this many only compete for the same disks and cores.
inline constexpr int64_t kMaxScanWorkers = 64;

// "scan_queue": the raw values; ScanQueueOptions applies the defaults.
struct ScanQueueConfig {
  int64_t Workers = 0;
  int64_t QueueSize = 0;
  int64_t MaxPerMinute = 0;
  int64_t Burst = 0;
  int64_t MaxFileSizeMB = 0;
  int64_t DedupTTLMinutes = 0;
  bool ScanProcessMemory = false;
  std::vector<std::string> ExcludeDirs;
};

struct Config {
  std::string AgentID;
  std::string APIKey;
  int64_t Interval = 30;
  std::string APIBind = "127.0.0.1";
  int64_t APIPort = 8443;
  int64_t PanelPort = 0;
  std::string GatewaySRV;
  std::vector<GatewayEntry> GatewayFallback{
      {std::string(kDefaultGatewayHost), kDefaultGatewayPort, 10, 100}};
  std::vector<std::string> DNSResolvers{"1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53"};
  std::string TLSCACert = "system";
  int64_t MaxRetries = 3;
  double RetryBackoffS = 2.0;
  double TimeoutSeconds = 30.0;
  config::WorkHours WorkHours;
  int64_t YaraScanIntervalS = 3600;
  bool YaraScanProcesses = false;
  std::string YaraMode;
  int64_t YaraMaxUploadMB = 25;
  std::optional<bool> FSWatchEnabled;
  std::vector<std::string> FSWatchDirs;
  std::vector<std::string> PrivilegedSIDAllowlist;
  std::vector<std::string> TrustedPathAllowlist;
  std::vector<std::string> InstallerPathPatterns{"*/temp/7z*/*",
                                                 "*/temp/is-*.tmp/*",
                                                 "*/temp/*.tmp/*",
                                                 "*/temp/ninite*/*",
                                                 "*/temp/{*}/*",
                                                 "*/windows/installer/*"};
  std::vector<std::string> TrustedPublishers;
  std::optional<bool> RulesUpdateEnabled;
  std::string RulesUpdateURL;
  int64_t RulesUpdateIntervalHours = 0;
  // Sigma rules: those of rules/sigma, and an external collection that is only downloaded when
  // a site switches it on (it has no address of its own until then).
  std::optional<bool> SigmaEnabled;
  bool SigmaUpdateEnabled = false;
  std::string SigmaUpdateURL;
  int64_t SigmaUpdateIntervalHours = 0;
  std::optional<bool> SelfUpdateEnabled;
  std::string SelfUpdateURL;
  bool SysmonDeploy = false;
  bool AutonomousContainment = false;
  std::string SysmonURL;
  std::optional<int64_t> SpoolMaxMB_;
  std::optional<int64_t> SelfUpdateJitterMinutes;
  int64_t SelfUpdateIntervalHours = 0;
  std::optional<bool> PublicIPEnabled;
  std::string PublicIPURL;
  bool SignatureCheckRevocation = false;
  ScanQueueConfig ScanQueue;
  // Folder of the event-log store the collector reads; empty means EventStorePath's default.
  std::string EventStoreDir;
  // A PEM file of certificate authorities that every download (rules archive, Sysmon, updates,
  // public address) trusts besides the system's store; empty for the system's store alone.
  std::string DownloadCAFile;
  // "events_per_cycle": the budget of events one cycle collects over all channels.
  int64_t EventsPerCycle = kDefaultEventsPerCycle;
  // Out-of-range values the loader replaced (not a key of the file).
  std::vector<Adjustment> Adjustments;

  // Derived settings.
  std::chrono::nanoseconds SendInterval() const;
  std::chrono::nanoseconds GRPCTimeout() const;
  std::chrono::nanoseconds RetryBackoff() const;
  int64_t SpoolMaxMB() const;
  // Minutes.
  int64_t SelfUpdateJitter() const;
  bool SelfUpdateOn() const { return SelfUpdateEnabled.value_or(true); }
  bool RulesUpdateOn() const { return RulesUpdateEnabled.value_or(true); }
  bool SigmaOn() const { return SigmaEnabled.value_or(true); }
  bool PublicIPOn() const { return PublicIPEnabled.value_or(true); }
  bool FSWatchOn() const { return FSWatchEnabled.value_or(true); }
  scanqueue::Options ScanQueueOptions() const;
  // "event_store_dir" when set, else InstallDir()/eventlog.
  std::filesystem::path EventStorePath() const;
};

// Reads the configuration at `path` (Path() when empty). The returned Config always carries the
// defaults, also together with an error:
//   missing file  -> "config no trobada a <path>: <cause>" (code kNotFound)
//   bad JSON/type -> "config invàlida (<path>): <cause>" (also nesting beyond 64 levels)
//   not a regular file, or over kMaxFileBytes -> the read error, unchanged
// Values out of range are replaced and listed in Adjustments: send_interval_seconds <= 0 by 30,
// grpc_max_retries < 1 by 1 (at least one attempt), grpc_timeout_s <= 0 by 30,
// grpc_retry_backoff_s < 0 by 2, api_port outside 1..65535 by 8443, panel_port outside
// 0..65535 by 0, a gateway_fallback port outside 0..65535 by 0 (443), scan_queue.workers above
// 64 by 64, events_per_cycle outside 1..5600 by the nearest bound (below 1: 150).
std::pair<Config, base::Error> Load(const std::filesystem::path& path = {});
// The same from text already read (`path` only names it in errors).
std::pair<Config, base::Error> Parse(std::string_view text, const std::filesystem::path& path);

// Sets one top-level key of agent.json to `value`, keeping every other key as it is. The file is
// rewritten with sorted keys and four-space indentation through an owner-only temporary file and
// a rename, and then made readable by the tray group (kTrayGroup) as well, when there is one; on
// any failure agent.json is left untouched and no temporary file remains. Calls in this process
// are serialised. The file is read under the same limits as Load; the rewrite adds only
// indentation and line ends (at most 64 levels of it) and is refused when the result would pass
// kMaxFileBytes, so a rewritten file always loads again. Reads and writes go through `fs`.
base::Error setConfigField(platform::FileSystem& fs,
                           std::string_view key,
                           const nlohmann::json& value);
base::Error setConfigFieldAt(platform::FileSystem& fs,
                             const std::filesystem::path& path,
                             std::string_view key,
                             const nlohmann::json& value);
// Sets several keys in one rewrite: either all of them are stored or none.
using ConfigFields = std::vector<std::pair<std::string, nlohmann::json>>;
base::Error setConfigFieldsAt(platform::FileSystem& fs,
                              const std::filesystem::path& path,
                              const ConfigFields& fields);

// Applies the installer's Sysmon choice (the config/sysmon_choice marker, deleted once read):
// returns (applied, wanted value).
std::pair<bool, bool> ApplySysmonChoice(platform::FileSystem& fs);

// Installation layout: InstallDir is $ProgramFiles/Corvane (/opt/Corvane when the variable is
// empty).
std::filesystem::path InstallDir();
std::filesystem::path ConfigDir();
std::filesystem::path Path();
std::filesystem::path RulesDir();
std::filesystem::path CertsDir();
std::filesystem::path LogDir();
std::filesystem::path QuarantineDir();
std::filesystem::path LocalKeyPath();
std::filesystem::path SpoolDir();

}  // namespace corvane::config
