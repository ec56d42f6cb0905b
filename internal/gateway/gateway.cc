/*
 * Merges the gateways found through DNS SRV with the configured fallback into one ordered list and
 * hands out its entries one by one. Primary goes back to the front of the list and NextFailover
 * moves one entry on at each call, so a round of attempts starts with Primary. Both take mu_,
 * which guards the list, its age and the position, and both obtain the list from candidates, which
 * rebuilds it once the cached one has expired.
 */
#include "internal/gateway/gateway.h"

#include <algorithm>

#include "internal/gateway/srv_lookup.h"

namespace corvane::gateway {

std::string Endpoint::Address() const {
  // Brackets keep an IPv6 host's colons apart from the port: ::1 with 443 gives [::1]:443.
  if (Host.find(':') != std::string::npos) {
    return "[" + Host + "]:" + std::to_string(Port);
  }
  return Host + ":" + std::to_string(Port);
}

bool Endpoint::Equal(const Endpoint& other) const {
  return Host == other.Host && Port == other.Port;
}

std::vector<Endpoint> EndpointsFromConfig(const std::vector<config::GatewayEntry>& entries) {
  std::vector<Endpoint> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back(Endpoint{e.Host,
                           e.Port == 0 ? 443 : static_cast<int>(e.Port),
                           static_cast<int>(e.Priority),
                           static_cast<int>(e.Weight)});
  }
  return out;
}

Selector::Selector(Options options, const base::Clock& clock)
    : opts_(std::move(options)), clock_(clock) {
  if (opts_.Timeout <= base::Duration::zero()) {
    opts_.Timeout = kDefaultTimeout;
  }
  if (opts_.CacheTTL <= base::Duration::zero()) {
    opts_.CacheTTL = kDefaultCacheTTL;
  }
}

std::optional<Endpoint> Selector::Primary(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  failover_ = 0;
  const auto& list = candidates(ctx);
  if (list.empty()) {
    return std::nullopt;
  }
  return list.front();
}

std::optional<Endpoint> Selector::NextFailover(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  const auto& list = candidates(ctx);
  // Counted before the check: with three entries the calls after Primary return entries 1 and 2,
  // then nothing until Primary resets the position.
  failover_++;
  if (failover_ < list.size()) {
    opts_.Logger.Warn("failover", {{"endpoint", list[failover_].Address()}});
    return list[failover_];
  }
  opts_.Logger.Error("tots els gateways exhaurits");
  return std::nullopt;
}

// Needs mu_ held by the caller. The reference is good until the next rebuild, so callers return a
// copy of the entry.
const std::vector<Endpoint>& Selector::candidates(const base::Context& ctx) {
  base::Time now = clock_.Now();
  if (computed_at_ && !list_.empty()) {
    base::Duration age = now - *computed_at_;
    // A clock that went backwards does not keep a list alive.
    if (age >= base::Duration::zero() && age < opts_.CacheTTL) {
      return list_;
    }
  }

  std::vector<Endpoint> all;
  if (!opts_.Service.empty()) {
    all = discover(ctx);
  }
  all.insert(all.end(), opts_.Fallback.begin(), opts_.Fallback.end());

  // A discovered gateway wins over a fallback entry with the same address.
  std::vector<Endpoint> unique;
  std::vector<std::string> seen;
  for (auto& ep : all) {
    std::string addr = ep.Address();
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) {
      continue;
    }
    seen.push_back(std::move(addr));
    unique.push_back(std::move(ep));
  }
  // Lower priority first, then greater weight, without the random draw of SRV: (10,5), (10,20),
  // (0,1) come out as (0,1), (10,20), (10,5). Stability keeps discovered entries ahead of equal
  // fallback ones.
  std::stable_sort(unique.begin(), unique.end(), [](const Endpoint& a, const Endpoint& b) {
    if (a.Priority != b.Priority) {
      return a.Priority < b.Priority;
    }
    return a.Weight > b.Weight;
  });

  list_ = std::move(unique);
  // A caller that gave up during the lookup is not a DNS failure: its fallback-only list serves
  // this call but is not kept for the next ones.
  if (ctx.Done() && !opts_.Service.empty()) {
    computed_at_.reset();
  } else {
    // now was read before the lookup, so the time the lookup took counts towards the TTL.
    computed_at_ = now;
  }
  return list_;
}

std::vector<Endpoint> Selector::discover(const base::Context& ctx) {
  auto records = internal::LookupSRV(ctx, opts_.Service, opts_.Resolvers, opts_.Timeout);
  if (!records.ok()) {
    opts_.Logger.Warn("DNS SRV ha fallat, s'usarà el fallback",
                      {{"service", opts_.Service}, {"err", records.error()}});
    return {};
  }
  std::vector<Endpoint> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    std::string host = r.Target;
    // Without its final dot a discovered name can match a fallback entry written without one;
    // otherwise the duplicate would stay in the list.
    if (!host.empty() && host.back() == '.') {
      host.pop_back();
    }
    out.push_back(Endpoint{std::move(host), r.Port, r.Priority, r.Weight});
  }
  opts_.Logger.Info("gateways descoberts per SRV", {{"count", out.size()}});
  return out;
}

std::shared_ptr<Selector> NewSelector(Options options, const base::Clock& clock) {
  options.Logger = options.Logger.With({{"component", "gateway"}});
  return std::make_shared<Selector>(std::move(options), clock);
}

}  // namespace corvane::gateway
