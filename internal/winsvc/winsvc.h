// The agent as the machine's service "Corvane": registering, reconfiguring and removing it,
// starting and stopping it, reporting its state, and the handler that runs the agent under the
// service manager.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/platform/service.h"

namespace corvane::winsvc {

inline constexpr const char* kServiceName = "Corvane";
inline constexpr const char* kDisplayName = "Corvane Security Agent";
inline constexpr auto kStopTimeout = std::chrono::seconds(20);
// The exit code of a start that fails on its configuration (a bad or missing agent.json), the
// value sysexits.h calls EX_CONFIG. The service is not restarted after it: every start would fail
// the same way until someone fixes the file.
inline constexpr int kExitConfigError = 78;

// The service's settings, the same on creation and on reconfiguration. `environment` holds the
// "NAME=value" settings the service runs with (the installation directory it was installed for).
platform::ServiceConfig Settings(const std::string& program_path,
                                 std::vector<std::string> environment = {});

// Registers the service, or reconfigures it when it exists, with its recovery actions.
base::Error Install(const platform::ServiceManagerConnector& connect,
                    const std::string& program_path,
                    std::vector<std::string> environment = {});
// Stops and deletes the service.
base::Error Remove(const platform::ServiceManagerConnector& connect);
// "start" or "stop".
base::Error Control(const platform::ServiceManagerConnector& connect, const std::string& action);
// "aturat", "arrencant", "aturant-se", "actiu", "desconegut", or "no instal·lat".
base::Result<std::string> Query(const platform::ServiceManagerConnector& connect);

// Runs the agent under the service manager: reports its state, cancels the run on a stop request
// and waits a bounded time for it to end.
class Handler final : public platform::ServiceHandler {
 public:
  using RunFunc = std::function<base::Error(const base::Context& ctx)>;

  Handler(RunFunc run, base::Logger log, std::chrono::nanoseconds stop_timeout = kStopTimeout);
  ~Handler() override;

  int Execute(platform::ServiceStatus& status) override;
  void Control(platform::ServiceControl control) override;

  // True when Execute gave up waiting for the run function: it still runs on its own thread, and
  // the program must end without waiting for it.
  bool abandoned() const { return abandoned_; }

 private:
  struct RunState;
  RunFunc run_;
  base::Logger log_;
  std::chrono::nanoseconds stop_timeout_;
  std::shared_ptr<RunState> state_;
  bool abandoned_ = false;
};

}  // namespace corvane::winsvc
