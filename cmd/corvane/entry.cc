#include "cmd/corvane/entry.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/config/identity.h"
#include "internal/platform/group.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/version/version.h"
#include "internal/winsvc/winsvc.h"

namespace corvane::entry {

namespace {

constexpr int64_t kMainLogMaxBytes = 50LL * 1024 * 1024;
constexpr int kMainLogBackups = 5;
constexpr auto kMainLogMaxAge = std::chrono::hours(24 * 30);

// The steps of a run, so the foreground can say which one failed.
enum class Step { kBuild, kRun };

// Builds the agent and runs it until `ctx` ends. Returns the first error unchanged, with the step
// it came from.
base::Error runAgent(const base::Context& ctx,
                     const base::Logger& log,
                     const std::string& prefix,
                     config::Config cfg,
                     const agent::Environment& env,
                     Step* failed = nullptr) {
  auto fail = [&](Step step, base::Error err) {
    if (failed != nullptr) {
      *failed = step;
    }
    return err;
  };
  auto built = agent::Agent::New(log, prefix, std::move(cfg), env);
  if (!built.ok()) {
    return fail(Step::kBuild, built.error());
  }
  if (base::Error run_err = (*built)->Run(ctx)) {
    return fail(Step::kRun, run_err);
  }
  return base::Error();
}

// The configuration, loaded before anything starts. A failure is logged once and ends the
// program with kExitConfigError, which the service manager does not answer with a restart: the
// next start would fail the same way.
std::optional<config::Config> loadConfig(const base::Logger& log) {
  auto [cfg, err] = config::Load();
  if (err) {
    log.Error("no s'ha pogut carregar la configuració", {{"err", err}});
    return std::nullopt;
  }
  return std::move(cfg);
}

// Under the service manager: the main log on file only, the agent run by the service handler.
int runService(std::ostream& err, const agent::Environment& env) {
  platform::BlockTerminationSignals();
  std::string prefix = LogPrefix(env);
  MainLog main_log = OpenMainLog(prefix, /*mirror_stderr=*/false, *env.clock);
  const base::Logger& log = main_log.logger;
  std::optional<config::Config> cfg = loadConfig(log);
  if (!cfg) {
    // The journal keeps standard error: say there why the service stopped.
    err << "corvane: no s'ha pogut carregar la configuració (vegeu el log principal a "
        << config::LogDir().string() << ")\n";
    return winsvc::kExitConfigError;
  }
  winsvc::Handler handler(
      [&log, &prefix, &cfg, &env](const base::Context& ctx) {
        return runAgent(ctx, log, prefix, std::move(*cfg), env);
      },
      log);
  auto code = platform::RunAsService(winsvc::kServiceName, handler);
  if (!code.ok()) {
    log.Error("el servei ha fallat", {{"err", code.error()}});
    return 1;
  }
  if (handler.abandoned()) {
    // The run did not stop in time: end now without waiting for its thread.
    std::_Exit(*code);
  }
  return *code;
}

// A fresh installation gets the rules shipped beside the program, so it can scan out of the box.
// An operator's rules are never touched: nothing is copied once the folder holds a rule file.
base::Error seedDefaultRules(const std::filesystem::path& program) {
  std::filesystem::path shipped = program.parent_path() / "rules";
  std::filesystem::path rules = config::RulesDir();
  std::error_code ec;
  if (!std::filesystem::is_directory(shipped, ec)) {
    return base::Error();
  }
  for (const auto& e : std::filesystem::directory_iterator(rules, ec)) {
    if (e.path().extension() == ".yar") {
      return base::Error();
    }
  }
  if (base::Error e = base::MkdirAll(rules, 0755)) {
    return e;
  }
  for (const auto& e : std::filesystem::directory_iterator(shipped, ec)) {
    if (e.path().extension() != ".yar") {
      continue;
    }
    std::filesystem::copy_file(
        e.path(), rules / e.path().filename(), std::filesystem::copy_options::skip_existing, ec);
    if (ec) {
      return base::Errorf("copiant {}: {}", e.path().string(), ec.message());
    }
  }
  return base::Error();
}

// The Sysmon configuration travels beside the program too; one the operator already has (and may
// have edited) is kept.
base::Error seedSysmonConfig(const std::filesystem::path& program) {
  std::filesystem::path shipped = program.parent_path() / "deploy" / "sysmon-corvane.xml";
  std::filesystem::path target = config::InstallDir() / "deploy" / "sysmon-corvane.xml";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(shipped, ec) || std::filesystem::exists(target, ec)) {
    return base::Error();
  }
  if (base::Error e = base::MkdirAll(target.parent_path(), 0755)) {
    return e;
  }
  std::filesystem::copy_file(shipped, target, std::filesystem::copy_options::skip_existing, ec);
  if (ec) {
    return base::Errorf("copiant {}: {}", shipped.string(), ec.message());
  }
  return base::Error();
}

int install(std::ostream& out, std::ostream& err, const agent::Environment& env) {
  auto self = platform::ExecutablePath();
  if (!self.ok()) {
    err << self.error().Message() << "\n";
    return 1;
  }
  // The service runs where this installation seeds its files: the unit carries the directory
  // (an absolute one, as the service does not start in this working directory).
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(config::InstallDir(), ec).parent_path();
  if (ec) {
    err << "instal·lació del servei: " << ec.message() << "\n";
    return 1;
  }
  if (base::Error e =
          winsvc::Install(env.service_manager, *self, {"ProgramFiles=" + root.string()})) {
    err << "instal·lació del servei: " << e.Message() << "\n";
    return 1;
  }
  // The group, the rules, the key and the identifier are only warnings: the service is
  // registered either way. The group comes first, so the key file is made readable by it.
  if (base::Error e = platform::EnsureSystemGroup(*env.commands, config::kTrayGroup)) {
    err << "avís: no s'ha pogut crear el grup " << config::kTrayGroup << ": " << e.Message()
        << "\n";
  }
  if (base::Error e = seedDefaultRules(*self)) {
    err << "avís: no s'han pogut copiar les regles per defecte: " << e.Message() << "\n";
  }
  if (base::Error e = seedSysmonConfig(*self)) {
    err << "avís: no s'ha pogut copiar la configuració de Sysmon: " << e.Message() << "\n";
  }
  if (base::Error e = config::EnsureLocalAPIKey(*env.fs)) {
    err << "avís: no s'ha pogut generar la clau local de l'API: " << e.Message() << "\n";
  }
  auto [id, id_err] = agent::EnsureAgentID(env);
  if (id_err) {
    err << "avís: no s'ha pogut assignar l'agent_id: " << id_err.Message() << "\n";
  } else {
    out << "Agent ID: " << id << "\n";
  }
  out << "Servei registrat.\n";
  return 0;
}

int manage(std::string_view cmd,
           std::ostream& out,
           std::ostream& err,
           const agent::Environment& env) {
  if (cmd == "install") {
    return install(out, err, env);
  }
  if (cmd == "uninstall" || cmd == "remove") {
    if (base::Error e = winsvc::Remove(env.service_manager)) {
      err << "desinstal·lació del servei: " << e.Message() << "\n";
      return 1;
    }
    out << "Servei eliminat.\n";
    return 0;
  }
  if (cmd == "start" || cmd == "stop") {
    if (base::Error e = winsvc::Control(env.service_manager, std::string(cmd))) {
      err << cmd << ": " << e.Message() << "\n";
      return 1;
    }
    out << "Servei " << (cmd == "start" ? "arrencat" : "aturat") << ".\n";
    return 0;
  }
  // status
  auto state = winsvc::Query(env.service_manager);
  if (!state.ok()) {
    err << state.error().Message() << "\n";
    return 1;
  }
  out << "Estat del servei: " << *state << "\n";
  return 0;
}

bool isManagementCommand(std::string_view cmd) {
  return cmd == "install" || cmd == "uninstall" || cmd == "remove" || cmd == "start" ||
         cmd == "stop" || cmd == "status";
}

// Foreground run: the main log on file and standard error, the configuration, then the agent
// until Ctrl+C or a termination request.
int runForeground(const agent::Environment& env) {
  platform::BlockTerminationSignals();
  std::string prefix = LogPrefix(env);
  MainLog main_log = OpenMainLog(prefix, /*mirror_stderr=*/true, *env.clock);
  const base::Logger& log = main_log.logger;

  std::optional<config::Config> cfg = loadConfig(log);
  if (!cfg) {
    return winsvc::kExitConfigError;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::TerminationSignals signals([&cancel = cancel](int) { cancel(); });
  Step failed = Step::kRun;
  if (base::Error err = runAgent(ctx, log, prefix, std::move(*cfg), env, &failed)) {
    switch (failed) {
      case Step::kBuild:
        log.Error("no s'ha pogut construir l'agent", {{"err", err}});
        break;
      case Step::kRun:
        log.Error("l'agent ha acabat amb error", {{"err", err}});
        break;
    }
    return 1;
  }
  return 0;
}

}  // namespace

std::string LogPrefix(const agent::Environment& env) {
  std::string host = env.hostname().value_or("");
  if (host.empty()) {
    host = "unknown-host";
  }
  auto [id, err] = agent::EnsureAgentID(env);
  if (err || id.empty()) {
    id = "unknown-agent";
  }
  return host + "_" + id;
}

MainLog OpenMainLog(std::string_view prefix, bool mirror_stderr, const base::Clock& clock) {
  std::filesystem::path dir = config::LogDir();
  // Failure is ignored: the writer makes its own attempt when it opens the file.
  (void)base::MkdirAll(dir, 0750);
  auto file = std::make_shared<base::RotatingWriter>(
      base::RotatingWriter::Options{
          .Path = dir / ("CORVANE_" + std::string(prefix) + ".log"),
          .MaxSizeBytes = kMainLogMaxBytes,
          .MaxBackups = kMainLogBackups,
          .MaxAge = kMainLogMaxAge,
          .Compress = true,
      },
      clock);
  std::vector<std::shared_ptr<base::Sink>> sinks{file};
  if (mirror_stderr) {
    sinks.push_back(std::make_shared<base::FdSink>(2));
  }
  return MainLog{base::Logger(std::move(sinks)), file};
}

int Main(std::span<const std::string> args,
         std::ostream& out,
         std::ostream& err,
         const agent::Environment& env) {
  std::string cmd = args.size() > 1 ? args[1] : "";
  if ((cmd.empty() || cmd == "run") && platform::StartedByServiceManager(winsvc::kServiceName)) {
    return runService(err, env);
  }
  if (isManagementCommand(cmd)) {
    return manage(cmd, out, err, env);
  }
  if (cmd.empty() || cmd == "run" || cmd == "debug") {
    return runForeground(env);
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    out << version::Full() << "\n";
    return 0;
  }
  err << "subordre desconeguda: " << cmd << "\n";
  return 2;
}

}  // namespace corvane::entry
