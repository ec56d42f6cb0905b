/*
 * Lists the machine's TCP and UDP sockets with the process that owns each, where one can be found.
 * The kernel's tables give addresses, state and a socket inode but no process, so the work has two
 * stages: parse the tables into rows, then walk the descriptors of the processes under /proc to
 * map inodes to PIDs. The walk is the costly part, so a filtered listing applies its filter
 * between the stages and searches only for the inodes that are left.
 */
#include "internal/platform/netconn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/file.h"

namespace corvane::platform {

namespace {

struct Table {
  const char* path;
  const char* protocol;
  int family;
};

// IPv4 and IPv6 tables share a protocol name; the family column tells them apart and sets the
// address length parseEndpoint expects.
constexpr Table kTables[] = {
    {"/proc/net/tcp", "tcp", 4},
    {"/proc/net/tcp6", "tcp", 6},
    {"/proc/net/udp", "udp", 4},
    {"/proc/net/udp6", "udp", 6},
};

// Fails unless all of `s` is hexadecimal and fits 32 bits; an empty string fails too.
bool parseHex32(std::string_view s, uint32_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90": the address as the kernel prints its 32-bit words (in this machine's byte
// order) and the port in hexadecimal.
bool parseEndpoint(std::string_view s, int family, std::string& ip, uint16_t& port) {
  // The address is bare hex digits even for IPv6, so the first colon is the one before the port.
  auto colon = s.find(':');
  if (colon == s.npos) {
    return false;
  }
  std::string_view addr = s.substr(0, colon);
  uint32_t p = 0;
  if (!parseHex32(s.substr(colon + 1), p) || p > 0xFFFF) {
    return false;
  }
  port = static_cast<uint16_t>(p);
  size_t words = family == 4 ? 1 : 4;
  // Each word is exactly eight digits: 8 characters for IPv4, 32 for IPv6. This also keeps the
  // substr calls below in range.
  if (addr.size() != words * 8) {
    return false;
  }
  unsigned char bytes[16] = {};
  for (size_t w = 0; w < words; w++) {
    uint32_t v = 0;
    if (!parseHex32(addr.substr(w * 8, 8), v)) {
      return false;
    }
    std::memcpy(bytes + w * 4, &v, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr) {
    return false;
  }
  ip = text;
  return true;
}

// Runs of spaces count as one separator, so the padded columns yield no empty fields. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      i++;
    }
    size_t j = i;
    while (j < line.size() && line[j] != ' ') {
      j++;
    }
    if (j > i) {
      out.push_back(line.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Socket inode -> owning process, from the "socket:[inode]" links of every visible process; with
// `wanted`, only for those inodes, and the walk ends once all are found.
std::unordered_map<uint64_t, int32_t> socketOwners(
    const std::unordered_set<uint64_t>* wanted = nullptr) {
  std::unordered_map<uint64_t, int32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return owners;
  }
  char link[64];
  while (dirent* e = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe): own DIR stream
    int32_t pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names made up entirely of digits are processes; /proc holds other entries as well.
    if (ec != std::errc() || p != name.data() + name.size()) {
      continue;
    }
    std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process may have exited since readdir, or its descriptors may be closed to this user.
    // Its sockets then simply get no owner from it.
    if (fds == nullptr) {
      continue;
    }
    while (dirent* f = ::readdir(fds)) {  // NOLINT(concurrency-mt-unsafe)
      if (f->d_name[0] == '.') {
        continue;
      }
      std::string path = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) {
        continue;
      }
      // readlink adds no terminating NUL, so the length has to come from `n`.
      std::string_view target(link, static_cast<size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) {
        continue;
      }
      uint64_t inode = 0;
      // 8 is the length of "socket:[" and 9 counts the closing bracket too: "socket:[1234]" has 13
      // characters, which leaves 4 digits.
      std::string_view digits = target.substr(8, target.size() - 9);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc() &&
          (wanted == nullptr || wanted->contains(inode))) {
        // emplace keeps the first entry, so a socket shared by several processes, as after a fork,
        // is credited to the first one met.
        owners.emplace(inode, pid);
      }
    }
    ::closedir(fds);
    // `owners` holds nothing but wanted inodes here, so equal sizes mean all were found. Breaking
    // after closedir(fds) leaves only `proc` to close.
    if (wanted != nullptr && owners.size() >= wanted->size()) {
      break;
    }
  }
  ::closedir(proc);
  return owners;
}

class LinuxConnections final : public Connections {
 public:
  base::Result<std::vector<Connection>> List() override { return list(nullptr); }
  // `keep` is called before owners are looked up, so it can judge by address, port, protocol,
  // family and state, but not by PID.
  base::Result<std::vector<Connection>> ListWhere(
      const std::function<bool(const Connection&)>& keep) override {
    return list(&keep);
  }

 private:
  base::Result<std::vector<Connection>> list(const std::function<bool(const Connection&)>* keep) {
    struct Row {
      Connection conn;
      uint64_t inode;
    };
    std::vector<Row> rows;
    size_t tables_read = 0;
    base::Error first_err;
    for (const Table& t : kTables) {
      auto data = base::ReadFile(t.path);
      if (!data.ok()) {
        // An IPv6-less kernel has no tcp6/udp6; only a machine with no table at all fails.
        if (first_err.ok()) {
          first_err = data.error();
        }
        continue;
      }
      tables_read++;
      std::string_view text(*data);
      bool header = true;
      while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
        if (header) {
          header = false;
          continue;
        }
        auto f = fields(line);
        // The inode is the tenth field, f[9]; a shorter line cannot be used.
        if (f.size() < 10) {
          continue;
        }
        Row row;
        Connection& c = row.conn;
        c.Protocol = t.protocol;
        c.Family = t.family;
        uint32_t state = 0;
        if (!parseEndpoint(f[1], t.family, c.LocalIP, c.LocalPort) ||
            !parseEndpoint(f[2], t.family, c.RemoteIP, c.RemotePort) || !parseHex32(f[3], state)) {
          continue;
        }
        // The state column is translated for TCP only; UDP rows get a fixed name.
        c.State =
            std::string_view(t.protocol) == "tcp" ? TCPStateName(static_cast<int>(state)) : "NONE";
        if (keep != nullptr && !(*keep)(c)) {
          continue;
        }
        // Stays 0 if no number can be read. The code below takes 0 as "no socket inode" and looks
        // up no owner for it.
        row.inode = 0;
        std::from_chars(f[9].data(), f[9].data() + f[9].size(), row.inode);
        rows.push_back(std::move(row));
      }
    }
    if (tables_read == 0) {
      return first_err;
    }
    std::unordered_map<uint64_t, int32_t> owners;
    if (keep == nullptr) {
      owners = socketOwners();
    } else {
      std::unordered_set<uint64_t> wanted;
      for (const Row& r : rows) {
        if (r.inode != 0) {
          wanted.insert(r.inode);
        }
      }
      // With nothing to look for, the walk through /proc is skipped altogether.
      if (!wanted.empty()) {
        owners = socketOwners(&wanted);
      }
    }
    std::vector<Connection> out;
    out.reserve(rows.size());
    for (Row& r : rows) {
      // A row without a known owner is still returned, its PID left as it was.
      if (auto it = owners.find(r.inode); r.inode != 0 && it != owners.end()) {
        r.conn.PID = it->second;
      }
      out.push_back(std::move(r.conn));
    }
    return out;
  }
};

}  // namespace

// The code is the index into the names: state 0A in the table is 10, LISTEN. Zero, negative and
// too large codes all give UNKNOWN.
std::string TCPStateName(int code) {
  static const char* const kNames[] = {"UNKNOWN",
                                       "ESTABLISHED",
                                       "SYN_SENT",
                                       "SYN_RECV",
                                       "FIN_WAIT1",
                                       "FIN_WAIT2",
                                       "TIME_WAIT",
                                       "CLOSE",
                                       "CLOSE_WAIT",
                                       "LAST_ACK",
                                       "LISTEN",
                                       "CLOSING",
                                       "NEW_SYN_RECV"};
  if (code < 1 || code >= static_cast<int>(std::size(kNames))) {
    return "UNKNOWN";
  }
  return kNames[code];
}

// The general form, for implementations without their own filter: it builds the full list first,
// so `keep` sees whatever List filled in.
base::Result<std::vector<Connection>> Connections::ListWhere(
    const std::function<bool(const Connection&)>& keep) {
  auto all = List();
  if (!all.ok()) {
    return all.error();
  }
  std::vector<Connection> out;
  for (Connection& c : *all) {
    if (keep(c)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::unique_ptr<Connections> NewConnections() { return std::make_unique<LinuxConnections>(); }

}  // namespace corvane::platform
