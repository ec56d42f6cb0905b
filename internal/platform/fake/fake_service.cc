/*
 * Simulates a service manager in three layers: the connector makes a Manager, whose Open and
 * Create make Handles. None of these holds service data; they refer back to the FakeServiceManager
 * and work on its maps under its mutex, so it must outlive them. Tests use Get and Put on the same
 * records to inspect or prepare services.
 */
#include "internal/platform/fake/fake_service.h"

#include "internal/base/mutex.h"

namespace corvane::platform::fake {

using base::Error;

// Holds a name, not a record, and looks it up on each call. A handle therefore reports kNotFound
// once its service is deleted, and reaches the new record if one is created again under that name.
class FakeServiceManager::Handle final : public ServiceHandle {
 public:
  Handle(FakeServiceManager& m, std::string name) : m_(m), name_(std::move(name)) {}

  Error UpdateConfig(const ServiceConfig& cfg) override {
    base::MutexLock lock(m_.mu_);
    // An armed error comes before the lookup and leaves the record and its update count untouched.
    if (m_.update_err_) {
      return m_.update_err_;
    }
    Service* s = find();
    if (s == nullptr) {
      return Error("el servei ha desaparegut", base::Code::kNotFound);
    }
    s->config = cfg;
    s->updates++;
    return Error();
  }
  Error SetRecovery(const std::vector<RecoveryAction>& actions,
                    std::chrono::seconds reset_after) override {
    base::MutexLock lock(m_.mu_);
    if (m_.recovery_err_) {
      return m_.recovery_err_;
    }
    Service* s = find();
    if (s == nullptr) {
      return Error("el servei ha desaparegut", base::Code::kNotFound);
    }
    s->recovery = actions;
    s->reset_after = reset_after;
    return Error();
  }
  Error Start(const std::vector<std::string>& args) override {
    base::MutexLock lock(m_.mu_);
    Service* s = find();
    if (s == nullptr) {
      return Error("el servei ha desaparegut", base::Code::kNotFound);
    }
    // A refused start keeps the arguments of the start that succeeded.
    if (s->state == ServiceState::kRunning) {
      return Error("el servei ja està en marxa", base::Code::kAlreadyExists);
    }
    s->state = ServiceState::kRunning;
    s->last_start_args = args;
    return Error();
  }
  Error Stop() override {
    base::MutexLock lock(m_.mu_);
    Service* s = find();
    if (s == nullptr) {
      return Error("el servei ha desaparegut", base::Code::kNotFound);
    }
    // Counts attempts: two calls on a running service leave stops at 2, though the second fails
    // with kFailedPrecondition.
    s->stops++;
    if (s->state != ServiceState::kRunning) {
      return Error("el servei no està en marxa", base::Code::kFailedPrecondition);
    }
    s->state = ServiceState::kStopped;
    return Error();
  }
  base::Result<ServiceState> Query() override {
    base::MutexLock lock(m_.mu_);
    Service* s = find();
    if (s == nullptr) {
      return Error("el servei ha desaparegut", base::Code::kNotFound);
    }
    return s->state;
  }
  Error Delete() override {
    base::MutexLock lock(m_.mu_);
    if (m_.delete_err_) {
      return m_.delete_err_;
    }
    // Works in any state, running included, and succeeds when the service is already gone.
    m_.services_.erase(name_);
    return Error();
  }

 private:
  // The caller must hold the mutex for as long as it uses the pointer, because Delete erases the
  // record it points to.
  Service* find() REQUIRES(m_.mu_) {
    auto it = m_.services_.find(name_);
    return it == m_.services_.end() ? nullptr : &it->second;
  }
  FakeServiceManager& m_;
  std::string name_;
};

class FakeServiceManager::Manager final : public ServiceManager {
 public:
  explicit Manager(FakeServiceManager& m) : m_(m) {}
  base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    base::MutexLock lock(m_.mu_);
    if (!m_.services_.contains(name)) {
      return Error("el servei especificat no existeix", base::Code::kNotFound);
    }
    return std::unique_ptr<ServiceHandle>(std::make_unique<Handle>(m_, name));
  }
  base::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceConfig& cfg) override {
    base::MutexLock lock(m_.mu_);
    if (m_.services_.contains(cfg.name)) {
      return Error("el servei ja existeix", base::Code::kAlreadyExists);
    }
    // A fresh record starts stopped with its other counters at zero, so deleting and creating a
    // service again loses the earlier history.
    Service s;
    s.config = cfg;
    s.creates = 1;
    m_.services_[cfg.name] = s;
    return std::unique_ptr<ServiceHandle>(std::make_unique<Handle>(m_, cfg.name));
  }
  Error RegisterEventSource(const std::string& name) override {
    base::MutexLock lock(m_.mu_);
    if (m_.event_source_err_) {
      return m_.event_source_err_;
    }
    // The map serves as a set: only the presence of the name counts, so registering twice changes
    // nothing.
    m_.event_sources_[name] = true;
    return Error();
  }
  Error RemoveEventSource(const std::string& name) override {
    base::MutexLock lock(m_.mu_);
    // Removal ignores the armed event source error and succeeds for unknown names.
    m_.event_sources_.erase(name);
    return Error();
  }

 private:
  FakeServiceManager& m_;
};

ServiceManagerConnector FakeServiceManager::Connector() {
  // The error is read when the connector is called, not when it is made, so a test can arm or
  // clear it after handing the connector out. It stays in force until replaced.
  return [this]() -> base::Result<std::unique_ptr<ServiceManager>> {
    {
      base::MutexLock lock(mu_);
      if (connect_err_) {
        return connect_err_;
      }
    }
    return std::unique_ptr<ServiceManager>(std::make_unique<Manager>(*this));
  };
}

std::optional<FakeServiceManager::Service> FakeServiceManager::Get(const std::string& name) const {
  base::MutexLock lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    return std::nullopt;
  }
  // Returns a copy, which does not follow later changes to the service.
  return it->second;
}

void FakeServiceManager::Put(const std::string& name, Service svc) {
  base::MutexLock lock(mu_);
  // Replaces the whole record, counters included, or adds a new one; handles open under that name
  // see it on their next call.
  services_[name] = std::move(svc);
}

bool FakeServiceManager::EventSourceRegistered(const std::string& name) const {
  base::MutexLock lock(mu_);
  return event_sources_.contains(name);
}

}  // namespace corvane::platform::fake
