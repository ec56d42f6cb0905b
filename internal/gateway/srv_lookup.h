// One DNS SRV lookup through c-ares, used by the selector.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace corvane::gateway::internal {

struct SRVRecord {
  std::string Target;  // as the answer gives it, trailing dot included
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// Looks up the SRV records of `name` exactly as written (no search domains, no labels added),
// in the order the answer lists them. The whole lookup is bounded by `timeout` and by `ctx`.
//
// With `resolvers` ("ip:port" or "[ipv6]:port"), every connection the DNS client opens (the UDP
// exchange, a TCP retry after a truncated answer, a retry after a failure) goes to the next
// entry of the list, in list order, starting with the first at every lookup; each attempt is
// bounded by `timeout`. Without resolvers, the operating system's resolver configuration is used.
base::Result<std::vector<SRVRecord>> LookupSRV(const base::Context& ctx,
                                               std::string_view name,
                                               const std::vector<std::string>& resolvers,
                                               base::Duration timeout);

}  // namespace corvane::gateway::internal
