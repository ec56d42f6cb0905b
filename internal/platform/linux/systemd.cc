#include "internal/platform/linux/systemd.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"

namespace corvane::platform {

namespace {

using base::Error;
using base::Errorf;

constexpr auto kSystemctlTimeout = std::chrono::seconds(60);

// Runs systemctl and turns a non-zero exit into an error carrying its message.
Error systemctl(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = runner.Run({}, args, kSystemctlTimeout);
  if (!r.ok()) {
    return r.error();
  }
  if (r->exit_code != 0) {
    std::string msg(base::TrimSpace(r->err.empty() ? r->out : r->err));
    return Errorf(base::Code::kFailedPrecondition,
                  "systemctl {}: {}",
                  args[1],
                  msg.empty() ? "codi de sortida " + std::to_string(r->exit_code) : msg);
  }
  return Error();
}

class SystemdService final : public ServiceHandle {
 public:
  SystemdService(CommandRunner& runner, std::filesystem::path unit_path, std::string unit)
      : runner_(runner), unit_path_(std::move(unit_path)), unit_(std::move(unit)) {}

  Error UpdateConfig(const ServiceConfig& cfg) override { return write(cfg); }

  Error SetRecovery(const std::vector<RecoveryAction>& actions, std::chrono::seconds) override {
    auto text = base::ReadFile(unit_path_);
    if (!text.ok()) {
      return text.error();
    }
    // The unit carries the restart policy itself; rewrite only those lines.
    std::istringstream in(*text);
    std::string out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Restart=") || line.starts_with("RestartSec=") ||
          line.starts_with("StartLimitIntervalSec=")) {
        continue;
      }
      out += line + "\n";
      if (line == "[Unit]") {
        out += startLimitLines(actions);
      }
      if (line == "[Service]") {
        out += restartLines(actions);
      }
    }
    if (Error err = base::WriteFileAtomic(unit_path_, out, 0644)) {
      return err;
    }
    return systemctl(runner_, {"daemon-reload"});
  }

  Error Start(const std::vector<std::string>&) override {
    // The unit's command line already carries the arguments.
    return systemctl(runner_, {"start", unit_});
  }

  Error Stop() override {
    // A stop control sent to a service that is not running fails; systemctl would accept it
    // silently, and a caller that falls back to ending the process itself would never do so.
    auto state = Query();
    if (state.ok() && *state == ServiceState::kStopped) {
      return Errorf(
          base::Code::kFailedPrecondition, "systemctl stop: el servei {} no està en marxa", unit_);
    }
    return systemctl(runner_, {"stop", "--no-block", unit_});
  }

  base::Result<ServiceState> Query() override {
    auto r = runner_.Run(
        {}, {"systemctl", "show", "--property=ActiveState", "--value", unit_}, kSystemctlTimeout);
    if (!r.ok()) {
      return r.error();
    }
    if (r->exit_code != 0) {
      return Errorf(base::Code::kUnavailable, "systemctl show: {}", base::TrimSpace(r->err));
    }
    std::string_view state = base::TrimSpace(r->out);
    if (state == "active" || state == "reloading") {
      return ServiceState::kRunning;
    }
    if (state == "activating") {
      return ServiceState::kStartPending;
    }
    if (state == "deactivating") {
      return ServiceState::kStopPending;
    }
    if (state == "inactive" || state == "failed") {
      return ServiceState::kStopped;
    }
    return ServiceState::kOther;
  }

  Error Delete() override {
    (void)systemctl(runner_, {"disable", unit_});
    if (::unlink(unit_path_.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError(errno, "remove", unit_path_.string());
    }
    return systemctl(runner_, {"daemon-reload"});
  }

  Error write(const ServiceConfig& cfg) {
    if (Error err = base::WriteFileAtomic(unit_path_, UnitFile(cfg), 0644)) {
      return err;
    }
    if (Error err = systemctl(runner_, {"daemon-reload"})) {
      return err;
    }
    if (cfg.auto_start) {
      return systemctl(runner_, {"enable", unit_});
    }
    return Error();
  }

  // The recovery actions restart the service after every failure (the last action repeats), so
  // systemd's start limit, which would give up after a burst of failures, is switched off. It
  // keeps no failure count of its own to reset; the first action's delay is used throughout.
  static std::string startLimitLines(const std::vector<RecoveryAction>& actions) {
    return actions.empty() ? "" : "StartLimitIntervalSec=0\n";
  }

  static std::string restartLines(const std::vector<RecoveryAction>& actions) {
    if (actions.empty()) {
      return "Restart=no\n";
    }
    return "Restart=on-failure\nRestartSec=" +
           std::to_string(actions.front().restart_delay.count()) + "\n";
  }

 private:
  CommandRunner& runner_;
  std::filesystem::path unit_path_;
  std::string unit_;
};

// Reports the service's state to systemd through sd_notify.
class NotifyStatus final : public ServiceStatus {
 public:
  void Report(ServiceState state, bool) override {
    switch (state) {
      case ServiceState::kRunning:
        sd_notify(0, "READY=1\nSTATUS=actiu");
        break;
      case ServiceState::kStartPending:
        sd_notify(0, "STATUS=arrencant");
        break;
      case ServiceState::kStopPending:
        sd_notify(0, "STOPPING=1\nSTATUS=aturant-se");
        break;
      case ServiceState::kStopped:
        sd_notify(0, "STATUS=aturat");
        break;
      case ServiceState::kOther:
        break;
    }
  }
};

}  // namespace

std::string UnitName(const std::string& service) {
  return base::ToLowerASCII(service) + ".service";
}

std::string QuoteExecWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;  // specifier expansion
      case '$':
        out += "$$";
        break;  // environment expansion
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

std::string QuoteEnvironment(const std::string& assignment) {
  // Environment= expands specifiers but not variables, and takes C-style escapes inside quotes.
  std::string out = "\"";
  for (char c : assignment) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

std::string UnitFile(const ServiceConfig& cfg) {
  auto oneLine = [](std::string s) {
    for (char& c : s) {
      if (c == '\n' || c == '\r') {
        c = ' ';
      }
    }
    return s;
  };
  std::string exec = QuoteExecWord(cfg.program);
  for (const std::string& a : cfg.args) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    exec += ' ';
    exec += QuoteExecWord(a);
  }
  std::string out;
  out += "[Unit]\n";
  out += SystemdService::startLimitLines(cfg.recovery);
  out += "Description=" + oneLine(cfg.display_name) + "\n";
  out += "X-Corvane-Description=" + oneLine(cfg.description) + "\n";
  out += "After=network-online.target\n";
  out += "Wants=network-online.target\n";
  out += "\n[Service]\n";
  out += SystemdService::restartLines(cfg.recovery);
  if (!cfg.no_restart_exit_codes.empty()) {
    out += "RestartPreventExitStatus=";
    for (size_t i = 0; i < cfg.no_restart_exit_codes.size(); i++) {
      if (i > 0) {
        out += ' ';
      }
      out += std::to_string(cfg.no_restart_exit_codes[i]);
    }
    out += '\n';
  }
  out += "Type=notify\n";
  out += "NotifyAccess=main\n";
  for (const std::string& e : cfg.environment) {
    out += "Environment=";
    out += QuoteEnvironment(e);
    out += '\n';
  }
  out += "ExecStart=" + exec + "\n";
  // The agent bounds its own stop at 20 s; leave it room to finish and report.
  out += "TimeoutStopSec=30\n";
  out += "KillMode=mixed\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

SystemdServiceManager::SystemdServiceManager(CommandRunner& runner, std::filesystem::path unit_dir)
    : runner_(runner), unit_dir_(std::move(unit_dir)) {}

base::Result<std::unique_ptr<ServiceHandle>> SystemdServiceManager::Open(const std::string& name) {
  std::string unit = UnitName(name);
  std::filesystem::path path = unit_dir_ / unit;
  if (::access(path.c_str(), F_OK) != 0) {
    return base::ErrnoError(errno, "open", path.string());
  }
  return std::unique_ptr<ServiceHandle>(std::make_unique<SystemdService>(runner_, path, unit));
}

base::Result<std::unique_ptr<ServiceHandle>> SystemdServiceManager::Create(
    const ServiceConfig& cfg) {
  std::string unit = UnitName(cfg.name);
  auto svc = std::make_unique<SystemdService>(runner_, unit_dir_ / unit, unit);
  if (Error err = svc->write(cfg)) {
    return err;
  }
  return std::unique_ptr<ServiceHandle>(std::move(svc));
}

Error SystemdServiceManager::RegisterEventSource(const std::string&) { return Error(); }
Error SystemdServiceManager::RemoveEventSource(const std::string&) { return Error(); }

ServiceManagerConnector RealServiceManager() {
  // The unit file tells whether the service exists, so queries answer even where systemd is not
  // running; changes then fail in systemctl with its own message.
  return []() -> base::Result<std::unique_ptr<ServiceManager>> {
    return std::unique_ptr<ServiceManager>(
        std::make_unique<SystemdServiceManager>(RealCommandRunner(), kSystemdUnitDir));
  };
}

bool StartedByServiceManager(const std::string& name) {
  if (Getenv("INVOCATION_ID").empty()) {
    return false;
  }
  // systemd puts each service in a control group named after its unit.
  auto cgroup = base::ReadFile("/proc/self/cgroup");
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
  std::string leaf = "/";
  leaf += UnitName(name);
  return cgroup.ok() && cgroup->find(leaf) != std::string::npos;
}

base::Result<int> RunAsService(const std::string& name, ServiceHandler& handler) {
  if (Getenv("NOTIFY_SOCKET").empty()) {
    return Errorf(base::Code::kFailedPrecondition,
                  "el servei {} no s'ha arrencat des del gestor de serveis",
                  name);
  }
  NotifyStatus status;
  // systemd asks a service to stop with SIGTERM.
  TerminationSignals signals([&handler](int) { handler.Control(ServiceControl::kStop); });
  return handler.Execute(status);
}

}  // namespace corvane::platform
