// An in-memory service manager: services with their settings and state, and failures a test can
// arm, for the service host's and installer's tests.
#pragma once

#include <map>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/platform/service.h"

namespace corvane::platform::fake {

class FakeServiceManager {
 public:
  struct Service {
    ServiceConfig config;
    ServiceState state = ServiceState::kStopped;
    std::vector<RecoveryAction> recovery;
    std::chrono::seconds reset_after{0};
    std::vector<std::string> last_start_args;
    int creates = 0;
    int updates = 0;
    int stops = 0;
  };

  // The connector handed to the code under test.
  ServiceManagerConnector Connector();

  // Failures to arm: the next connect, or every call of one kind.
  void FailConnect(base::Error err) { fail(connect_err_, std::move(err)); }
  void FailUpdate(base::Error err) { fail(update_err_, std::move(err)); }
  void FailRecovery(base::Error err) { fail(recovery_err_, std::move(err)); }
  void FailDelete(base::Error err) { fail(delete_err_, std::move(err)); }
  void FailEventSource(base::Error err) { fail(event_source_err_, std::move(err)); }

  std::optional<Service> Get(const std::string& name) const;
  void Put(const std::string& name, Service svc);
  bool EventSourceRegistered(const std::string& name) const;

 private:
  class Manager;
  class Handle;
  void fail(base::Error& which, base::Error err) NO_THREAD_SAFETY_ANALYSIS {
    base::MutexLock lock(mu_);
    which = std::move(err);
  }
  mutable base::Mutex mu_;
  std::map<std::string, Service> services_ GUARDED_BY(mu_);
  std::map<std::string, bool> event_sources_ GUARDED_BY(mu_);
  base::Error connect_err_ GUARDED_BY(mu_);
  base::Error update_err_ GUARDED_BY(mu_);
  base::Error recovery_err_ GUARDED_BY(mu_);
  base::Error delete_err_ GUARDED_BY(mu_);
  base::Error event_source_err_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
