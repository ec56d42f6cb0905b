/*
 * Turns the text of agent.json into a checked Config and writes single settings back to that file.
 * Load reads the bytes and hands them to Parse, which decodes into a fresh Config, then replaces
 * out-of-range values and records each replacement in Adjustments; the Config methods later derive
 * durations, limits and scan options from the stored raw values. The writers bypass Config: they
 * edit the JSON object itself under one lock, so keys that decode does not know survive a rewrite.
 * ApplySysmonChoice joins both directions, comparing a marker file with the loaded setting and
 * storing the difference. The path functions at the end all build on InstallDir.
 */
#include "internal/config/config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/platform/fileops.h"
#include "internal/platform/group.h"
#include "internal/platform/system.h"

namespace corvane::config {

namespace json = base::json;
using base::Error;
using base::Errorf;

namespace {

// Fractions of a second survive: 2.5 becomes 2,500,000,000 ns.
std::chrono::nanoseconds secondsToDuration(double s) {
  // Truncated to whole nanoseconds, as a duration of s × 10⁹ ns.
  double ns = s * 1e9;
  // Casting a double outside the int64_t range is undefined, so the bound sits just under 2^63
  // (about 9.223e18). For example, 1e10 seconds gives 1e19 ns and saturates to max(). The test is
  // written negated so that NaN also enters this branch, where it yields min().
  if (!(ns > -9.2e18 && ns < 9.2e18)) {
    return ns > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// Fills the fields of `cfg` from the decoded object; stops at the first type error.
Error decode(const nlohmann::ordered_json& root, Config& cfg) {
  json::FieldReader r(root);
  Error err;
  // Keeps the first error and returns false from then on, so the && chains below skip every
  // remaining field. The nested readers for gateway_fallback, work_hours and scan_queue report
  // through the same err.
  auto chain = [&](Error e) {
    if (err.ok() && e) {
      err = std::move(e);
    }
    return err.ok();
  };
  (void)(chain(r.String("agent_id", cfg.AgentID)) && chain(r.String("api_key", cfg.APIKey)) &&
         chain(r.Int("send_interval_seconds", cfg.Interval)) &&
         chain(r.String("api_bind", cfg.APIBind)) && chain(r.Int("api_port", cfg.APIPort)) &&
         chain(r.Int("panel_port", cfg.PanelPort)) &&
         chain(r.String("gateway_srv", cfg.GatewaySRV)) &&
         chain(r.StringList("dns_resolvers", cfg.DNSResolvers)) &&
         chain(r.String("tls_ca_cert", cfg.TLSCACert)) &&
         chain(r.Int("grpc_max_retries", cfg.MaxRetries)) &&
         chain(r.Number("grpc_retry_backoff_s", cfg.RetryBackoffS)) &&
         chain(r.Number("grpc_timeout_s", cfg.TimeoutSeconds)) &&
         chain(r.Int("yara_scan_interval_s", cfg.YaraScanIntervalS)) &&
         chain(r.Bool("yara_scan_processes", cfg.YaraScanProcesses)) &&
         chain(r.String("yara_mode", cfg.YaraMode)) &&
         chain(r.Int("yara_max_upload_mb", cfg.YaraMaxUploadMB)) &&
         chain(r.OptionalBool("fswatch_enabled", cfg.FSWatchEnabled)) &&
         chain(r.StringList("fswatch_dirs", cfg.FSWatchDirs)) &&
         chain(r.StringList("privileged_sid_allowlist", cfg.PrivilegedSIDAllowlist)) &&
         chain(r.StringList("trusted_path_allowlist", cfg.TrustedPathAllowlist)) &&
         chain(r.StringList("installer_path_patterns", cfg.InstallerPathPatterns)) &&
         chain(r.StringList("trusted_publishers", cfg.TrustedPublishers)) &&
         chain(r.OptionalBool("rules_update_enabled", cfg.RulesUpdateEnabled)) &&
         chain(r.String("rules_update_url", cfg.RulesUpdateURL)) &&
         chain(r.Int("rules_update_interval_hours", cfg.RulesUpdateIntervalHours)) &&
         chain(r.OptionalBool("sigma_enabled", cfg.SigmaEnabled)) &&
         chain(r.Bool("sigma_update_enabled", cfg.SigmaUpdateEnabled)) &&
         chain(r.String("sigma_update_url", cfg.SigmaUpdateURL)) &&
         chain(r.Int("sigma_update_interval_hours", cfg.SigmaUpdateIntervalHours)) &&
         chain(r.OptionalBool("self_update_enabled", cfg.SelfUpdateEnabled)) &&
         chain(r.String("self_update_url", cfg.SelfUpdateURL)) &&
         chain(r.Bool("sysmon_deploy", cfg.SysmonDeploy)) &&
         chain(r.Bool("autonomous_containment", cfg.AutonomousContainment)) &&
         chain(r.String("sysmon_url", cfg.SysmonURL)) &&
         chain(r.OptionalInt("spool_max_mb", cfg.SpoolMaxMB_)) &&
         chain(r.OptionalInt("self_update_jitter_minutes", cfg.SelfUpdateJitterMinutes)) &&
         chain(r.Int("self_update_interval_hours", cfg.SelfUpdateIntervalHours)) &&
         chain(r.OptionalBool("public_ip_enabled", cfg.PublicIPEnabled)) &&
         chain(r.String("public_ip_url", cfg.PublicIPURL)) &&
         chain(r.Bool("signature_check_revocation", cfg.SignatureCheckRevocation)) &&
         chain(r.String("event_store_dir", cfg.EventStoreDir)) &&
         chain(r.String("download_ca_file", cfg.DownloadCAFile)) &&
         chain(r.Int("events_per_cycle", cfg.EventsPerCycle)));
  if (err) {
    return err;
  }

  if (const auto* v = r.Find("gateway_fallback")) {
    if (!v->is_array()) {
      return Errorf(base::Code::kInvalidArgument,
                    "camp \"gateway_fallback\": s'esperava una llista i s'ha trobat {}",
                    json::TypeName(*v));
    }
    // Built apart from cfg and moved in only after the last entry decodes. The list therefore
    // replaces the default gateway instead of extending it, and an empty array leaves no fallback
    // gateway at all.
    std::vector<GatewayEntry> list;
    for (const auto& item : *v) {
      GatewayEntry e;
      // A null entry passes this check and goes to the reader just as an object does; numbers,
      // strings and arrays are refused.
      if (!item.is_null() && !item.is_object()) {
        return Errorf(base::Code::kInvalidArgument,
                      "camp \"gateway_fallback\": s'esperava un objecte i s'ha trobat {}",
                      json::TypeName(item));
      }
      json::FieldReader er(item);
      if (!(chain(er.String("host", e.Host)) && chain(er.Int("port", e.Port)) &&
            chain(er.Int("priority", e.Priority)) && chain(er.Int("weight", e.Weight)))) {
        return err;
      }
      list.push_back(std::move(e));
    }
    cfg.GatewayFallback = std::move(list);
  }

  if (const auto* v = r.Find("work_hours")) {
    if (!v->is_object()) {
      return Errorf(base::Code::kInvalidArgument,
                    "camp \"work_hours\": s'esperava un objecte i s'ha trobat {}",
                    json::TypeName(*v));
    }
    // These fields go straight into cfg, so an error halfway leaves it partly filled. That does no
    // harm because Parse drops the decoded Config whenever decode fails.
    json::FieldReader wr(*v);
    if (!(chain(wr.String("start", cfg.WorkHours.Start)) &&
          chain(wr.String("end", cfg.WorkHours.End)) &&
          chain(wr.StringList("days", cfg.WorkHours.Days)))) {
      return err;
    }
  }

  if (const auto* v = r.Find("scan_queue")) {
    if (!v->is_object()) {
      return Errorf(base::Code::kInvalidArgument,
                    "camp \"scan_queue\": s'esperava un objecte i s'ha trobat {}",
                    json::TypeName(*v));
    }
    json::FieldReader sr(*v);
    ScanQueueConfig& sq = cfg.ScanQueue;
    if (!(chain(sr.Int("workers", sq.Workers)) && chain(sr.Int("queue_size", sq.QueueSize)) &&
          chain(sr.Int("max_per_minute", sq.MaxPerMinute)) && chain(sr.Int("burst", sq.Burst)) &&
          chain(sr.Int("max_file_size_mb", sq.MaxFileSizeMB)) &&
          chain(sr.Int("dedup_ttl_minutes", sq.DedupTTLMinutes)) &&
          chain(sr.Bool("scan_process_memory", sq.ScanProcessMemory)) &&
          chain(sr.StringList("exclude_dirs", sq.ExcludeDirs)))) {
      return err;
    }
  }
  return Error();
}

// Saturates instead of wrapping: with a 32-bit int, 3,000,000,000 becomes 2,147,483,647, whereas a
// plain cast would turn it negative.
int clampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  if (v < std::numeric_limits<int>::min()) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(v);
}

std::string numberText(double v) { return base::json::Dump(nlohmann::json(v)); }

// Replaces values out of range, recording each replacement.
void adjust(Config& cfg) {
  auto note = [&cfg](std::string key, std::string given, std::string used) {
    cfg.Adjustments.push_back({std::move(key), std::move(given), std::move(used)});
  };
  // Both bounds are inclusive. The note has to come before the assignment, since it records the
  // value as given and v is overwritten in place.
  auto intRange = [&](std::string_view key, int64_t& v, int64_t lo, int64_t hi, int64_t fallback) {
    if (v < lo || v > hi) {
      note(std::string(key), std::to_string(v), std::to_string(fallback));
      v = fallback;
    }
  };
  if (cfg.Interval <= 0) {
    note("send_interval_seconds", std::to_string(cfg.Interval), "30");
    cfg.Interval = 30;
  }
  intRange("grpc_max_retries", cfg.MaxRetries, 1, INT64_MAX, 1);
  // Negated so that NaN, which fails every comparison, would be replaced as well. The backoff test
  // below has the same form but lets 0 through, meaning no wait between retries.
  if (!(cfg.TimeoutSeconds > 0)) {
    note("grpc_timeout_s", numberText(cfg.TimeoutSeconds), "30");
    cfg.TimeoutSeconds = 30.0;
  }
  if (!(cfg.RetryBackoffS >= 0)) {
    note("grpc_retry_backoff_s", numberText(cfg.RetryBackoffS), "2");
    cfg.RetryBackoffS = 2.0;
  }
  // 0 asks for any free port, which the API logs when it listens (tests run agents side by side).
  intRange("api_port", cfg.APIPort, 0, 65535, 8443);
  intRange("panel_port", cfg.PanelPort, 0, 65535, 0);
  // The index goes into the key so that a warning points at one entry: port 70000 in the second
  // entry is recorded as gateway_fallback[1].port, given 70000, used 0.
  for (size_t i = 0; i < cfg.GatewayFallback.size(); i++) {
    intRange(fmt::format("gateway_fallback[{}].port", i), cfg.GatewayFallback[i].Port, 0, 65535, 0);
  }
  // Only the upper bound is enforced here. Zero or a negative count stays as written, with no
  // adjustment recorded, and ScanQueueOptions later turns it into 2 workers.
  if (cfg.ScanQueue.Workers > kMaxScanWorkers) {
    intRange(
        "scan_queue.workers", cfg.ScanQueue.Workers, INT64_MIN, kMaxScanWorkers, kMaxScanWorkers);
  }
  // The fallback depends on which side was missed: 0 becomes 150, while 9000 becomes 5600. It is
  // passed by value and computed before intRange changes the field, so it still sees the original
  // number.
  intRange("events_per_cycle",
           cfg.EventsPerCycle,
           1,
           kMaxEventsPerCycle,
           cfg.EventsPerCycle < 1 ? kDefaultEventsPerCycle : kMaxEventsPerCycle);
}

}  // namespace

std::chrono::nanoseconds Config::SendInterval() const {
  // Beyond a century the period cannot be told from "never", and it must stay far from the
  // limit of a nanosecond count so that instants computed from it do not overflow.
  constexpr int64_t kLongest = 100LL * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds, about 3.15e18 ns against a limit of about 9.22e18, so the
  // conversion to nanoseconds fits. There is no lower bound here; adjust has already replaced
  // values of zero or less in a parsed Config.
  return std::chrono::seconds(std::min(Interval, kLongest));
}

std::chrono::nanoseconds Config::GRPCTimeout() const { return secondsToDuration(TimeoutSeconds); }

std::chrono::nanoseconds Config::RetryBackoff() const { return secondsToDuration(RetryBackoffS); }

// Unset, zero and negative all give 256, and the substitution is not listed in Adjustments.
int64_t Config::SpoolMaxMB() const { return SpoolMaxMB_ && *SpoolMaxMB_ >= 1 ? *SpoolMaxMB_ : 256; }

// Only an absent key gives 60; an explicit 0 is kept, unlike in SpoolMaxMB.
int64_t Config::SelfUpdateJitter() const { return SelfUpdateJitterMinutes.value_or(60); }

// Lays the raw scan_queue values over the defaults of scanqueue::Options. A numeric setting of
// zero or less counts as not set and leaves the default in place, without an entry in Adjustments.
scanqueue::Options Config::ScanQueueOptions() const {
  scanqueue::Options o;
  o.ExcludeDirs = {"c:\\windows\\winsxs",
                   "c:\\windows\\servicing",
                   "c:\\windows\\softwaredistribution",
                   "c:\\programdata\\microsoft\\windows defender",
                   "c:\\$recycle.bin"};
  const ScanQueueConfig& sq = ScanQueue;
  if (sq.QueueSize > 0) {
    o.QueueSize = clampInt(sq.QueueSize);
  }
  if (sq.MaxPerMinute > 0) {
    o.MaxPerMinute = clampInt(sq.MaxPerMinute);
  }
  if (sq.Burst > 0) {
    o.Burst = clampInt(sq.Burst);
  }
  if (sq.MaxFileSizeMB > 0) {
    // Megabytes become bytes by a shift of 20 bits, so 25 gives 26,214,400. The limit is compared
    // before shifting, because a larger count would overflow; such a value saturates to INT64_MAX.
    o.MaxFileSize = sq.MaxFileSizeMB > (INT64_MAX >> 20) ? INT64_MAX : sq.MaxFileSizeMB << 20;
  }
  if (sq.DedupTTLMinutes > 0) {
    // Beyond this many minutes the nanosecond count overflows.
    constexpr int64_t kLongestMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;
    // The limit works out at 153,722,867 minutes, roughly 292 years. Anything longer becomes the
    // largest duration instead of overflowing in the conversion.
    o.DedupTTL = sq.DedupTTLMinutes > kLongestMinutes
                     ? std::chrono::nanoseconds::max()
                     : std::chrono::nanoseconds(std::chrono::minutes(sq.DedupTTLMinutes));
  }
  // A configured list replaces the built-in folders as a whole. A site that wants to add one
  // folder must repeat the defaults it wishes to keep, and an empty list cannot switch them off.
  if (!sq.ExcludeDirs.empty()) {
    o.ExcludeDirs = sq.ExcludeDirs;
  }
  o.ScanProcessMemory = sq.ScanProcessMemory;
  o.Workers = sq.Workers < 1 ? 2 : clampInt(sq.Workers);
  o.InstallerPathPatterns = InstallerPathPatterns;
  o.TrustedPublishers = TrustedPublishers;
  return o;
}

std::filesystem::path Config::EventStorePath() const {
  return EventStoreDir.empty() ? InstallDir() / "eventlog" : std::filesystem::path(EventStoreDir);
}

std::pair<Config, Error> Parse(std::string_view text, const std::filesystem::path& path) {
  Config cfg;
  auto parsed = json::ParseOrdered(text);
  Error err = parsed.error();
  // A document consisting of just null is no error: it skips decoding and yields the defaults.
  if (err.ok() && !parsed->is_null()) {
    if (!parsed->is_object()) {
      err = Errorf(base::Code::kInvalidArgument,
                   "s'esperava un objecte JSON i s'ha trobat {}",
                   json::TypeName(*parsed));
    } else {
      Config decoded;
      err = decode(*parsed, decoded);
      if (err.ok()) {
        cfg = std::move(decoded);
      }
    }
  }
  if (err) {
    // Every failure gets the code kInvalidArgument, whatever the cause carried. The Config
    // returned is newly built, so no value from the rejected text leaks into it.
    return {Config(),
            Errorf(base::Code::kInvalidArgument, "config invàlida ({}): {}", path.string(), err)};
  }
  adjust(cfg);
  // Reached when the file sets api_bind to an empty string, which would otherwise override the
  // loopback default. This is not recorded in Adjustments.
  if (cfg.APIBind.empty()) {
    cfg.APIBind = "127.0.0.1";
  }
  return {std::move(cfg), Error()};
}

std::pair<Config, Error> Load(const std::filesystem::path& path) {
  std::filesystem::path p = path.empty() ? Path() : path;
  auto data = base::ReadFile(p, kMaxFileBytes);
  if (!data.ok()) {
    // Keeping kNotFound lets a caller tell a missing file from an unreadable or malformed one.
    // Other read errors pass through without the added path text.
    if (data.error().Is(base::Code::kNotFound)) {
      return {
          Config(),
          Errorf(base::Code::kNotFound, "config no trobada a {}: {}", p.string(), data.error())};
    }
    return {Config(), data.error()};
  }
  return Parse(*data, p);
}

Error setConfigFieldAt(platform::FileSystem& fs,
                       const std::filesystem::path& path,
                       std::string_view key,
                       const nlohmann::json& value) {
  return setConfigFieldsAt(fs, path, {{std::string(key), value}});
}

// The file must already exist and hold a JSON object; a missing one is reported as a read error
// and not created. All checks and the encoding finish before the first write, so a failure up to
// that point cannot disturb the stored file.
Error setConfigFieldsAt(platform::FileSystem& fs,
                        const std::filesystem::path& path,
                        const ConfigFields& fields) {
  // Overlapping writers share the temporary file; one lock for the whole read-modify-rename.
  static base::Mutex write_mu;
  // The mutex is static, so writes to different paths also wait for one another. It must be held
  // from before the read: otherwise two callers could start from the same old content and the
  // later rename would lose the earlier caller's keys.
  base::MutexLock lock(write_mu);

  auto data = platform::ReadWholeFile(fs, path, kMaxFileBytes);
  if (!data.ok()) {
    return Errorf("llegint {}: {}", path.string(), data.error());
  }
  auto parsed = json::Parse(*data);
  if (!parsed.ok()) {
    return Errorf("interpretant {}: {}", path.string(), parsed.error());
  }
  if (!parsed->is_object()) {
    return Errorf("interpretant {}: {}",
                  path.string(),
                  Error("el fitxer no conté un objecte JSON", base::Code::kInvalidArgument));
  }
  // Missing keys are added, and when a key occurs twice in fields the last value wins. Values are
  // not compared with the types decode expects, so the caller must pass a matching type; a string
  // under api_port, say, would be stored and then fail the next Load.
  for (const auto& [key, value] : fields) {
    (*parsed)[key] = value;
  }
  std::string encoded;
  try {
    encoded = parsed->dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("serialitzant configuració: {}", Error(e.what()));
  }
  json::EscapeHTMLInPlace(encoded);
  // Measured after the escaping, on the exact bytes to be written, since Load refuses a file above
  // the same limit.
  if (static_cast<int64_t>(encoded.size()) > kMaxFileBytes) {
    return Errorf(
        "serialitzant configuració: {}",
        Errorf(base::Code::kResourceExhausted, "el resultat passaria de {} bytes", kMaxFileBytes));
  }

  // Used only in the error text below; WriteFileAtomic receives the final path. The suffix is
  // appended, not swapped for the extension: agent.json gives agent.json.tmp.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::AtomicStep step = base::AtomicStep::kWrite;
  if (Error err = platform::WriteFileAtomic(fs, path, encoded, 0600, &step)) {
    // step tells which stage failed, so the message names the temporary file for a write failure
    // and the real file for anything later.
    if (step == base::AtomicStep::kWrite) {
      return Errorf("escrivint {}: {}", tmp.string(), err);
    }
    return Errorf("desant {}: {}", path.string(), err);
  }
  // The tray reads the file too. Should the group not take, the file stays the owner's alone:
  // stored, and never readable by more than intended.
  (void)platform::ShareWithGroup(path, kTrayGroup, 0640);
  return Error();
}

Error setConfigField(platform::FileSystem& fs, std::string_view key, const nlohmann::json& value) {
  return setConfigFieldAt(fs, Path(), key, value);
}

// The first result is true only when this call changed the file. The pair (false, false) can mean
// either no readable marker or a wish for false that was not newly stored.
std::pair<bool, bool> ApplySysmonChoice(platform::FileSystem& fs) {
  std::filesystem::path marker = ConfigDir() / "sysmon_choice";
  auto data = platform::ReadWholeFile(fs, marker, kMaxFileBytes);
  if (!data.ok()) {
    return {false, false};
  }
  // Declared only after the marker has been read, so an unreadable one stays in place. From here
  // on the destructor deletes it on every return, also when storing the setting fails, and an
  // error from the deletion is ignored.
  struct RemoveMarker {
    platform::FileSystem& fs;
    std::filesystem::path p;
    ~RemoveMarker() { (void)fs.Remove(p); }
  } remove{fs, marker};
  // Surrounding white space is dropped, so a trailing newline does no harm. Any other text,
  // including True, counts as false.
  bool want = base::TrimSpace(*data) == "true";
  auto [cfg, err] = Load();
  // After a failed Load, cfg holds defaults and its SysmonDeploy says nothing about the file, so
  // the write is tried regardless. It can still succeed when the file is a valid JSON object with
  // a wrongly typed field, for the writer does not decode fields.
  if (err || cfg.SysmonDeploy != want) {
    if (setConfigField(fs, "sysmon_deploy", want).ok()) {
      return {true, want};
    }
  }
  // Reached when the setting already matches or could not be stored.
  return {false, want};
}

std::filesystem::path InstallDir() {
  return std::filesystem::path(platform::ProgramFilesDir()) / "Corvane";
}

// These functions only join names: none of them creates a directory or checks that one exists.
// Path and LocalKeyPath name files, the others directories.
std::filesystem::path ConfigDir() { return InstallDir() / "config"; }
std::filesystem::path Path() { return ConfigDir() / "agent.json"; }
std::filesystem::path RulesDir() { return InstallDir() / "rules"; }
std::filesystem::path CertsDir() { return InstallDir() / "certs"; }
std::filesystem::path LogDir() { return InstallDir() / "logs"; }
std::filesystem::path QuarantineDir() { return InstallDir() / "quarantine"; }
std::filesystem::path LocalKeyPath() { return InstallDir() / "localkey" / "api_keys.json"; }
std::filesystem::path SpoolDir() { return InstallDir() / "spool"; }

}  // namespace corvane::config
