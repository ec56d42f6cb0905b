// The service manager: registering, reconfiguring, deleting, starting, stopping and querying the
// agent's service, and running the program as that service (the dispatcher).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace corvane::platform {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kOther };

struct RecoveryAction {
  std::chrono::seconds restart_delay;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string program;            // full path of the program
  std::vector<std::string> args;  // arguments after the program
  bool auto_start = true;
  std::vector<RecoveryAction> recovery;
  std::chrono::seconds reset_failures_after{0};
  // Exit codes after which the recovery actions do not apply: a start that can only fail again
  // the same way (a configuration error).
  std::vector<int> no_restart_exit_codes;
  // "NAME=value" settings the service runs with.
  std::vector<std::string> environment;
};

// An opened service.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual base::Error UpdateConfig(const ServiceConfig& cfg) = 0;
  virtual base::Error SetRecovery(const std::vector<RecoveryAction>& actions,
                                  std::chrono::seconds reset_after) = 0;
  virtual base::Error Start(const std::vector<std::string>& args) = 0;
  virtual base::Error Stop() = 0;
  virtual base::Result<ServiceState> Query() = 0;
  virtual base::Error Delete() = 0;
};

// A connection to the service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Opens an existing service; a missing one is a kNotFound error.
  virtual base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceConfig& cfg) = 0;
  // The source under which the service writes to the system log.
  virtual base::Error RegisterEventSource(const std::string& name) = 0;
  virtual base::Error RemoveEventSource(const std::string& name) = 0;
};

// Opens the machine's service manager.
using ServiceManagerConnector = std::function<base::Result<std::unique_ptr<ServiceManager>>()>;
// The connector for this machine's real service manager.
ServiceManagerConnector RealServiceManager();

// What the service manager asks of a running service.
enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

// Where a running service reports its state.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  virtual void Report(ServiceState state, bool accepts_stop) = 0;
};

// The program's side of a service run.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service on the calling thread until it ends; returns the service's exit code.
  virtual int Execute(ServiceStatus& status) = 0;
  // Delivers a control request; called on the dispatcher's own thread while Execute runs.
  virtual void Control(ServiceControl control) = 0;
};

// True when the service manager started this process as the service `name`.
bool StartedByServiceManager(const std::string& name);

// Hands the process to the service manager as the service `name` and runs `handler`; returns
// Execute's exit code, or an error when the process cannot run as a service.
base::Result<int> RunAsService(const std::string& name, ServiceHandler& handler);

}  // namespace corvane::platform
