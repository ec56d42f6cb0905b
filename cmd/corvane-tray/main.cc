#include <string>
#include <vector>

#include "cmd/corvane-tray/entry.h"
#include "internal/config/config.h"
#include "internal/platform/autostart.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  using namespace corvane;
  platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv, argv + argc);
  auto program = platform::ExecutablePath();
  const base::Clock& clock = base::SystemClock();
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
      // The desktop tray (icon, menu and notifications) is not part of this program yet: tray
      // mode takes the lock, registers its autostart and reports the missing desktop part in
      // its log.
      .run_tray = nullptr,
  };
  return traycmd::Main(args, env);
}
