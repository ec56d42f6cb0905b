// An in-memory NetInterfaces for tests: the interfaces and outbound address a test sets.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/netif.h"

namespace corvane::platform::fake {

class FakeNetInterfaces final : public NetInterfaces {
 public:
  void Set(std::vector<NetInterface> interfaces) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(interfaces);
  }
  // A listing error until cleared.
  void FailList(base::Error err) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(err);
  }
  // The outbound address; an error (the default) means no route.
  void SetOutbound(base::Result<IPAddress> outbound) {
    std::lock_guard lock(mu_);
    outbound_ = std::move(outbound);
  }
  int ListCalls() const {
    std::lock_guard lock(mu_);
    return list_calls_;
  }

  base::Result<std::vector<NetInterface>> List() override {
    std::lock_guard lock(mu_);
    list_calls_++;
    if (list_error_) {
      return list_error_;
    }
    return interfaces_;
  }
  base::Result<IPAddress> OutboundAddress(const IPAddress& /*dest*/, uint16_t /*port*/) override {
    std::lock_guard lock(mu_);
    return outbound_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<NetInterface> interfaces_;
  base::Error list_error_;
  base::Result<IPAddress> outbound_ = base::Error("network is unreachable");
  int list_calls_ = 0;
};

}  // namespace corvane::platform::fake
