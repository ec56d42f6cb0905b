#include "cmd/corvane/entry.h"

#include <sys/stat.h>

#include <atomic>
#include <ostream>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/version/version.h"

namespace corvane::entry {

namespace {

constexpr int64_t kMainLogMaxBytes = 50LL * 1024 * 1024;
constexpr int kMainLogBackups = 5;
constexpr auto kMainLogMaxAge = std::chrono::hours(24 * 30);

bool isManagementCommand(std::string_view cmd) {
  return cmd == "install" || cmd == "uninstall" || cmd == "remove" || cmd == "start" ||
         cmd == "stop" || cmd == "status";
}

// Foreground run: the main log on file and standard error, the configuration, then the agent
// until Ctrl+C or a termination request.
int runForeground() {
  platform::BlockTerminationSignals();
  std::string prefix = LogPrefix();
  MainLog main_log = OpenMainLog(prefix, /*mirror_stderr=*/true);
  const base::Logger& log = main_log.logger;

  auto [cfg, err] = config::Load();
  if (err) {
    log.Error("no s'ha pogut carregar la configuració", {{"err", err}});
    return 1;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::TerminationSignals signals([&cancel](int) { cancel(); });

  // The agent itself is not part of this build yet: announce the start and hold the run until
  // asked to stop.
  log.Info("Corvane arrencant", {{"versio", version::Text()}, {"alies", version::kAlias}});
  ctx.Wait();
  log.Info("Corvane aturat");
  return 0;
}

}  // namespace

std::string LogPrefix() {
  std::string host = platform::Hostname().value_or("");
  if (host.empty()) {
    host = "unknown-host";
  }
  // The agent identity is not part of this build yet.
  return host + "_unknown-agent";
}

MainLog OpenMainLog(std::string_view prefix, bool mirror_stderr) {
  std::filesystem::path dir = config::LogDir();
  // Failure is ignored: the writer makes its own attempt when it opens the file.
  (void)base::MkdirAll(dir, 0750);
  auto file = std::make_shared<base::RotatingWriter>(base::RotatingWriter::Options{
      .path = dir / ("CORVANE_" + std::string(prefix) + ".log"),
      .max_size_bytes = kMainLogMaxBytes,
      .max_backups = kMainLogBackups,
      .max_age = kMainLogMaxAge,
      .compress = true,
      .now = {},
  });
  std::vector<std::shared_ptr<base::Sink>> sinks{file};
  if (mirror_stderr) {
    sinks.push_back(std::make_shared<base::FdSink>(2));
  }
  return MainLog{base::Logger(std::move(sinks)), file};
}

int Main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string cmd = args.size() > 1 ? args[1] : "";
  if (isManagementCommand(cmd)) {
    err << cmd << ": el gestor de serveis no està disponible en aquesta compilació\n";
    return 1;
  }
  if (cmd.empty() || cmd == "run" || cmd == "debug") {
    return runForeground();
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    out << version::Full() << "\n";
    return 0;
  }
  err << "subordre desconeguda: " << cmd << "\n";
  return 2;
}

}  // namespace corvane::entry
