/*
 * Gathers this machine's paths, clock and service manager into one environment and passes it with
 * the command line to traycmd::Main, whose result is the exit code. The desktop tray travels in it
 * as a callback, so the shell and the app are built only when that callback runs.
 */
#include <string>
#include <vector>

#include "cmd/corvane-tray/entry.h"
#include "internal/config/config.h"
#include "internal/platform/autostart.h"
#include "internal/platform/exec.h"
#include "internal/platform/shell.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/tray/app.h"
#include "internal/version/version.h"

namespace {

using namespace corvane;

// The desktop tray: the icon through the desktop's shell, on this (the main) thread.
base::Error runDesktopTray(tray::StatusProvider& provider,
                           const base::Logger& log,
                           std::chrono::seconds poll) {
  // Declared before the app, which holds a bare pointer to it: locals are destroyed in reverse
  // order, so the shell outlives its user.
  auto shell = platform::NewDesktopShell(log, "Corvane");
  if (!shell.ok()) {
    return shell.error();
  }
  // May be empty. The marker path then stays empty too, as appending to an empty directory would
  // give a path relative to the working directory.
  const std::string app_data = platform::LocalAppDataDir();
  tray::App app(tray::AppOptions{
      .Provider = &provider,
      .Shell = shell->get(),
      .Runner = &platform::RealCommandRunner(),
      .Clock = &base::SystemClock(),
      .Log = log,
      .Interval = poll,
      .Version = std::string(version::kVersion),
      .BuildTime = std::string(version::BuildTime()),
      .LogDir = config::LogDir(),
      .Executable = [] { return platform::ExecutablePath(); },
      .RestartMarker = app_data.empty()
                           ? std::filesystem::path()
                           : std::filesystem::path(app_data) / "Corvane" / "tray-restart",
  });
  return app.Run();
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv, argv + argc);
  auto program = platform::ExecutablePath();
  const base::Clock& clock = base::SystemClock();
  // If the executable's path cannot be had, argv[0] stands in, which may be relative.
  traycmd::Environment env{
      .services = platform::RealServiceManager(),
      .install_dir = config::InstallDir(),
      .lock_file = std::string(traycmd::kLockFile),
      .autostart_dir = platform::UserAutostartDir(),
      .local_app_data = platform::LocalAppDataDir(),
      .program = program.ok() ? *program : std::string(argv[0]),
      .version = std::string(version::kVersion),
      .clock = &clock,
      .in = 0,
      .out = 1,
      .run_tray = runDesktopTray,
  };
  return traycmd::Main(args, env);
}
