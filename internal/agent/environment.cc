/*
 * Fills the bundle of facilities the agent works through from the platform layer, checks a bundle
 * for gaps, and obtains the agent's identifier through one. The check and the identifier code use
 * only the bundle they are given, so they work the same on real facilities and on fakes.
 */
#include "internal/agent/environment.h"

#include <cstdlib>

#include "internal/config/identity.h"
#include "internal/machineid/machineid.h"
#include "internal/platform/system.h"

namespace corvane::agent {

Environment SystemEnvironment() {
  const base::Clock& clock = base::SystemClock();
  // The initialisers must stay in the order in which the struct declares its members, as C++20
  // requires. `runner` and `commands` are the same real runner here, but as separate members
  // either can be replaced alone. std::_Exit ends the process without running destructors or
  // atexit handlers. `scanner` stays null, which CheckEnvironment accepts.
  return Environment{
      .clock = &clock,
      .fs = &platform::RealFileSystem(),
      .hostname = [] { return platform::Hostname(); },
      .registry = config::OpenRegistry(),
      .interfaces = &platform::SystemNetInterfaces(),
      .runner = &platform::RealCommandRunner(),
      .commands = &platform::RealCommandRunner(),
      .service_manager = platform::RealServiceManager(),
      .processes = platform::NewProcesses(),
      .machine_load = platform::NewMachineLoad(),
      .usb_registry = platform::NewSysfsUSBRegistry(platform::kSysfsUSBDevices),
      .dir_watcher = platform::NewDirWatcher(),
      .sessions = platform::NewUserSessions(),
      .collector_sources = collector::SystemSources,
      .getenv = [](std::string_view name) { return platform::Getenv(name); },
      .exit = [](int code) { std::_Exit(code); },
      .scanner = nullptr,
  };
}

base::Error CheckEnvironment(const Environment& env) {
  // Listed in the struct's order, and the loop below stops at the first gap: with both `fs` and
  // `exit` unset, only "fs" is named. A new required member needs a row here, or its absence goes
  // unreported.
  const std::pair<bool, const char*> members[] = {
      {env.clock != nullptr, "clock"},
      {env.fs != nullptr, "fs"},
      {static_cast<bool>(env.hostname), "hostname"},
      {env.registry != nullptr, "registry"},
      {env.interfaces != nullptr, "interfaces"},
      {env.runner != nullptr, "runner"},
      {env.commands != nullptr, "commands"},
      {static_cast<bool>(env.service_manager), "service_manager"},
      {env.processes != nullptr, "processes"},
      {env.machine_load != nullptr, "machine_load"},
      {env.usb_registry != nullptr, "usb_registry"},
      {env.dir_watcher != nullptr, "dir_watcher"},
      {env.sessions != nullptr, "sessions"},
      {static_cast<bool>(env.collector_sources), "collector_sources"},
      {static_cast<bool>(env.getenv), "getenv"},
      {static_cast<bool>(env.exit), "exit"},
  };
  for (const auto& [set, name] : members) {
    if (!set) {
      return base::Errorf("l'entorn de l'agent no té {}", name);
    }
  }
  return base::Error();
}

std::pair<std::string, base::Error> EnsureAgentID(const Environment& env) {
  // A plain pointer is enough, because env's shared_ptr keeps the registry alive. The fingerprint
  // lambda also refers to env itself, so env must live as long as the lambda may be called;
  // interfaces and host name are handed to machineid only when it runs.
  platform::Registry* registry = env.registry.get();
  return config::EnsureAgentID({
      .config_path = config::Path(),
      .fs = env.fs,
      .registry = registry,
      .fingerprint =
          [&env, registry] {
            return machineid::Current(
                {.registry = registry, .interfaces = env.interfaces, .hostname = env.hostname});
          },
      .clock = env.clock,
  });
}

}  // namespace corvane::agent
