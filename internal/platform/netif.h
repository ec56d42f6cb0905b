// Network interfaces as the agent sees them: name, state, hardware address and addresses, and
// the local address the system would use for outgoing traffic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

// An IPv4 or IPv6 address.
struct IPAddress {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  // Network byte order; IPv4 uses the first 4 bytes.
  std::array<uint8_t, 16> bytes{};

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted IPv4 or IPv6 text (no zone); nullopt for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);

  // Dotted IPv4, compressed IPv6.
  std::string Text() const;
  // 127.0.0.0/8, ::1.
  bool IsLoopback() const;
  // 169.254.0.0/16, fe80::/10.
  bool IsLinkLocalUnicast() const;

  bool operator==(const IPAddress&) const = default;
};

struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  // Empty when the interface has none (or only zeros).
  std::vector<uint8_t> HardwareAddr;
  std::vector<IPAddress> Addrs;
};

class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  // Every interface of the machine with its addresses.
  virtual base::Result<std::vector<NetInterface>> List() = 0;
  // The local address the system would send from to reach `dest` on UDP `port`; nothing is
  // sent.
  virtual base::Result<IPAddress> OutboundAddress(const IPAddress& dest, uint16_t port) = 0;
};

// This machine's interfaces (getifaddrs, AF_PACKET for hardware addresses with sysfs as the
// fallback, a connected datagram socket for the outbound address). Stateless.
NetInterfaces& SystemNetInterfaces();

}  // namespace corvane::platform
