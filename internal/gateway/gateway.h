// Gateway discovery and failover: the ordered list of candidate gateways (announced by a DNS SRV
// record, then the configured fallback list), the one to use now and the next one to try when
// the current one does not answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/config/config.h"

namespace corvane::gateway {

// One gateway address.
struct Endpoint {
  std::string Host;  // host name or IP literal, without a trailing dot
  int Port = 0;
  int Priority = 0;  // lower is preferred
  int Weight = 0;    // among equal priorities, higher is preferred

  // The dial address "host:port"; an IPv6 literal is bracketed ("[::1]:443").
  std::string Address() const;
  // Same host (byte for byte) and port; priority and weight are ignored.
  bool Equal(const Endpoint& other) const;
};

// The "gateway_fallback" entries of the configuration as endpoints (a port of 0 becomes 443).
std::vector<Endpoint> EndpointsFromConfig(const std::vector<config::GatewayEntry>& entries);

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultCacheTTL = std::chrono::minutes(5);

struct Options {
  // Full SRV owner name of the gateways; empty disables discovery.
  std::string Service;
  // Always candidates, after the discovered ones.
  std::vector<Endpoint> Fallback;
  // DNS servers ("ip:port", "[ipv6]:port"); empty means the operating system's resolver.
  std::vector<std::string> Resolvers;
  // Bound of one SRV lookup and of each connection to a DNS server; kDefaultTimeout when zero.
  base::Duration Timeout{};
  // How long a computed list is reused; kDefaultCacheTTL when zero.
  base::Duration CacheTTL{};
  // Receives the selector's messages as given (NewSelector tags it with component=gateway).
  base::Logger Logger;
};

// Thread-safe: every operation holds the selector's mutex for its whole duration, DNS lookup
// included.
class Selector {
 public:
  // `clock` times the cache and must outlive the selector.
  Selector(Options options, const base::Clock& clock);
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // The first candidate, or nullopt when there is none. Resets the failover position, so each
  // operation of the caller starts at the most preferred gateway. `ctx` bounds a DNS lookup.
  std::optional<Endpoint> Primary(const base::Context& ctx);
  // The candidate after the one last handed out, or nullopt (logged) once the list is exhausted.
  std::optional<Endpoint> NextFailover(const base::Context& ctx);

  const Options& options() const { return opts_; }

 private:
  const std::vector<Endpoint>& candidates(const base::Context& ctx) REQUIRES(mu_);
  std::vector<Endpoint> discover(const base::Context& ctx);

  Options opts_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::vector<Endpoint> list_ GUARDED_BY(mu_);
  std::optional<base::Time> computed_at_ GUARDED_BY(mu_);
  size_t failover_ GUARDED_BY(mu_) = 0;
};

// A selector shared by the sender and the agent. Zero durations take the defaults; the options'
// Logger is tagged with component=gateway here, so pass the untagged main logger.
std::shared_ptr<Selector> NewSelector(Options options, const base::Clock& clock);

}  // namespace corvane::gateway
