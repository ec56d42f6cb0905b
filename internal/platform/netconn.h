// The connection facility: the system's TCP and UDP sockets over IPv4 and IPv6 with their owning
// processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

struct Connection {
  std::string Protocol;  // "tcp" or "udp"
  int Family = 4;        // 4 or 6
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string RemoteIP;
  uint16_t RemotePort = 0;
  // TCP state: "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
  // "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV"; "NONE" for UDP.
  std::string State;
  int32_t PID = 0;  // 0 when the owner is unknown or not visible
};

class Connections {
 public:
  virtual ~Connections() = default;
  // TCP over IPv4 and IPv6, then UDP over IPv4 and IPv6, each in the system's order.
  virtual base::Result<std::vector<Connection>> List() = 0;
  // The connections `keep` accepts, in List()'s order. `keep` sees every field but PID, which is
  // found afterwards for the kept ones only: finding owners walks every process's descriptors,
  // so a filter that keeps none costs no walk. The default filters List().
  virtual base::Result<std::vector<Connection>> ListWhere(
      const std::function<bool(const Connection&)>& keep);
};

// The connection table of this machine, from /proc/net/{tcp,tcp6,udp,udp6}; owners found through
// the socket links under /proc/<pid>/fd.
std::unique_ptr<Connections> NewConnections();

// The state name of a /proc/net/tcp state code (1 is "ESTABLISHED"); "UNKNOWN" otherwise.
std::string TCPStateName(int code);

}  // namespace corvane::platform
