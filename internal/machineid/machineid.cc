/*
 * Gathers the machine GUID, host name and MAC addresses into one fingerprint, leaving a part empty
 * when its source is unset or fails instead of reporting an error.
 */
#include "internal/machineid/machineid.h"

#include "internal/base/strings.h"
#include "internal/netinfo/netinfo.h"

namespace corvane::machineid {

std::string MachineGUID(platform::Registry& registry) {
  auto guid = registry.GetString(platform::kCryptographyKey, platform::kMachineGuidValue);
  if (!guid.ok()) {
    return {};
  }
  // Fingerprints are compared exactly, so without this a GUID differing only in letter case would
  // look like another machine.
  return base::ToLowerASCII(base::TrimSpace(*guid));
}

Fingerprint Current(const Sources& sources) {
  Fingerprint fp;
  if (sources.registry != nullptr) {
    fp.MachineGUID = MachineGUID(*sources.registry);
  }
  if (sources.hostname) {
    if (auto host = sources.hostname(); host.ok()) {
      fp.Hostname = std::string(base::TrimSpace(*host));
    }
  }
  if (sources.interfaces != nullptr) {
    fp.MACs = netinfo::LocalAddresses(*sources.interfaces).MACs;
  }
  return fp;
}

}  // namespace corvane::machineid
