// How the machine is seen on the network: its interface addresses and MAC addresses, its public
// address as an outside service sees it, and the one address and MAC that identify it best (those
// of outgoing traffic). The status and the start record show the whole picture, the sender
// attaches the host fields to what it sends, and the identity check uses the MAC list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/platform/netif.h"

namespace corvane::netinfo {

inline constexpr base::Duration kLocalTTL = std::chrono::minutes(5);
// Counted from the last attempt, successful or not.
inline constexpr base::Duration kPublicTTL = std::chrono::minutes(30);
// Bound of one whole public-address lookup.
inline constexpr base::Duration kLookupTimeout = std::chrono::seconds(8);
// Only this much of the service's answer is read.
inline constexpr size_t kMaxBodyBytes = 128;
inline constexpr std::string_view kDisabledText = "consulta desactivada per configuració";

struct Info {
  std::vector<std::string> PrivateIPs;
  std::vector<std::string> MACs;
  std::string PublicIP;
  std::string PublicIPError;
  bool operator==(const Info&) const = default;
};

// {"private_ips", "macs", "public_ip", "public_ip_error"}: the lists are null when empty, the
// texts left out when empty.
void to_json(nlohmann::json& j, const Info& info);
void to_json(nlohmann::ordered_json& j, const Info& info);

// Lower-case two-digit hexadecimal bytes joined by ":" (00:1a:2b:3c:4d:5e).
std::string FormatMAC(const std::vector<uint8_t>& hw);

struct Addresses {
  std::vector<std::string> IPs;
  std::vector<std::string> MACs;
};
// The addresses and MACs of the interfaces that are up and not loopback: MACs unique, addresses
// neither loopback nor link-local, both sorted. Empty when the interfaces cannot be listed.
Addresses LocalAddresses(platform::NetInterfaces& interfaces);

// Asks the service at `url` for this machine's public address, within `timeout` (and the
// context). Fails with "resposta inesperada: <status line>" for a status other than 200 and with
// "resposta no és una adreça IP: <text>" when the first 128 bytes, trimmed, are not an address.
base::Result<std::string> FetchPublicIP(const base::Context& ctx,
                                        const std::string& url,
                                        base::Duration timeout = kLookupTimeout);

struct HostFields {
  std::string PrimaryIP;
  std::string PublicIP;
  std::string PrimaryMAC;
};

class Collector {
 public:
  struct Options {
    std::string PublicIPURL;
    bool PublicIPEnabled = true;
    base::Duration LookupTimeout = kLookupTimeout;
    // Where outgoing traffic is assumed to go when choosing the primary address; nothing is
    // sent there.
    std::string PrimaryProbeIP = "8.8.8.8";
    uint16_t PrimaryProbePort = 80;
  };

  // `interfaces` and `clock` must outlive the collector.
  Collector(Options options, platform::NetInterfaces& interfaces, const base::Clock& clock);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // A copy of the current information: the local addresses refreshed when older than their
  // lifetime, the public address as the last lookup left it. Never waits for a lookup.
  Info Get();
  // Looks the public address up now, bounded by lookup_timeout and `ctx`, and keeps the answer
  // (on failure the error beside the previous address). The collector's lock is not held during
  // the lookup; while another lookup is under way this returns at once and leaves it to that one.
  void RefreshPublic(const base::Context& ctx) EXCLUDES(mu_);
  // The refresh task: looks the public address up whenever the last attempt is kPublicTTL old
  // (at once when there was none), until `ctx` ends. Returns at once when lookups are disabled.
  base::Error Run(const base::Context& ctx) EXCLUDES(mu_);
  // The primary address and its MAC (either may be empty).
  std::pair<std::string, std::string> Primary() EXCLUDES(mu_);
  // Primary address, public address, primary MAC: the sender's host information. Served from
  // what is cached; never waits for a lookup.
  netinfo::HostFields HostFields() EXCLUDES(mu_);

 private:
  void refreshLocal() REQUIRES(mu_);
  base::Duration untilNextLookup() EXCLUDES(mu_);

  Options opt_;
  platform::NetInterfaces& interfaces_;
  const base::Clock& clock_;
  base::Mutex mu_;
  Info info_ GUARDED_BY(mu_);
  base::Time local_at_ GUARDED_BY(mu_){};   // zero before the first refresh
  base::Time public_at_ GUARDED_BY(mu_){};  // end of the last attempt; zero before the first
  bool lookup_running_ GUARDED_BY(mu_) = false;
  base::Time lookup_started_ GUARDED_BY(mu_){};
};

}  // namespace corvane::netinfo
