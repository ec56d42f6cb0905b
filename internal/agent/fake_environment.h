// An agent environment of fakes, for tests: nothing of this machine is read or changed through it
// (its host name, machine GUID, interfaces, processes, load, USB devices, desktop, service
// manager, other programs), and the process is never ended. Files stay real, under the
// installation directory the test chose. Tests reach the fakes to script them or to see what
// the agent did.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/environment.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/platform/fake/eventlog.h"
#include "internal/platform/fake/fake_dirwatch.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/fake_netif.h"
#include "internal/platform/fake/fake_registry.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/platform/fake/fake_session.h"
#include "internal/platform/fake/machineload.h"
#include "internal/platform/fake/process.h"

namespace corvane::agent {

class FakeEnvironment {
 public:
  static constexpr std::string_view kHostname = "corvane-test-host";
  static constexpr std::string_view kMachineGUID = "6b1f0c7e-2d4a-4f3b-9a51-0c2e8d7f4a10";

  // `clock` is the bundle's clock; `dir`, a folder of the test's own, holds the (empty) USB
  // device list and the temporary folder.
  FakeEnvironment(const base::Clock& clock, const std::filesystem::path& dir);

  // The members `partial` sets, and these fakes for the rest.
  Environment Fill(Environment partial = {});

  // The exit codes the agent asked for, in order.
  std::vector<int> Exits() const;
  // Sets a variable of the bundle's environment (an empty value unsets it). Only TMPDIR is set
  // at first, to a folder under `dir`, so no sweep reads the machine's temporary folder.
  void SetVariable(const std::string& name, std::string value);

  const base::Clock& clock;
  std::shared_ptr<platform::fake::FakeRegistry> registry =
      std::make_shared<platform::fake::FakeRegistry>();
  platform::fake::FakeNetInterfaces interfaces;
  platform::fake::FakeCommandRunner runner;    // the response actions' programs
  platform::fake::FakeCommandRunner commands;  // every other program
  platform::fake::FakeServiceManager service_manager;
  std::shared_ptr<platform::fake::Processes> processes =
      std::make_shared<platform::fake::Processes>();
  std::shared_ptr<platform::fake::MachineLoad> machine_load =
      std::make_shared<platform::fake::MachineLoad>();
  std::shared_ptr<platform::RegistryTree> usb_registry;
  std::shared_ptr<platform::fake::FakeDirWatcher> dir_watcher =
      std::make_shared<platform::fake::FakeDirWatcher>();
  std::shared_ptr<platform::fake::FakeUserSessions> sessions =
      std::make_shared<platform::fake::FakeUserSessions>();
  // The collector reads this event log and sweeps no processes unless a test fills
  // collector_sources itself.
  std::shared_ptr<platform::fake::EventLog> event_log =
      std::make_shared<platform::fake::EventLog>();

 private:
  std::string variable(std::string_view name) const;

  mutable base::Mutex mu_;
  std::vector<int> exits_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> variables_ GUARDED_BY(mu_);
};

}  // namespace corvane::agent
