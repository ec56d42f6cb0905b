/*
 * Lists network interfaces with their addresses, finds the local address the system would use
 * towards a destination, and converts IP addresses between text and bytes. Both queries turn
 * socket structures into the same IPAddress value, which keeps its bytes in network order: the
 * first 4 count for IPv4, all 16 for IPv6. Each query works on local data and releases its list or
 * socket before returning.
 */
#include "internal/platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace corvane::platform {

namespace {

// True for an empty vector as well.
bool allZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// "00:1a:2b:3c:4d:5e" from /sys/class/net/<name>/address, for interfaces without an AF_PACKET
// entry.
std::vector<uint8_t> sysfsHardwareAddr(const std::string& name) {
  auto text = base::ReadFile("/sys/class/net/" + name + "/address");
  if (!text.ok()) {
    return {};
  }
  std::string_view s = base::TrimSpace(*text);
  std::vector<uint8_t> out;
  while (s.size() >= 2) {
    unsigned v = 0;
    for (char c : s.substr(0, 2)) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      // One character that is not a hex digit discards the whole address, including bytes already
      // read.
      if (d < 0) {
        return {};
      }
      // The first digit ends up as the high half: "1a" gives 1 * 16 + 10 = 26.
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint8_t>(v));
    s.remove_prefix(2);
    if (!s.empty()) {
      if (s[0] != ':') {
        return {};
      }
      s.remove_prefix(1);
    }
  }
  return out;
}

// Anything but AF_INET is read as sockaddr_in6, so callers must pass one of these two families.
// `family` is set only for IPv6; IPv4 relies on the value a new IPAddress starts with.
IPAddress fromSockaddr(const sockaddr* sa) {
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.family = IPAddress::Family::kV6;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  }
  return ip;
}

class LinuxNetInterfaces final : public NetInterfaces {
 public:
  base::Result<std::vector<NetInterface>> List() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return base::ErrnoError(errno, "getifaddrs");
    }
    // getifaddrs gives one entry per address; gather them per interface, in first-seen order.
    std::vector<NetInterface> out;
    std::map<std::string, size_t> index;
    std::map<std::string, bool> has_packet;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      std::string name = a->ifa_name == nullptr ? "" : a->ifa_name;
      // For a new name the stored number is the slot that push_back fills next. Positions stay
      // valid when the vector grows, which pointers to its elements would not.
      auto [it, added] = index.emplace(name, out.size());
      if (added) {
        out.push_back(NetInterface{.Name = name});
      }
      NetInterface& ifc = out[it->second];
      ifc.Up = ifc.Up || (a->ifa_flags & IFF_UP) != 0;
      ifc.Loopback = ifc.Loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
      // An entry can come without an address; its name and flags have been recorded by now.
      if (a->ifa_addr == nullptr) {
        continue;
      }
      switch (a->ifa_addr->sa_family) {
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
          // sll_halen can be larger than the sll_addr array, as hardware addresses of some link
          // types are longer, so the copy is capped at the array's size.
          size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
          std::vector<uint8_t> hw(ll->sll_addr, ll->sll_addr + n);
          // An all-zero address, as loopback has, is reported as no address.
          ifc.HardwareAddr = allZero(hw) ? std::vector<uint8_t>{} : hw;
          has_packet[name] = true;
          break;
        }
        case AF_INET:
        case AF_INET6:
          ifc.Addrs.push_back(fromSockaddr(a->ifa_addr));
          break;
        default:
          break;
      }
    }
    ::freeifaddrs(list);
    for (NetInterface& ifc : out) {
      // This asks whether an AF_PACKET entry was seen, not whether it gave an address, so an
      // all-zero one does not lead to a second lookup.
      if (!has_packet[ifc.Name]) {
        std::vector<uint8_t> hw = sysfsHardwareAddr(ifc.Name);
        ifc.HardwareAddr = allZero(hw) ? std::vector<uint8_t>{} : hw;
      }
    }
    return out;
  }

  base::Result<IPAddress> OutboundAddress(const IPAddress& dest, uint16_t port) override {
    bool v6 = dest.family == IPAddress::Family::kV6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return base::ErrnoError(errno, "socket");
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      // The port is a host number and needs htons; the address bytes are in network order already
      // and are copied as they are.
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, dest.bytes.data(), 16);
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, dest.bytes.data(), 4);
      len = sizeof *in;
    }
    // Connecting a datagram socket only picks the route and the source address.
    base::Result<IPAddress> result = base::Error("no local address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // errno is read here, before close below can overwrite it. Both outcomes go through `result`
      // so that the socket is closed on each path.
      result = base::ErrnoError(errno, "connect");
    } else {
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        result = base::ErrnoError(errno, "getsockname");
      } else {
        result = fromSockaddr(reinterpret_cast<sockaddr*>(&local));
      }
    }
    ::close(fd);
    return result;
  }
};

}  // namespace

IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton stops at a NUL: "1.2.3.4\0junk" would otherwise pass as an address.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  IPAddress ip;
  // IPv4 is tried first. Text such as "::1" fails here and is parsed again as IPv6, and only then
  // does the family change.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  ip.family = Family::kV6;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  bool v6 = family == Family::kV6;
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) {
    return {};
  }
  return buf;
}

bool IPAddress::IsLoopback() const {
  if (family == Family::kV4) {
    return bytes[0] == 127;
  }
  static constexpr std::array<uint8_t, 16> kV6Loopback{
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (family == Family::kV4) {
    return bytes[0] == 169 && bytes[1] == 254;
  }
  // fe80::/10 fixes ten bits: the first byte and the top two of the second, which the mask 0xc0
  // keeps. fe80 to febf match; fec0 does not, as 0xc0 & 0xc0 is 0xc0.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// Built on the first call and shared from then on; the object has no fields of its own, so callers
// share no data through it.
NetInterfaces& SystemNetInterfaces() {
  static LinuxNetInterfaces interfaces;
  return interfaces;
}

}  // namespace corvane::platform
