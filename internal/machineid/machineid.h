// The machine fingerprint: the machine GUID, the host name and the MAC addresses, taken together
// to notice that an agent's configuration now runs on another machine (a cloned disk image, a
// reinstalled system).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/netif.h"
#include "internal/platform/registry.h"

namespace corvane::machineid {

struct Fingerprint {
  std::string MachineGUID;  // trimmed, lower case; empty when unreadable
  std::string Hostname;     // trimmed
  std::vector<std::string>
      MACs;  // of the interfaces up and not loopback: lower case, unique, sorted
  bool operator==(const Fingerprint&) const = default;
};

// HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid, trimmed and lower-cased; empty when it
// cannot be read.
std::string MachineGUID(platform::Registry& registry);

struct Sources {
  platform::Registry* registry = nullptr;
  platform::NetInterfaces* interfaces = nullptr;
  // The host name; the fingerprint has none when unset.
  std::function<base::Result<std::string>()> hostname;
};

// This machine's fingerprint now.
Fingerprint Current(const Sources& sources);

}  // namespace corvane::machineid
