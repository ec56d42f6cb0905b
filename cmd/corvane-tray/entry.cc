#include "cmd/corvane-tray/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "internal/base/file.h"
#include "internal/base/rotating_writer.h"
#include "internal/panelcli/panelcli.h"
#include "internal/platform/autostart.h"
#include "internal/platform/instancelock.h"

namespace corvane::traycmd {

namespace {

// The console modes write to the terminal the program inherited; without one there is nobody to
// show anything to.
bool haveTerminal(const Environment& env) { return ::fcntl(env.out, F_GETFD) != -1; }

panelcli::Panel consolePanel(const Environment& env) {
  return panelcli::Panel(panelcli::Options{
      .Files = tray::AgentFiles{.InstallDir = env.install_dir},
      .Services = env.services,
      .In = env.in,
      .Out = env.out,
      .Color = panelcli::ColorWanted(env.out),
      .Version = env.version,
      .Clock = env.clock,
      .Timeout = panelcli::kStatusTimeout,
  });
}

// The lock, waiting for a predecessor that is still exiting; null when another instance keeps
// running or the lock cannot be had at all.
std::unique_ptr<platform::InstanceLock> acquireInstance(const Environment& env) {
  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    auto lock = platform::TryInstanceLock(env.lock_file);
    if (lock.ok()) {
      return std::move(*lock);
    }
    if (!lock.error().Is(base::Code::kAlreadyExists)) {
      return nullptr;
    }
    env.clock->Sleep(base::Context::Background(), kLockRetryDelay);
  }
  return nullptr;
}

struct TrayLog {
  base::Logger log;
  std::shared_ptr<base::RotatingWriter> file;
};

TrayLog openLog(const Environment& env) {
  if (env.local_app_data.empty()) {
    return TrayLog{base::Logger::Discard().With({{"component", "tray"}}), nullptr};
  }
  std::filesystem::path dir = env.local_app_data / "Corvane";
  // A failure here shows as a log that stays empty; the tray runs all the same.
  (void)base::MkdirAll(dir, 0700);
  auto file = std::make_shared<base::RotatingWriter>(
      base::RotatingWriter::Options{
          .Path = dir / "tray.log",
          .MaxSizeBytes = kLogMaxBytes,
          .MaxBackups = kLogBackups,
          .MaxAge = kLogMaxAge,
          .Compress = false,
      },
      *env.clock);
  base::Logger log({file}, base::Level::kInfo);
  return TrayLog{log.With({{"component", "tray"}}), file};
}

int runTray(const Environment& env) {
  std::unique_ptr<platform::InstanceLock> lock = acquireInstance(env);
  if (!lock) {
    return 0;  // another tray runs: this one leaves without a word
  }
  TrayLog log = openLog(env);
  if (!env.autostart_dir.empty()) {
    (void)platform::RegisterAutostart(env.autostart_dir, kAutostartName, env.program);
  }
  tray::Provider provider(tray::AgentFiles{.InstallDir = env.install_dir}, env.services);
  base::Error err = env.run_tray ? env.run_tray(provider, log.log, kPollInterval)
                                 : base::Errorf("no hi ha safata d'escriptori");
  int code = 0;
  if (err) {
    log.log.Error("la safata ha fallat", {{"err", err}});
    // Started from a terminal (or a session script), the reason shows there too.
    const std::string line = "corvane-tray: la safata ha fallat: " + err.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    code = 1;
  }
  if (log.file) {
    (void)log.file->Close();
  }
  return code;
}

}  // namespace

int Main(std::span<const std::string> args, const Environment& env) {
  const std::string first = args.size() > 1 ? args[1] : std::string();
  if (first == "--unregister-autostart") {
    if (!env.autostart_dir.empty()) {
      (void)platform::UnregisterAutostart(env.autostart_dir, kAutostartName);
    }
    return 0;
  }
  if (first == "--cli" || first == "cli" || first == "panel") {
    if (!haveTerminal(env)) {
      return 0;
    }
    panelcli::Panel panel = consolePanel(env);
    panel.RunMenu();
    return 0;
  }
  if (first == "status") {
    if (!haveTerminal(env)) {
      return 0;
    }
    panelcli::Panel panel = consolePanel(env);
    panel.PrintStatus();
    return 0;
  }
  return runTray(env);
}

}  // namespace corvane::traycmd
