/*
 * Assembles a test environment and hands it over by filling just the members the caller left
 * unset. The constructor seeds the machine GUID and TMPDIR; Fill then hands out raw pointers,
 * shared fakes and callbacks that lead back into this object, so it must outlive any environment
 * it filled. One mutex guards the variables and exit codes, which the agent's callbacks and the
 * test both reach.
 */
#include "internal/agent/fake_environment.h"

#include <string>

namespace corvane::agent {

FakeEnvironment::FakeEnvironment(const base::Clock& c, const std::filesystem::path& dir)
    : clock(c), usb_registry(platform::NewSysfsUSBRegistry(dir / "no-usb-devices")) {
  (void)registry->SetString(
      platform::kCryptographyKey, platform::kMachineGuidValue, std::string(kMachineGUID));
  std::error_code ec;
  std::filesystem::create_directories(dir / "tmp", ec);
  SetVariable("TMPDIR", (dir / "tmp").string());
}

void FakeEnvironment::SetVariable(const std::string& name, std::string value) {
  base::MutexLock lock(mu_);
  if (value.empty()) {
    variables_.erase(name);
  } else {
    variables_[name] = std::move(value);
  }
}

std::string FakeEnvironment::variable(std::string_view name) const {
  base::MutexLock lock(mu_);
  auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

Environment FakeEnvironment::Fill(Environment e) {
  // A null pointer or empty function counts as unset. The second argument is evaluated even when
  // the member is already set.
  auto fill = [](auto& member, auto fake) {
    if (!member) {
      member = std::move(fake);
    }
  };
  fill(e.clock, &clock);
  fill(e.fs, &platform::RealFileSystem());
  fill(e.hostname, [] { return base::Result<std::string>(std::string(kHostname)); });
  fill(e.registry, registry);
  fill(e.interfaces, &interfaces);
  fill(e.runner, &runner);
  fill(e.commands, &commands);
  fill(e.service_manager, service_manager.Connector());
  fill(e.processes, processes);
  fill(e.machine_load, machine_load);
  fill(e.usb_registry, usb_registry);
  fill(e.dir_watcher, dir_watcher);
  fill(e.sessions, sessions);
  fill(e.collector_sources, [events = event_log](const config::Config&, const base::Clock&) {
    return collector::Sources{.EventLog = events};
  });
  fill(e.getenv, [this](std::string_view name) { return variable(name); });
  // The call returns after recording the code, so the agent code behind it keeps running in a
  // test.
  fill(e.exit, [this](int code) {
    base::MutexLock lock(mu_);
    exits_.push_back(code);
  });
  return e;
}

std::vector<int> FakeEnvironment::Exits() const {
  base::MutexLock lock(mu_);
  return exits_;
}

}  // namespace corvane::agent
