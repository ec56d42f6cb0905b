#include "internal/agent/agent.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/api/server.h"
#include "internal/authenticode/authenticode.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/taskgroup.h"
#include "internal/base/thread_name.h"
#include "internal/base/timefmt.h"
#include "internal/config/identity.h"
#include "internal/containment/containment.h"
#include "internal/detlog/detlog.h"
#include "internal/platform/fileops.h"
#include "internal/platform/machineload.h"
#include "internal/platform/system.h"
#include "internal/sigma/sigma.h"
#include "internal/version/version.h"
#include "internal/winsession/winsession.h"
#include "internal/winsvc/winsvc.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/engine.h"
#include "internal/yarascan/remote.h"

namespace corvane::agent {

using base::Error;

namespace {

constexpr auto kStartHealthTimeout = std::chrono::seconds(10);
constexpr auto kShutdownSendTimeout = std::chrono::seconds(3);
constexpr auto kExitDelay = std::chrono::milliseconds(250);
constexpr auto kTreeLifetime = std::chrono::minutes(30);
constexpr size_t kTreeMaxEntries = 8192;
constexpr int kAncestryDepth = 4;
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// The tray program in the installation directory (its Linux name).
constexpr std::string_view kTrayProgram = "corvane-tray";
// The state files are small; anything larger is damage, read no further.
constexpr size_t kMaxBookmarksBytes = 16U << 20;
constexpr size_t kMaxHeartbeatBytes = 64;

std::filesystem::path heartbeatPath() { return config::ConfigDir() / "heartbeat"; }

std::string engineWord(const std::string& mode) {
  if (mode == "off") {
    return "desactivat";
  }
  if (mode == "remote") {
    return "remot (Gateway)";
  }
  return "local";
}

// The scanner the configuration asks for; a substitute that answers every operation when the
// local engine cannot be built.
std::shared_ptr<yarascan::Scanner> chooseScanner(const config::Config& c,
                                                 const base::Logger& log,
                                                 yarascan::RemoteClientProvider* remote,
                                                 const std::string& agent_id,
                                                 std::shared_ptr<platform::Processes> processes) {
  if (c.YaraMode == "off") {
    log.Info("motor YARA desactivat explícitament (yara_mode: off)");
    return yarascan::NewOff();
  }
  if (c.YaraMode == "remote") {
    log.Info("motor YARA en mode remot (Opció B): els fitxers candidats es pugen al Gateway");
    return yarascan::NewRemote(*remote, agent_id, c.YaraMaxUploadMB, log);
  }
  auto lib = yarascan::Library::Init();
  auto engine = lib.ok()
                    ? yarascan::New(*lib, config::RulesDir().string(), log, std::move(processes))
                    : base::Result<std::unique_ptr<yarascan::Scanner>>(lib.error());
  if (!engine.ok()) {
    log.Error("motor YARA no disponible", {{"err", engine.error()}});
    return yarascan::NewUnavailable(engine.error());
  }
  return std::move(*engine);
}

// The agent's one signature verifier, over the code-signing roots installed beside it. Bundles
// that cannot be read leave it with no roots at all: nothing passes for signed rather than
// something the operator distrusted.
std::shared_ptr<authenticode::Verifier> newVerifier(const config::Config& c,
                                                    const base::Clock& clock,
                                                    const base::Logger& log) {
  auto trust = platform::NewCodeTrust(authenticode::DefaultTrustSources(config::CertsDir()), clock);
  if (!trust.ok()) {
    log.Error(
        "no s'han pogut carregar els certificats de signatura de codi; cap signatura es "
        "donarà per vàlida",
        {{"err", trust.error()}});
    trust = platform::NewCodeTrust({.system_bundle = false}, clock);
  }
  std::shared_ptr<const platform::CodeTrust> checker;
  if (trust.ok()) {
    checker = std::move(*trust);
  }
  return authenticode::Verifier::New(checker, c.SignatureCheckRevocation, clock);
}

}  // namespace

Agent::Agent(config::Config cfg, const base::Logger& log, Environment env)
    : cfg_(std::move(cfg)),
      log_(log),
      env_(std::move(env)),
      alerts_(detlog::Global(), log, *env_.clock) {}

// The text logs were opened by New with this agent's clock; they must not outlive it.
Agent::~Agent() {
  sysmon_cancel_();
  if (sysmon_task_.joinable()) {
    sysmon_task_.join();
  }
  detlog::Global().Close();
  yaralog::Global().Close();
}

base::Result<std::unique_ptr<Agent>> Agent::New(const base::Logger& log,
                                                const std::string& prefix,
                                                config::Config cfg,
                                                Environment env) {
  if (Error err = CheckEnvironment(env)) {
    return err;
  }
  std::unique_ptr<Agent> a(new Agent(std::move(cfg), log, std::move(env)));
  const config::Config& c = a->cfg_;
  const base::Clock& clock = *a->env_.clock;

  for (const config::Adjustment& adj : c.Adjustments) {
    log.Warn("valor de configuració fora de rang; s'usa un altre",
             {{"clau", adj.Key}, {"valor", adj.Given}, {"usat", adj.Used}});
  }

  // The text logs, and the engine in use.
  yaralog::Init(config::LogDir(), prefix, clock);
  detlog::Init(config::LogDir(), prefix, clock);
  yaralog::Line(yaralog::kKindEngine,
                "motor={} regles_dir={}",
                engineWord(c.YaraMode),
                config::RulesDir().string());

  // Identity: the stable identifier, or the configured one, or at worst the host name.
  a->hostname_ = a->env_.hostname().value_or("");
  auto [id, id_err] = EnsureAgentID(a->env_);
  if (id_err) {
    log.Warn("no s'ha pogut garantir l'agent_id; es fa servir el de la configuració",
             {{"err", id_err}, {"agent_id", c.AgentID}});
    id = c.AgentID;
  } else if (id.empty()) {
    id = c.AgentID;
  } else if (id != c.AgentID) {
    log.Info("agent_id migrat al format estable",
             {{"anterior", c.AgentID},
              {"nou", id},
              {"font", "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"}});
  }
  a->agent_id_ = id.empty() ? a->hostname_ : id;
  std::string versio = fmt::format("v{} ({})", version::kVersion, version::kAlias);
  detlog::Write(
      detlog::kKindMachine, "host={} agent_id={} versio={}", a->hostname_, a->agent_id_, versio);
  yaralog::Line(
      yaralog::kKindMachine, "host={} agent_id={} versio={}", a->hostname_, a->agent_id_, versio);

  // Gateways and the sender.
  a->selector_ = gateway::NewSelector({.Service = c.GatewaySRV,
                                       .Fallback = gateway::EndpointsFromConfig(c.GatewayFallback),
                                       .Resolvers = c.DNSResolvers,
                                       .Logger = log},
                                      clock);
  a->sender_ = std::make_unique<sender::Sender>(
      c, a->agent_id_, a->selector_, log.With({{"component", "sender"}}), clock);
  if (!a->env_.scanner && c.YaraMode == "remote") {
    a->scan_clients_ = yarascan::SenderProvider(*a->sender_);
  }
  a->yara_ = a->env_.scanner
                 ? a->env_.scanner
                 : chooseScanner(c, log, a->scan_clients_.get(), a->agent_id_, a->env_.processes);

  // Collection and analysis.
  collector::Sources sources = a->env_.collector_sources(c, clock);
  if (c.SigmaOn()) {
    a->startSigma(sources);
  }
  a->collector_ = collector::Collector::New(log, c, std::move(sources), clock);
  a->detector_ = std::make_unique<ioa::Detector>(c.WorkHours, clock);
  a->proc_tree_ = std::make_unique<proctree::Tree>(kTreeLifetime, kTreeMaxEntries, clock);

  {
    base::MutexLock lock(a->mu_);
    a->stats_.AgentID = a->agent_id_;
    a->stats_.YaraActive = a->yara_->Available();
  }

  // USB devices that appear are reported through the agent's USB handler.
  a->usb_ = std::make_unique<usb::Monitor>(
      [ag = a.get()](const base::Context& ctx, model::Log r) { ag->onUSBEvent(ctx, std::move(r)); },
      log,
      usb::kPollInterval,
      usb::Facilities{*a->env_.usb_registry, clock});

  // Response actions, also the way detected files reach the quarantine.
  a->actions_ = std::make_unique<actions::Handler>(
      log,
      actions::Options{.QuarantineDir = config::QuarantineDir(),
                       .ProtectedPrefixes = actions::ProtectedPrefixes(config::InstallDir())},
      actions::Facilities{.FS = *a->env_.fs,
                          .Runner = *a->env_.runner,
                          .Processes = *a->env_.processes,
                          .Clock = clock,
                          .Detections = detlog::Global()});

  // Scan requests from collected records; matches come back through enqueue, critical ones on
  // files go to the quarantine. The shared verifier checks signatures for the trust evaluation
  // and for LSASS readers.
  std::shared_ptr<authenticode::Verifier> verifier = newVerifier(c, clock, log);
  scanqueue::Options sq = c.ScanQueueOptions();
  sq.VerifySignature = [verifier](const std::string& path, int64_t size, int64_t mtime) {
    authenticode::Result r = verifier->Verify(path, size, mtime);
    return scanqueue::SignatureVerdict{r.Signed, r.Subject, r.Detail};
  };
  // A detected file goes to the quarantine only while its path still leads to the file that was
  // read, when the scanner knows which one that was.
  QuarantineFileFunc quarantine = [h = a->actions_.get()](
                                      const base::Context& ctx,
                                      const std::string& path,
                                      const std::string& rule,
                                      const std::optional<platform::FileID>& scanned) {
    return scanned ? h->QuarantineScanned(ctx, path, rule, *scanned)
                   : h->Execute(ctx, "quarantine_file", path, "", rule);
  };
  a->scanq_ = scanqueue::Queue::New(
      a->yara_,
      [ag = a.get()](model::Log r) { ag->enqueue(std::move(r)); },
      [quarantine](const base::Context& ctx,
                   const std::string& path,
                   const std::string& rule,
                   const std::optional<platform::FileID>& scanned) -> base::Result<std::string> {
        actions::Result r = quarantine(ctx, path, rule, scanned);
        if (!r.ok()) {
          return base::Error(r.Message);
        }
        return r.Dest;
      },
      log,
      std::move(sq),
      *a->env_.fs,
      clock);

  // The periodic sweep of the temporary folder, with the same way to the quarantine.
  std::string tmp = a->env_.getenv("TMPDIR");
  a->sweeper_ = std::make_unique<Sweeper>(
      a->yara_,
      SweepOptions{.Interval = std::chrono::seconds(c.YaraScanIntervalS),
                   .Processes = c.YaraScanProcesses,
                   .TempDir = tmp.empty() ? "/tmp" : tmp},
      [ag = a.get()](model::Log r) { ag->enqueue(std::move(r)); },
      quarantine,
      log,
      clock);

  // LSASS readers are trusted when validly signed by a named signer, whoever that is.
  a->detector_->SetTrustedImageFunc([&log = a->log_, &fs = *a->env_.fs, verifier](
                                        const std::string& path) {
    if (path.empty() || path == "<unknown process>") {
      return false;
    }
    auto info = fs.Stat(path);
    if (!info.ok()) {
      log.Debug("confiança LSASS: no s'ha pogut examinar", {{"path", path}, {"err", info.error()}});
      return false;
    }
    const int64_t mtime =
        std::chrono::floor<std::chrono::seconds>(info->mtime.time_since_epoch()).count();
    authenticode::Result r = verifier->Verify(path, info->size, mtime);
    if (r.Signed && !r.Subject.empty()) {
      return true;
    }
    log.Info("confiança LSASS: origen NO fiable",
             {{"path", path}, {"signat", r.Signed}, {"signant", r.Subject}, {"detall", r.Detail}});
    return false;
  });

  // Statistics of the last day in memory, a longer view from the logs on disk, and every
  // detection-log entry counted in the statistics.
  a->stat_hist_ = std::make_unique<statshist::History>(kStatsBucket, kStatsBuckets, clock);
  a->log_hist_ =
      std::make_unique<loghistory::Reader>(config::LogDir() / ("CORVANE_" + prefix + ".log"),
                                           config::LogDir() / detlog::FileName(prefix),
                                           kLogHistoryTTL,
                                           clock);
  detlog::SetHook(DetectionCounter(*a->stat_hist_));

  // Containment: the process killer, the engine switched by autonomous_containment, and the
  // sink that turns its decisions into log and detection lines and a kill into an alert.
  a->killer_ = std::make_unique<containment::ProcessKiller>(*a->env_.processes);
  containment::Options copts{.Enabled = c.AutonomousContainment,
                             .Untouchable = containment::PlatformUntouchable(*a->env_.processes),
                             .UntouchablePIDs = {a->env_.processes->SelfPID()}};
  a->containment_ = std::make_unique<containment::Engine>(
      *a->killer_, std::move(copts), clock, [ag = a.get()](bool killed, const std::string& m) {
        ag->onContainmentEvent(killed, m);
      });

  if (Error err = config::EnsureLocalAPIKey(*a->env_.fs)) {
    log.Error("no s'ha pogut garantir la clau de l'API local", {{"err", err}});
  }

  // The panel, on the local API's address and the next port unless one is configured; with the
  // API on any free port, the panel takes any free port too.
  const int64_t panel_port = c.PanelPort != 0 ? c.PanelPort : c.APIPort != 0 ? c.APIPort + 1 : 0;
  a->panel_ = std::make_unique<api::PanelServer>(
      c.APIBind,
      static_cast<int>(panel_port),
      [ag = a.get()] { return ag->statusJSON(); },
      log.With({{"component", "panel"}}));
  a->resources_ = std::make_unique<ResourceMonitor>(*a->env_.processes, clock);

  // The local API, with the work it hands over to the agent and its components.
  auto server = api::Server::New(api::Options{
      .Log = log,
      .Actions = a->actions_.get(),
      .Yara = a->yara_,
      .YaraLog = &yaralog::Global(),
      .Clock = &clock,
      .Load = a->env_.machine_load.get(),
      .Hostname = a->hostname_,
      .Status = [ag = a.get()] { return ag->statusJSON(); },
      .VerifyKey = [s = a->sender_.get()](
                       const base::Context& ctx,
                       std::string_view key) { return s->VerifyAPIKey(ctx, key); },
      .Restart = [ag = a.get()] { ag->requestRestart(); },
      .Shutdown = [ag = a.get()] { ag->requestShutdown(); },
      .UpdateCheck =
          [ag = a.get()](const base::Context& ctx) {
            return ag->self_upd_ ? ag->self_upd_->Check(ctx)
                                 : Error("auto-actualització desactivada");
          },
      .Config = c,
      .FS = a->env_.fs,
      .ConfigFile = config::Path(),
      .KeyFiles = {config::LocalKeyPath(), config::LegacyLocalKeyPath()},
      .Certificate = {.Dir = config::CertsDir(),
                      .Hostname = a->hostname_,
                      .ReadGroup = std::string(config::kTrayGroup)},
      .Times = {},
  });
  if (!server.ok()) {
    return base::Errorf("API local: {}", server.error());
  }
  a->api_ = std::move(*server);
  a->api_->SetKillFunc([e = a->containment_.get()](
                           int32_t pid, const std::string& image, const std::string& reason) {
    containment::Outcome o = e->Contain(pid, image, "", reason, "manual");
    return api::KillOutcome{.Killed = o.Killed, .Detail = o.Message};
  });

  a->started_at_ = clock.Now();

  bool deploy_sysmon = c.SysmonDeploy;
  if (auto [applied, want] = config::ApplySysmonChoice(*a->env_.fs); applied) {
    log.Info("opció de Sysmon aplicada des de l'instal·lador", {{"activat", want}});
    deploy_sysmon = want;
  }
  if (deploy_sysmon) {
    a->sysmon_ = sysmondeploy::Deployer::New(
        {.URL = c.SysmonURL,
         .ConfigPath = config::InstallDir() / "deploy" / "sysmon-corvane.xml",
         .InstallDir = config::InstallDir(),
         .WindowsDir = sysmondeploy::WindowsDir(a->env_.getenv("SystemRoot")),
         .OnEvent = [](std::string_view kind,
                       std::string_view message) { detlog::Write(kind, message); },
         .ExtraCAFile = c.DownloadCAFile},
        log.With({{"component", "sysmon"}}),
        a->env_.service_manager,
        *a->env_.commands,
        clock);
  }

  a->netinfo_ = std::make_unique<netinfo::Collector>(
      netinfo::Collector::Options{
          .PublicIPURL =
              c.PublicIPURL.empty() ? std::string(config::kDefaultPublicIPURL) : c.PublicIPURL,
          .PublicIPEnabled = c.PublicIPOn(),
      },
      *a->env_.interfaces,
      clock);

  // The limit in bytes must fit: a size in megabytes beyond that means "no limit" in practice.
  const int64_t spool_max_bytes =
      std::min(c.SpoolMaxMB(), std::numeric_limits<int64_t>::max() >> 20) << 20;
  auto sp = spool::Spool::New(
      {.Dir = config::SpoolDir(), .MaxBytes = spool_max_bytes}, log, *a->env_.fs, clock);
  if (!sp.ok()) {
    log.Error("no s'ha pogut obrir la cua persistent", {{"err", sp.error()}});
  } else {
    a->spool_ = std::move(*sp);
  }
  a->restoreBookmarks();

  if (c.SelfUpdateOn()) {
    a->self_upd_ = selfupdate::Updater::New(
        {.URL = c.SelfUpdateURL,
         .Current = std::string(version::kVersion),
         .StateFile = config::ConfigDir() / "last_update_attempt",
         .IntervalHours = c.SelfUpdateIntervalHours,
         .JitterMinutes = c.SelfUpdateJitter(),
         .OnEvent = [](std::string_view kind,
                       std::string_view message) { detlog::Write(kind, message); },
         .ExtraCAFile = c.DownloadCAFile,
         .Runner = a->env_.commands},
        log.With({{"component", "selfupdate"}}),
        clock);
    // The installer ends the tray; a marker brings it back after the restart.
    a->self_upd_->SetBeforeInstall(
        [ag = a.get()](const std::string& version) { ag->beforeInstall(version); });
  }

  netinfo::Collector* net = a->netinfo_.get();
  a->sender_->SetHostInfo([net] {
    netinfo::HostFields h = net->HostFields();
    return sender::HostInfo{h.PrimaryIP, h.PublicIP, h.PrimaryMAC};
  });
  // Read when a batch is built, once construction is over.
  a->sender_->SetRulesInfo([ag = a.get()] {
    if (!ag->rules_upd_) {
      return sender::RulesInfo{};
    }
    rulesupdate::Meta m = ag->rules_upd_->Meta();
    return sender::RulesInfo{rulesupdate::ShortSource(m.Source), m.Version};
  });

  if (c.RulesUpdateOn() && a->yara_->Available()) {
    a->rules_upd_ =
        rulesupdate::Updater::New({.RulesDir = config::RulesDir(),
                                   .URL = c.RulesUpdateURL,
                                   .IntervalHours = c.RulesUpdateIntervalHours,
                                   .Reloader = [yara = a->yara_] { return yara->Reload(); },
                                   .ExtraCAFile = c.DownloadCAFile},
                                  log.With({{"component", "rulesupdate"}}),
                                  clock);
  }

  // What the status reads. Optional components add their part to status_.parts when built.
  StatusSources& st = a->status_;
  st.host_name = a->hostname_;
  st.core = [ag = a.get()] { return ag->coreStatus(); };
  st.scan_queue = [q = a->scanq_.get()] { return q->Stats(); };
  st.resources = a->resources_.get();
  st.network = [net] { return net->Get(); };
  st.stat_history = a->stat_hist_.get();
  st.log_history = a->log_hist_.get();
  st.fs = a->env_.fs;
  st.sysmon_download = config::InstallDir() / "update" / "Sysmon64.exe";
  if (a->spool_) {
    st.parts.spool = [sp = a->spool_.get()] { return sp->Stats(); };
  }
  st.parts.containment_enabled = [e = a->containment_.get()] { return e->Enabled(); };
  st.parts.quarantine = [h = a->actions_.get()]() -> base::Result<nlohmann::ordered_json> {
    auto listing = h->ListQuarantine();
    if (!listing.ok()) {
      return listing.error();
    }
    return actions::ToJSON(*listing);
  };
  if (a->rules_upd_) {
    st.parts.rules = [u = a->rules_upd_.get()] { return u->StatusInfo(); };
  }
  if (a->sigma_) {
    st.parts.sigma = [ag = a.get()] { return ag->sigmaStatus(); };
  }
  if (a->self_upd_) {
    st.parts.update = [u = a->self_upd_.get()] { return u->State(); };
  }
  st.parts.sysmon_deploys = a->sysmon_ != nullptr;
  st.parts.sysmon = [ag = a.get()] {
    sysmondeploy::Status s = ag->sysmonStatus();
    return SysmonDetection{s.Installed, s.Service, s.Managed, s.Note};
  };

  // The file watcher hands settled files to the scan queue; it needs a scanner that scans.
  if (c.FSWatchOn() && a->yara_->Available()) {
    a->fswatch_ = fswatch::Watcher::New(
        c.FSWatchDirs,
        scanqueue::WatchedExtensions(),
        [q = a->scanq_.get()](const fswatch::Event& e) {
          q->Submit({e.Path, 0, "fswatch:" + e.Dir, ""});
        },
        log,
        fswatch::Facilities{*a->env_.dir_watcher, *a->env_.fs, clock, a->env_.getenv});
    st.parts.fswatch = [w = a->fswatch_.get()] { return w->Stats(); };
  }
  return a;
}

void Agent::beforeInstall(const std::string& version) {
  if (!TrayRunning(*env_.processes)) {
    return;
  }
  if (Error err = winsession::SetMarker(config::InstallDir(), version)) {
    log_.Warn("no s'ha pogut deixar la marca de la safata", {{"err", err}});
    return;
  }
  log_.Info("la safata estava en marxa: es tornarà a arrencar després d'actualitzar");
}

void Agent::restartTray() {
  const std::filesystem::path install = config::InstallDir();
  std::string reason;
  if (std::optional<std::string> marker = winsession::TakeMarker(install)) {
    // The version file is left as it was: the next start compares against it again.
    reason = "marca deixada abans d'actualitzar a " + *marker;
  } else if (winsession::VersionChange vc =
                 winsession::CheckVersionChange(install, version::kVersion);
             vc.changed && !TrayRunning(*env_.processes)) {
    reason = "canvi de versió detectat (" + vc.previous + " -> " + std::string(version::kVersion) +
             ") i la safata no corre";
  }
  if (reason.empty()) {
    return;
  }
  if (Error err = winsession::Start(*env_.sessions, (install / kTrayProgram).string())) {
    log_.Warn("no s'ha pogut tornar a arrencar la safata a la sessió de l'usuari",
              {{"err", err}, {"motiu", reason}, {"nota", "tornarà al proper inici de sessió"}});
    return;
  }
  log_.Info("safata tornada a arrencar a la sessió de l'usuari", {{"motiu", reason}});
}

sysmondeploy::Status Agent::sysmonStatus() {
  if (sysmon_) {
    return sysmon_->Detect();
  }
  std::call_once(sysmon_probe_once_, [this] {
    sysmon_probe_ = sysmondeploy::Deployer::New({.InstallDir = config::InstallDir()},
                                                log_,
                                                env_.service_manager,
                                                *env_.commands,
                                                *env_.clock);
  });
  return sysmon_probe_->Detect();
}

Error Agent::Run(const base::Context& ctx) {
  std::string version_text = version::Text();
  log_.Info("Corvane arrencant",
            {{"versio", version_text},
             {"alies", version::kAlias},
             {"agent_id", agent_id_},
             {"host", hostname_},
             {"os", "Windows"}});

  {
    auto [hctx, cancel] = base::WithTimeout(ctx, kStartHealthTimeout);
    std::optional<gateway::Endpoint> current;
    if (sender_->HealthCheck(hctx) && (current = sender_->Current())) {
      setGateway(current->Address());
      log_.Info("gateway accessible", {{"endpoint", current->Address()}});
    } else {
      log_.Warn("gateway no accessible a l'arrencada, es reintentarà");
    }
  }

  if (auto* prober = dynamic_cast<yarascan::Prober*>(yara_.get())) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
    if (Error err = prober->Probe(pctx)) {
      log_.Warn("escaneig YARA remot no disponible", {{"err", err}});
    } else {
      log_.Info("Gateway confirma el servei YaraScanning (Opció B activa)");
    }
  }
  bool yara_active = yara_->Available();
  if (!yara_active) {
    model::Log degraded = model::New(
        env_.clock->Now(),
        "agent",
        "yara_disabled",
        "security",
        "high",
        "Motor YARA desactivat en aquest endpoint: l'agent no escaneja fitxers ni memòria amb "
        "regles");
    degraded.IOA = "detection_capability_degraded";
    degraded.IOASeverity = "high";
    enqueue(std::move(degraded));
  }

  // The first public-address lookup, so the start record shows it; later ones run on the
  // refresh task.
  netinfo_->RefreshPublic(ctx);
  model::Log start = model::New(env_.clock->Now(),
                                "agent",
                                "agent_version",
                                "system",
                                "info",
                                "Corvane " + version_text + " arrencat");
  start.RawData = std::make_shared<model::RawData>(model::RawData({
      {"version", std::string(version::kVersion)},
      {"build_time", std::string(version::BuildTime())},
      {"commit", std::string(version::Commit())},
      {"yara_active", yara_active},
      {"fswatch", fswatch_ != nullptr},
      {"os", "Windows"},
      {"network", netinfo_->Get()},
  }));
  enqueue(std::move(start));

  restartTray();

  if (sysmon_) {
    // Not waited for: a download of several minutes must not hold up the start.
    auto [sctx, cancel] = base::WithCancel(ctx);
    sysmon_cancel_ = std::move(cancel);
    sysmon_task_ = std::jthread([this, sctx = sctx] {
      base::SetThreadName("sysmon");
      if (Error err = sysmon_->EnsureInstalled(sctx)) {
        log_.Warn("desplegament de Sysmon fallit", {{"err", err}});
      }
    });
  }

  checkPreviousShutdown();

  Error err;
  {
    base::TaskGroup group(ctx);
    group.Go("heartbeat", [this](const base::Context& g) { return heartbeatLoop(g); });
    group.Go("tauler", [this](const base::Context& g) { return panel_->Run(g); });
    group.Go("mostres de recursos",
             [this](const base::Context& g) { return runResourceSnapshots(g); });
    // The only task whose failure (its port taken, say) ends the group, and the program.
    group.Go("API local", [this](const base::Context& g) { return api_->Run(g); });
    group.Go("monitor USB", [this](const base::Context& g) { return usb_->Run(g); });
    group.Go("cua d'escaneig", [this](const base::Context& g) { return scanq_->Run(g); });
    group.Go("escombrada YARA", [this](const base::Context& g) { return sweeper_->Run(g); });
    if (fswatch_) {
      group.Go("vigilància de fitxers",
               [this](const base::Context& g) { return fswatch_->Run(g); });
    }
    group.Go("adreça pública", [this](const base::Context& g) { return netinfo_->Run(g); });
    if (rules_upd_) {
      group.Go("regles externes", [this](const base::Context& g) { return rules_upd_->Run(g); });
    }
    if (sigma_upd_) {
      group.Go("regles Sigma externes",
               [this](const base::Context& g) { return sigma_upd_->Run(g); });
    }
    if (self_upd_) {
      group.Go("auto-actualització", [this](const base::Context& g) { return self_upd_->Run(g); });
    }
    group.Go("bucle principal", [this](const base::Context& g) { return mainLoop(g); });
    err = group.Wait();
  }
  savePending();

  if (Error cerr = sender_->Close()) {
    log_.Warn("no s'ha pogut tancar la connexió amb el Gateway", {{"err", cerr}});
  }
  (void)yara_->Close();
  log_.Info("Corvane aturat");
  if (ctx.Done()) {
    return Error();
  }
  return err;
}

namespace {

// The latest of `tick` + k × `interval` (k ≥ 0) that is not after `t`; `tick` itself when `t` is
// before it.
base::Time latestTickBy(base::Time tick, base::Time t, base::Duration interval) {
  if (t < tick) {
    return tick;
  }
  return tick + (t - tick) / interval * interval;
}

}  // namespace

// One cycle per tick of a fixed period, the first one period after the start. Ticks that fall
// due while a cycle runs collapse into one, which runs as soon as it ends; ticks that fell due
// before a cycle started (the machine was suspended, the loop stalled) are spent by that cycle.
// Cycles never pile up.
Error Agent::mainLoop(const base::Context& ctx) {
  // A loaded configuration always has a positive period; one built by hand might not.
  const base::Duration interval =
      std::max<base::Duration>(cfg_.SendInterval(), std::chrono::seconds(1));
  base::Time next = env_.clock->Now() + interval;
  for (;;) {
    base::Time now = env_.clock->Now();
    if (next - now > interval) {
      next = now + interval;  // the wall clock was set back: keep the period, not the instant
    }
    base::Duration wait = next - now;
    if (wait > base::Duration::zero() ? !env_.clock->Sleep(ctx, wait) : ctx.Done()) {
      return Error();
    }
    const base::Time started = env_.clock->Now();
    cycle(ctx);
    next = latestTickBy(next, started, interval) + interval;
    next = latestTickBy(next, env_.clock->Now(), interval);
  }
}

void Agent::cycle(const base::Context& ctx) {
  // A failure that aborts one cycle is logged and the next cycle runs normally; what this one
  // had taken is lost.
  try {
    runCycle(ctx);
  } catch (const std::exception& e) {
    log_.Error("pànic recuperat al cicle principal", {{"panic", e.what()}});
  } catch (...) {
    log_.Error("pànic recuperat al cicle principal", {{"panic", "desconegut"}});
  }
}

void Agent::runCycle(const base::Context& ctx) {
  sampleStats(ctx);
  std::vector<model::Log> collected =
      collector_->Collect(ctx, static_cast<int>(cfg_.EventsPerCycle));
  for (model::Log& record : collected) {
    enrich(record);
  }

  std::vector<model::Log> batch;
  {
    base::MutexLock lock(mu_);
    for (const model::Log& record : collected) {
      alerts_.recordAlert(record);
    }
    batch = std::move(collected);
    batch.insert(batch.end(),
                 std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
    pending_.clear();
  }

  if (batch.empty()) {
    // Nothing to deliver, but the bookmarks may have moved (events that gave no record).
    if (collector_->BookmarksMoved()) {
      collector_->CommitBookmarks();
      writeBookmarks();
    }
    bool unused = false;
    drainSpool(ctx, {}, unused);
    return;
  }

  // Written ahead: the batch and the bookmarks that produced it become durable together, before
  // the first attempt to send, and every attempt of a file then carries that file's batch id.
  bool failed = false;
  size_t sent = 0;
  std::vector<std::string> own;
  size_t saved = 0;
  if (spool_) {
    base::Error err = spool_->Save(batch,
                                   {.State = [this](size_t end) -> std::optional<nlohmann::json> {
                                      return collector_->BookmarksAfter(end);
                                    },
                                    .Written = &own,
                                    .SavedRecords = &saved});
    if (err) {
      log_.Error("no s'han pogut desar els pendents a disc", {{"err", err}});
    }
  }
  if (saved > 0) {
    collector_->CommitBookmarks(saved);
    writeBookmarks();
    bool all_own = false;
    sent = drainSpool(ctx, own, all_own);
    if (!all_own) {
      failed = true;
      log_.Warn("pendents desats a la cua persistent", {{"logs", saved - sent}});
    }
  } else {
    bool unused = false;
    drainSpool(ctx, {}, unused);
  }
  if (saved < batch.size()) {
    // No spool, or it took only part of the batch: the rest goes straight out. Collected events
    // that could not be sent are read again next cycle; records queued by others are lost.
    std::vector<model::Log> rest(batch.begin() + static_cast<long>(saved), batch.end());
    bool rest_failed = false;
    size_t rest_sent = sendInChunks(ctx, rest, rest_failed);
    sent += rest_sent;
    failed = failed || rest_failed;
    collector_->CommitBookmarks(saved + rest_sent);
    writeBookmarks();
  }
  if (failed) {
    log_.Warn("enviament parcial: s'atura el lot",
              {{"enviats", sent}, {"pendents_al_lot", batch.size() - sent}});
  }
  if (batch.size() > kChunkSize) {
    log_.Info("lot partit en trossos",
              {{"total", batch.size()}, {"mida_tros", kChunkSize}, {"enviats", sent}});
  }
  {
    base::MutexLock lock(mu_);
    stats_.LogsSent += static_cast<int64_t>(sent);
    stats_.LastBatch = base::FormatLocal(env_.clock->Now(), "%H:%M:%S");
    if (failed) {
      stats_.BatchesErr++;
    } else {
      stats_.BatchesOK++;
    }
  }
  if (auto ep = sender_->Current()) {
    setGateway(ep->Address());
  }
}

// Ancestry, indicators and identity for one collected record, which is then offered to the scan
// queue.
void Agent::enrich(model::Log& record) {
  if (model::RawText(record, model::raw::kEventID) == "1") {
    proc_tree_->Observe(model::RawText(record, model::raw::kProcessGuid),
                        model::RawText(record, model::raw::kParentProcessGuid),
                        model::RawText(record, model::raw::kImage));
  }
  if (std::string guid(model::RawText(record, model::raw::kProcessGuid)); !guid.empty()) {
    std::vector<proctree::Ancestor> chain = proc_tree_->Chain(guid, kAncestryDepth);
    if (!chain.empty()) {
      nlohmann::json images = nlohmann::json::array();
      for (const proctree::Ancestor& a : chain) {
        images.push_back(a.Image);
      }
      record.RawData->SetJSON(model::raw::kAncestry, std::move(images));
    }
  }
  detector_->Analyze(record);
  evaluateAutonomousContainment(record);
  stamp(record);
  scanq_->FromLog(record);
}

size_t Agent::sendInChunks(const base::Context& ctx,
                           const std::vector<model::Log>& batch,
                           bool& failed) {
  size_t sent = 0;
  failed = false;
  for (size_t start = 0; start < batch.size(); start += kChunkSize) {
    size_t n = std::min(kChunkSize, batch.size() - start);
    if (sender_->SendBatch(ctx, std::span<const model::Log>(batch.data() + start, n))) {
      sent += n;
      continue;
    }
    failed = true;
    break;
  }
  return sent;
}

// Records queued since the last cycle (the start record of a short run, scan matches) would be
// lost at every stop; the spool carries them to the next start.
void Agent::savePending() {
  std::vector<model::Log> rest;
  {
    base::MutexLock lock(mu_);
    rest.swap(pending_);
  }
  if (rest.empty() || !spool_) {
    return;
  }
  if (Error err = spool_->Save(rest)) {
    log_.Error("no s'han pogut desar els pendents a disc", {{"err", err}});
  } else {
    log_.Warn("pendents desats a la cua persistent", {{"logs", rest.size()}});
  }
}

size_t Agent::drainSpool(const base::Context& ctx,
                         const std::vector<std::string>& own,
                         bool& all_own) {
  all_own = own.empty();
  if (!spool_) {
    return 0;
  }
  std::vector<spool::Batch> batches =
      spool_->Load(kSpoolBatchesPerCycle + static_cast<int>(own.size()));
  auto isOwn = [&own](const spool::Batch& b) {
    return std::find(own.begin(), own.end(), b.File) != own.end();
  };
  size_t waiting = 0;
  for (const spool::Batch& b : batches) {
    waiting += isOwn(b) ? 0 : 1;
  }
  if (waiting > 0) {
    log_.Info("recuperant logs de la cua persistent", {{"tandes", waiting}});
  }
  size_t own_sent = 0;
  size_t own_done = 0;
  for (const spool::Batch& b : batches) {
    const bool mine = isOwn(b);
    if (!sender_->SendBatch(ctx, b.Logs, b.BatchID)) {
      if (!mine) {
        log_.Warn("la recuperació s'atura: el Gateway segueix inaccessible",
                  {{"pendents_al_disc", waiting}});
      }
      break;
    }
    spool_->Done(b.File);
    {
      base::MutexLock lock(mu_);
      if (!mine) {
        stats_.LogsSent += static_cast<int64_t>(b.Logs.size());
      }
    }
    if (mine) {
      own_sent += b.Logs.size();
      own_done++;
    } else {
      log_.Info("tanda recuperada i enviada", {{"logs", b.Logs.size()}});
    }
  }
  all_own = own_done == own.size();
  return own_sent;
}

void Agent::restoreBookmarks() {
  std::optional<collector::Bookmarks> best;
  const std::filesystem::path path = config::StateDir() / std::string(kBookmarksFile);
  auto text = platform::ReadWholeFile(*env_.fs, path, kMaxBookmarksBytes);
  if (text.ok() || !text.error().Is(base::Code::kNotFound)) {
    auto parsed = text.ok() ? base::json::Parse(*text) : base::Result<nlohmann::json>(text.error());
    auto b = parsed.ok() ? collector::Bookmarks::FromJSON(*parsed)
                         : base::Result<collector::Bookmarks>(parsed.error());
    if (b.ok()) {
      best = std::move(*b);
    } else {
      log_.Warn("marcadors de lectura il·legibles; es llegeix des de la finestra de temps",
                {{"file", path.string()}, {"err", b.error()}});
    }
  }
  // A spool file written just before a crash can carry newer bookmarks than the file.
  if (spool_) {
    if (auto state = spool_->LatestState()) {
      if (auto b = collector::Bookmarks::FromJSON(*state);
          b.ok() && (!best || b->Seq > best->Seq)) {
        best = std::move(*b);
      }
    }
  }
  if (best) {
    collector_->RestoreBookmarks(std::move(*best));
    writeBookmarks();
  }
}

void Agent::writeBookmarks() {
  const std::filesystem::path dir = config::StateDir();
  const std::filesystem::path path = dir / std::string(kBookmarksFile);
  std::string text = base::json::Dump(collector_->CommittedBookmarks().ToJSON());
  Error err = env_.fs->MkdirAll(dir, 0700);
  if (!err) {
    err = platform::WriteFileAtomic(*env_.fs, path, text, 0600);
  }
  if (err) {
    log_.Error("no s'han pogut desar els marcadors de lectura", {{"err", err}});
  }
}

// A critical read of LSASS memory by an untrusted image: the engine decides whether the reader
// dies; the outcome is known through its event sink only.
void Agent::evaluateAutonomousContainment(const model::Log& record) {
  if (!containment_ || !containment_->Enabled()) {
    return;
  }
  // Only the built-in LSASS analysis kills: a Sigma rule (perhaps downloaded) never decides it.
  bool critical = std::any_of(record.IOAs.begin(), record.IOAs.end(), [](const model::IOA& i) {
    return i.Type == "credential_access" && i.Severity == model::kSeverityCritical &&
           !i.Pattern.starts_with("sigma:");
  });
  if (!critical || !record.RawData) {
    return;
  }
  const std::string pid_raw(model::RawText(record, model::raw::kSourceProcessID));
  const std::string image(model::RawText(record, model::raw::kSourceImage));
  const std::string guid(model::RawText(record, model::raw::kSourceProcessGuid));
  std::string_view digits = base::TrimSpace(pid_raw);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      image.empty()) {
    log_.Warn("contenció autònoma: detecció crítica de LSASS sense PID/imatge vàlids; no s'actua",
              {{"pid_raw", pid_raw}, {"image", image}});
    return;
  }
  (void)containment_->Contain(
      pid,
      image,
      guid,
      "accés de lectura a la memòria de LSASS des d'un origen no fiable (T1003.001)",
      "credential_access_autonomous");
}

// Every decision is logged and written to the detection log; a kill is also an alert for the
// status and the tray, but no record for the gateway.
void Agent::onContainmentEvent(bool killed, const std::string& message) {
  log_.Warn("contenció", {{"detall", message}});
  detlog::Write(detlog::kKindContainment, message);
  if (!killed) {
    return;
  }
  model::Log record = model::New(
      env_.clock->Now(), "containment", "process_contained", "security", "critical", message);
  record.IOA = "process_contained";
  base::MutexLock lock(mu_);
  alerts_.recordAlert(record);
}

// Sigma rules.

namespace {

constexpr size_t kSigmaRefusalsLogged = 20;
constexpr size_t kSigmaRefusalsShown = 100;

std::filesystem::path sigmaLocalDir() { return config::RulesDir() / "sigma"; }
std::filesystem::path sigmaExternalDir() { return config::RulesDir() / rulesupdate::kSigmaFolder; }

}  // namespace

void Agent::startSigma(collector::Sources& sources) {
  sigma_ = std::make_unique<sigma::Engine>(*env_.clock);
  (void)reloadSigma(false);
  sources.OnEvent = [this](std::string_view xml, std::string_view channel, model::Log& record) {
    tagSigma(xml, channel, record);
  };
  if (!cfg_.SigmaUpdateEnabled) {
    return;
  }
  if (cfg_.SigmaUpdateURL.empty()) {
    log_.Warn("sigma_update_enabled sense sigma_update_url: el joc Sigma extern no s'actualitza");
    return;
  }
  sigma_upd_ =
      rulesupdate::Updater::New({.RulesDir = config::RulesDir(),
                                 .URL = cfg_.SigmaUpdateURL,
                                 .IntervalHours = cfg_.SigmaUpdateIntervalHours,
                                 .Reloader = [this] { return reloadSigma(true); },
                                 .Kind = rulesupdate::SigmaCollection(),
                                 .ExtraCAFile = cfg_.DownloadCAFile},
                                log_.With({{"component", "rulesupdate"}, {"regles", "sigma"}}),
                                *env_.clock);
}

// Rules see the whole event, not the record: the XML is read again into the engine's fields.
void Agent::tagSigma(std::string_view xml, std::string_view channel, model::Log& record) {
  auto ev = sigma::EventFromXML(xml, channel);
  if (!ev.ok()) {
    log_.Debug("esdeveniment no avaluat amb Sigma", {{"channel", channel}, {"err", ev.error()}});
    return;
  }
  sigma::Tag(record, sigma_->Evaluate(*ev));
}

// Documents that cannot run are refused one by one and the rest load. An external collection in
// which nothing at all can run is a bad download: the updater then puts the previous one back.
Error Agent::reloadSigma(bool check_external) {
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::path& dir : {sigmaLocalDir(), sigmaExternalDir()}) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
      paths.push_back(dir);
    }
  }
  if (check_external && !paths.empty() && paths.back() == sigmaExternalDir()) {
    sigma::RuleSetStats ext = sigma::StatsOf(*sigma::Load(std::span(&paths.back(), 1)));
    if (ext.Rules + ext.Correlations + ext.Filters == 0 && ext.Refused > 0) {
      return base::Errorf("cap regla Sigma utilitzable al joc extern ({} refusades)", ext.Refused);
    }
  }
  sigma::RuleSetStats st = sigma_->Reload(paths);
  log_.Info("regles Sigma carregades",
            {{"regles", st.Rules},
             {"correlacions", st.Correlations},
             {"filtres", st.Filters},
             {"refusades", st.Refused},
             {"inertes", st.Inert}});
  const std::vector<sigma::Refusal>& refused = sigma::RefusalsOf(*sigma_->Rules());
  for (size_t i = 0; i < refused.size() && i < kSigmaRefusalsLogged; i++) {
    log_.Warn(
        "regla Sigma refusada",
        {{"fitxer", refused[i].Origin}, {"regla", refused[i].Rule}, {"motiu", refused[i].Reason}});
  }
  if (refused.size() > kSigmaRefusalsLogged) {
    log_.Warn("més regles Sigma refusades, llistades a l'estat",
              {{"no_llistades", refused.size() - kSigmaRefusalsLogged}});
  }
  return Error();
}

nlohmann::json Agent::sigmaStatus() const {
  sigma::Status s = sigma_->status();
  nlohmann::json refusals = nlohmann::json::array();
  std::shared_ptr<const sigma::RuleSet> rules = sigma_->Rules();
  if (rules) {
    for (const sigma::Refusal& r : sigma::RefusalsOf(*rules)) {
      if (refusals.size() == kSigmaRefusalsShown) {
        break;
      }
      refusals.push_back({{"origin", r.Origin}, {"rule", r.Rule}, {"reason", r.Reason}});
    }
  }
  nlohmann::json j{{"rules", s.Rules.Rules},
                   {"correlations", s.Rules.Correlations},
                   {"filters", s.Rules.Filters},
                   {"refused", s.Rules.Refused},
                   {"inert", s.Rules.Inert},
                   {"evaluated", s.Evaluated},
                   {"matches", s.Matches},
                   {"correlation_groups_dropped", s.CorrelationGroupsDropped},
                   {"refusals", std::move(refusals)}};
  if (sigma_upd_) {
    j["external"] = sigma_upd_->StatusInfo();
  }
  return j;
}

void Agent::stamp(model::Log& log) const {
  // Every record passes here: whatever its producer, its texts stay within their cuts.
  model::LimitFields(log);
  if (log.AgentID.empty()) {
    log.AgentID = agent_id_;
  }
  if (log.HostName.empty()) {
    log.HostName = hostname_;
  }
  if (log.OS.empty()) {
    log.OS = "Windows";
  }
  if (base::IsZero(log.Timestamp)) {
    log.Timestamp = env_.clock->Now();
  }
}

void Agent::enqueue(model::Log log) {
  stamp(log);
  base::MutexLock lock(mu_);
  alerts_.recordAlert(log);
  pending_.push_back(std::move(log));
}

void Agent::onUSBEvent(const base::Context& run_ctx, model::Log log) {
  stamp(log);
  {
    base::MutexLock lock(mu_);
    alerts_.recordAlert(log);
  }
  if (log.Severity == model::kSeverityCritical) {
    auto [ctx, cancel] = base::WithTimeout(run_ctx, cfg_.GRPCTimeout());
    if (sender_->SendBatch(ctx, std::span<const model::Log>(&log, 1))) {
      return;
    }
  }
  base::MutexLock lock(mu_);
  pending_.push_back(std::move(log));
}

void Agent::setGateway(std::string address) {
  base::MutexLock lock(mu_);
  stats_.Gateway = std::move(address);
}

Stats Agent::stats() const {
  Stats s;
  {
    base::MutexLock lock(mu_);
    s = stats_;
  }
  s.Backlog = collector_->Backlog();
  return s;
}

size_t Agent::pendingCount() const {
  base::MutexLock lock(mu_);
  return pending_.size();
}

std::vector<Alert> Agent::alerts() const {
  base::MutexLock lock(mu_);
  return alerts_.Alerts();
}

// Status, statistics and resources.

CoreStatus Agent::coreStatus() const {
  CoreStatus core;
  {
    base::MutexLock lock(mu_);
    core = CoreStatus{.stats = stats_, .pending = pending_.size(), .alerts = alerts_.Alerts()};
  }
  // The collector's own lock, never inside the agent's.
  core.stats.Backlog = collector_->Backlog();
  return core;
}

std::string Agent::statusJSON() const { return StatusJSON(status_); }

nlohmann::ordered_json Agent::statusMap() const { return BuildStatus(status_); }

// One statistics sample at the start of every cycle: the agent's resource use, and what the scan
// queue did since the previous sample. A counter that went back (not expected while running)
// records nothing for this sample.
void Agent::sampleStats(const base::Context& ctx) {
  if (!stat_hist_) {
    return;
  }
  ResourceUsage u = resources_->Usage(ctx);
  stat_hist_->RecordResource(u.CPUPercent, u.MemoryMB);
  scanqueue::Stats q = scanq_->Stats();
  int64_t scanned = 0;
  int64_t matched = 0;
  int64_t dropped = 0;
  {
    base::MutexLock lock(mu_);
    scanned = static_cast<int64_t>(q.Scanned) - static_cast<int64_t>(last_scan_.scanned);
    matched = static_cast<int64_t>(q.Matched) - static_cast<int64_t>(last_scan_.matched);
    dropped = static_cast<int64_t>(q.Dropped) - static_cast<int64_t>(last_scan_.dropped);
    last_scan_ = {q.Scanned, q.Matched, q.Dropped};
  }
  if (scanned >= 0 && matched >= 0 && dropped >= 0) {
    stat_hist_->RecordScan(scanned, matched, dropped);
  }
}

// The periodic resource line of the main log, which the log history reads back.
Error Agent::runResourceSnapshots(const base::Context& ctx) {
  while (env_.clock->Sleep(ctx, kResourceSnapshotPeriod)) {
    LogResourceSample(log_, resources_->Usage(ctx), status_.parts);
  }
  return Error();
}

// Heartbeat, downtime and stop requests.

void Agent::writeHeartbeat() {
  auto secs = std::chrono::floor<std::chrono::seconds>(env_.clock->Now()).time_since_epoch();
  (void)platform::WriteFileAtomic(*env_.fs, heartbeatPath(), std::to_string(secs.count()), 0600);
}

Error Agent::heartbeatLoop(const base::Context& ctx) {
  while (env_.clock->Sleep(ctx, kHeartbeatPeriod)) {
    writeHeartbeat();
  }
  return Error();
}

void Agent::checkPreviousShutdown() {
  std::optional<base::Time> last;
  base::Duration gap{0};
  base::Time now = env_.clock->Now();
  if (auto text = platform::ReadWholeFile(*env_.fs, heartbeatPath(), kMaxHeartbeatBytes);
      text.ok()) {
    std::string_view t = base::TrimSpace(*text);
    int64_t secs = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    if (ec == std::errc() && ptr == t.data() + t.size() && secs > 0 &&
        secs <
            std::chrono::duration_cast<std::chrono::seconds>(base::Time::max().time_since_epoch())
                .count()) {
      last = base::Time(std::chrono::seconds(secs));
      gap = now - *last;
    }
  }
  writeHeartbeat();
  if (!last || gap < kGapThreshold) {
    return;  // no heartbeat, or a recent (or future) one
  }

  auto cut = std::chrono::floor<std::chrono::minutes>(gap);
  std::string duration = base::FormatDuration(cut);
  std::string message = fmt::format(
      "Corvane ha estat aturat {} sense registrar-ho (última activitat: {}). Pot ser un apagat de "
      "la màquina, o que el servei hagi estat aturat o mort.",
      duration,
      base::FormatLocal(*last, "%Y-%m-%d %H:%M:%S"));
  model::Log record = model::New(now, "agent", "agent_gap", "security", "high", message);
  record.IOA = "agent_gap";
  record.IOASeverity = "high";
  record.RawData = std::make_shared<model::RawData>(model::RawData({
      {"gap_seconds", std::chrono::duration_cast<std::chrono::seconds>(gap).count()},
      {"last_heartbeat", base::FormatRFC3339Nano(*last)},
      {"version", std::string(version::kVersion)},
  }));
  stamp(record);
  detlog::Write(detlog::kKindGap, message);
  log_.Warn("buit d'activitat detectat", {{"durada", cut}, {"ultima_activitat", *last}});
  enqueue(std::move(record));
}

void Agent::reportShutdown(const std::string& reason) {
  // The account the agent runs under, as the process list names it.
  auto named = env_.processes->UserName(env_.processes->SelfPID());
  std::string user = named.ok() && !named->empty() ? *named : "desconegut";
  std::string message =
      fmt::format("Corvane s'atura: {} (usuari {}, versió {})", reason, user, version::kVersion);
  model::Log record =
      model::New(env_.clock->Now(), "agent", "agent_shutdown", "security", "high", message);
  record.IOA = "agent_shutdown";
  record.IOASeverity = "high";
  record.UserName = user;
  record.RawData = std::make_shared<model::RawData>(model::RawData({
      {"reason", reason},
      {"user", user},
      {"version", std::string(version::kVersion)},
      {"pid", static_cast<int64_t>(env_.processes->SelfPID())},
      {"uptime_seconds",
       std::chrono::duration_cast<std::chrono::seconds>(env_.clock->Now() - started_at_).count()},
  }));
  stamp(record);
  detlog::Write(detlog::kKindShutdown, message);
  log_.Warn("APAGADA", {{"motiu", reason}, {"usuari", user}});

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownSendTimeout);
  if (sender_->SendBatch(ctx, std::span<const model::Log>(&record, 1))) {
    return;
  }
  if (spool_ && spool_->Save(std::span<const model::Log>(&record, 1)).ok()) {
    log_.Warn("l'esdeveniment d'apagada no s'ha pogut enviar; desat al spool");
  }
}

void Agent::requestShutdown() {
  log_.Warn("aturada completa de Corvane demanada per l'usuari");
  reportShutdown("aturada demanada des de la safata o l'API local");
  Error err = winsvc::Control(env_.service_manager, "stop");
  if (err.ok()) {
    return;  // the service stop ends the agent
  }
  log_.Warn("no s'ha pogut aturar via el SCM; sortint amb codi 0", {{"err", err}});
  std::this_thread::sleep_for(kExitDelay);
  env_.exit(0);
}

void Agent::requestRestart() {
  log_.Info("l'agent es reinicia per aplicar la configuració nova");
  std::this_thread::sleep_for(kExitDelay);
  env_.exit(1);
}

}  // namespace corvane::agent
