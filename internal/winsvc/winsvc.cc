/*
 * Registers, removes, starts, stops and queries the agent's service through a service manager
 * connection, and runs the agent as that service. The management functions each open their own
 * connection and look the service up by name. The handler runs the agent in a separate thread and
 * turns control requests into a cancelled context; requests and the run's result meet in one
 * shared state under one mutex.
 */
#include "internal/winsvc/winsvc.h"

#include <deque>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"

namespace corvane::winsvc {

using base::Error;
using base::Errorf;
using platform::ServiceControl;
using platform::ServiceState;

// Install uses this same description for a new service and for an existing one, so both end up
// alike. The recovery delays are 5, 10 and 30 seconds, and the configuration error's exit code is
// listed as one that must not lead to a restart.
platform::ServiceConfig Settings(const std::string& program_path,
                                 std::vector<std::string> environment) {
  return platform::ServiceConfig{
      .name = kServiceName,
      .display_name = kDisplayName,
      .description =
          "Corvane: agent de seguretat d'endpoint — recol·lecció de logs, detecció "
          "d'IOAs, YARA, monitor USB i enviament gRPC al Gateway.",
      .program = program_path,
      .args = {"run"},
      .auto_start = true,
      .recovery = {{std::chrono::seconds(5)},
                   {std::chrono::seconds(10)},
                   {std::chrono::seconds(30)}},
      .reset_failures_after = std::chrono::seconds(60),
      .no_restart_exit_codes = {kExitConfigError},
      .environment = std::move(environment),
  };
}

Error Install(const platform::ServiceManagerConnector& connect,
              const std::string& program_path,
              std::vector<std::string> environment) {
  auto mgr = connect();
  if (!mgr.ok()) {
    return mgr.error();
  }
  platform::ServiceConfig cfg = Settings(program_path, std::move(environment));
  std::unique_ptr<platform::ServiceHandle> svc;
  // An existing service is reconfigured in place, which makes a repeated install an update.
  if (auto existing = (*mgr)->Open(kServiceName); existing.ok()) {
    svc = std::move(*existing);
    if (Error err = svc->UpdateConfig(cfg)) {
      return Errorf("reconfigurant servei existent: {}", err);
    }
  } else {
    auto created = (*mgr)->Create(cfg);
    if (!created.ok()) {
      return created.error();
    }
    svc = std::move(*created);
  }
  // Recovery is set on both paths. A failure here leaves the service registered, and the next
  // install finds it and takes the update path.
  if (Error err = svc->SetRecovery(cfg.recovery, cfg.reset_failures_after)) {
    return Errorf("configurant recuperació: {}", err);
  }
  (void)(*mgr)->RegisterEventSource(kServiceName);  // an existing source is fine
  return Error();
}

Error Remove(const platform::ServiceManagerConnector& connect) {
  auto mgr = connect();
  if (!mgr.ok()) {
    return mgr.error();
  }
  auto svc = (*mgr)->Open(kServiceName);
  if (!svc.ok()) {
    return Errorf("el servei {} no està instal·lat: {}", kServiceName, svc.error());
  }
  (void)(*svc)->Stop();
  // The result of the stop is ignored, so a service that was not running is still deleted.
  if (Error err = (*svc)->Delete()) {
    return err;
  }
  (void)(*mgr)->RemoveEventSource(kServiceName);
  return Error();
}

Error Control(const platform::ServiceManagerConnector& connect, const std::string& action) {
  auto mgr = connect();
  if (!mgr.ok()) {
    return Errorf("connectant amb el SCM: {}", mgr.error());
  }
  // Checked after connecting, so without a manager even an unknown action reports the connection
  // error.
  if (action != "start" && action != "stop") {
    return Errorf(base::Code::kInvalidArgument, "acció desconeguda: {}", action);
  }
  auto svc = (*mgr)->Open(kServiceName);
  if (!svc.ok()) {
    return Errorf("obrint el servei {}: {}", kServiceName, svc.error());
  }
  return action == "start" ? (*svc)->Start({"run"}) : (*svc)->Stop();
}

base::Result<std::string> Query(const platform::ServiceManagerConnector& connect) {
  auto mgr = connect();
  if (!mgr.ok()) {
    return Errorf("connectant amb el SCM: {}", mgr.error());
  }
  auto svc = (*mgr)->Open(kServiceName);
  // A service that cannot be opened is an answer here, not an error.
  if (!svc.ok()) {
    return std::string("no instal·lat");
  }
  auto state = (*svc)->Query();
  if (!state.ok()) {
    return state.error();
  }
  switch (*state) {
    case ServiceState::kStopped:
      return std::string("aturat");
    case ServiceState::kStartPending:
      return std::string("arrencant");
    case ServiceState::kStopPending:
      return std::string("aturant-se");
    case ServiceState::kRunning:
      return std::string("actiu");
    case ServiceState::kOther:
      break;
  }
  return std::string("desconegut");
}

// Shared with the run thread, which may outlive Execute when it does not stop in time.
struct Handler::RunState {
  base::Mutex mu;
  base::CondVar cv;
  // Requests wait here in order of arrival until Execute takes them.
  std::deque<ServiceControl> controls GUARDED_BY(mu);
  bool run_done GUARDED_BY(mu) = false;
  Error run_err GUARDED_BY(mu);
  base::Context ctx;
  base::CancelFunc cancel;
};

Handler::Handler(RunFunc run, base::Logger log, std::chrono::nanoseconds stop_timeout)
    : run_(std::move(run)),
      log_(std::move(log)),
      stop_timeout_(stop_timeout),
      state_(std::make_shared<RunState>()) {
  // The context exists from construction on and is shared with the run thread, which sees its
  // cancellation as the request to stop.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

Handler::~Handler() = default;

void Handler::Control(ServiceControl control) {
  {
    base::MutexLock lock(state_->mu);
    state_->controls.push_back(control);
  }
  // Signalled after the lock is released, so the woken thread can take it at once.
  state_->cv.SignalAll();
}

int Handler::Execute(platform::ServiceStatus& status) {
  status.Report(ServiceState::kStartPending, false);
  // The thread gets its own reference to the state and a copy of the run function, and does not
  // capture the handler, so it can go on after Execute has returned.
  std::shared_ptr<RunState> st = state_;
  std::thread runner([st, run = run_] {
    base::SetThreadName("servei");
    Error err = run(st->ctx);
    {
      base::MutexLock lock(st->mu);
      st->run_done = true;
      st->run_err = std::move(err);
    }
    st->cv.SignalAll();
  });
  ServiceState current = ServiceState::kRunning;
  status.Report(current, true);

  RunState& s = *st;
  base::MutexLock lock(s.mu);
  for (;;) {
    // The condition is tested before sleeping, so a request queued before this point is not lost.
    s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.run_done || !s.controls.empty(); });
    // A finished run comes before any queued request: its own result decides the exit code, 1 for
    // an error and 0 otherwise.
    if (s.run_done) {
      Error err = s.run_err;
      lock.Unlock();
      runner.join();
      if (err) {
        log_.Error("l'agent ha acabat amb error", {{"err", err}});
        status.Report(ServiceState::kStopped, false);
        return 1;
      }
      status.Report(ServiceState::kStopped, false);
      return 0;
    }
    ServiceControl c = s.controls.front();
    s.controls.pop_front();
    // Answers with the state last reported, without changing it.
    if (c == ServiceControl::kInterrogate) {
      status.Report(current, true);
      continue;
    }
    if (c != ServiceControl::kStop && c != ServiceControl::kShutdown) {
      continue;
    }
    current = ServiceState::kStopPending;
    // Released while reporting and cancelling, because the run thread needs this mutex to record
    // that it has finished.
    lock.Unlock();
    status.Report(current, false);
    s.cancel();
    lock.Lock();
    // Waits for the run alone; requests that arrive meanwhile stay in the queue. The result is
    // false when the time runs out first.
    bool done = s.cv.WaitFor(s.mu, stop_timeout_, [&]() REQUIRES(s.mu) { return s.run_done; });
    lock.Unlock();
    if (done) {
      // The thread must be joined or detached on each path, since destroying a joinable
      // std::thread ends the process.
      runner.join();
    } else {
      log_.Warn("aturada forçada per timeout");
      // The service ends without waiting; the run keeps its own state alive until it returns.
      runner.detach();
      abandoned_ = true;
    }
    // Once a stop was requested the exit code is 0, whether the run ended in time or was left
    // behind.
    status.Report(ServiceState::kStopped, false);
    return 0;
  }
}

}  // namespace corvane::winsvc
