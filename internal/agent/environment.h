// What the agent reaches outside itself, in one bundle: the program builds this machine's in
// main (SystemEnvironment) and hands it down; tests hand in fakes. No component below falls back
// on the machine's own facilities, so a test that forgets one gets an error, not the machine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/platform/dirwatch.h"
#include "internal/platform/exec.h"
#include "internal/platform/fs.h"
#include "internal/platform/machineload.h"
#include "internal/platform/netif.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/service.h"
#include "internal/platform/session.h"
#include "internal/platform/usbregistry.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::agent {

// Every member must be set, except `scanner`.
struct Environment {
  const base::Clock* clock = nullptr;
  platform::FileSystem* fs = nullptr;
  // The machine's host name.
  std::function<base::Result<std::string>()> hostname;
  // Holds the copy of the agent's identifier, and the machine GUID of its fingerprint.
  std::shared_ptr<platform::Registry> registry;
  // The network interfaces the host information and the fingerprint report.
  platform::NetInterfaces* interfaces = nullptr;
  // Runs the response actions' programs.
  platform::CommandRunner* runner = nullptr;
  // Runs other programs (the tray group's creation, the Sysmon installer, the update installer).
  platform::CommandRunner* commands = nullptr;
  platform::ServiceManagerConnector service_manager;
  // The process list and statistics, which the response actions also kill through.
  std::shared_ptr<platform::Processes> processes;
  // How busy the whole machine is.
  std::shared_ptr<platform::MachineLoad> machine_load;
  // The USB enumeration branch.
  std::shared_ptr<platform::RegistryTree> usb_registry;
  // Change notifications for the file watcher.
  std::shared_ptr<platform::DirWatcher> dir_watcher;
  // The console's user session, where the tray is started again.
  std::shared_ptr<platform::UserSessions> sessions;
  // The collector's facilities (event log, processes, connections) for a configuration.
  std::function<collector::Sources(const config::Config&, const base::Clock&)> collector_sources;
  // The process environment's variables, empty when unset: the temporary folder, the Windows
  // folder and the ones the watched folders are found from.
  std::function<std::string(std::string_view name)> getenv;
  // Ends the process at once with the given code (restart and shutdown requests).
  std::function<void(int code)> exit;
  // The YARA scanner; chosen from the configuration when null.
  std::shared_ptr<yarascan::Scanner> scanner;
};

// This machine's facilities.
Environment SystemEnvironment();

// An error naming the first member left unset; none when the bundle is complete.
base::Error CheckEnvironment(const Environment& env);

// The agent's identifier (config::EnsureAgentID) with agent.json at config::Path() and the
// bundle's registry, clock and fingerprint (its host name and interfaces).
std::pair<std::string, base::Error> EnsureAgentID(const Environment& env);

}  // namespace corvane::agent
