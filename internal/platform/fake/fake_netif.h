// An in-memory NetInterfaces for tests: the interfaces and outbound address a test sets.
#pragma once

#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/netif.h"

namespace corvane::platform::fake {

class FakeNetInterfaces final : public NetInterfaces {
 public:
  void Set(std::vector<NetInterface> interfaces) {
    base::MutexLock lock(mu_);
    interfaces_ = std::move(interfaces);
  }
  // A listing error until cleared.
  void FailList(base::Error err) {
    base::MutexLock lock(mu_);
    list_error_ = std::move(err);
  }
  // The outbound address; an error (the default) means no route.
  void SetOutbound(base::Result<IPAddress> outbound) {
    base::MutexLock lock(mu_);
    outbound_ = std::move(outbound);
  }
  int ListCalls() const {
    base::MutexLock lock(mu_);
    return list_calls_;
  }

  base::Result<std::vector<NetInterface>> List() override {
    base::MutexLock lock(mu_);
    list_calls_++;
    if (list_error_) {
      return list_error_;
    }
    return interfaces_;
  }
  base::Result<IPAddress> OutboundAddress(const IPAddress& /*dest*/, uint16_t /*port*/) override {
    base::MutexLock lock(mu_);
    return outbound_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<NetInterface> interfaces_ GUARDED_BY(mu_);
  base::Error list_error_ GUARDED_BY(mu_);
  base::Result<IPAddress> outbound_ GUARDED_BY(mu_) = base::Error("network is unreachable");
  int list_calls_ = 0;
};

}  // namespace corvane::platform::fake
