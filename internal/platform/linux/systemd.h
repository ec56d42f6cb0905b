// The service manager on systemd: a unit file per service, systemctl for everything else.
#pragma once

#include <filesystem>
#include <string>

#include "internal/platform/exec.h"
#include "internal/platform/service.h"

namespace corvane::platform {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// The unit name of a service: its name in lower case plus ".service".
std::string UnitName(const std::string& service);

// The unit file for `cfg`. Restart after the first recovery delay whenever the program fails,
// except with one of the exit codes that prevent it; readiness and stopping are announced through
// sd_notify.
std::string UnitFile(const ServiceConfig& cfg);

// Quotes one ExecStart word so systemd reads it back as it is.
std::string QuoteExecWord(const std::string& word);
// Quotes one Environment= assignment ("NAME=value") so systemd reads it back as it is.
std::string QuoteEnvironment(const std::string& assignment);

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(CommandRunner& runner, std::filesystem::path unit_dir);

  base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override;
  base::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceConfig& cfg) override;
  // The journal needs no source registration: both succeed without doing anything.
  base::Error RegisterEventSource(const std::string& name) override;
  base::Error RemoveEventSource(const std::string& name) override;

 private:
  CommandRunner& runner_;
  std::filesystem::path unit_dir_;
};

}  // namespace corvane::platform
