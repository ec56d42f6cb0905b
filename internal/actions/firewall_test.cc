// Blocking and unblocking for real with nftables, inside a network namespace of the test's own so
// that the machine's firewall is never touched: a blocked loopback address stops answering,
// unblocking brings it back, and no rule is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/actions/actions.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"

namespace corvane::actions {
namespace {

using namespace std::chrono_literals;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

base::Error bringLoopbackUp() {
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return base::ErrnoError(errno, "SIOCGIFFLAGS", "lo");
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return base::ErrnoError(errno, "SIOCSIFFLAGS", "lo");
  }
  return base::Ok();
}

// A listening socket on `ip`, port chosen by the system.
base::UniqueFd listenOn(const std::string& ip, Endpoint& where) {
  const int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&where.addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    where.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&where.addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    where.len = sizeof(sockaddr_in6);
  }
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where.addr), where.len) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where.addr), &where.len) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Whether a connection to `to` is answered within a second. Loopback answers at once; a dropped
// packet never does.
bool answers(const Endpoint& to) {
  base::UniqueFd fd(::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  struct pollfd p {
    fd.get(), POLLOUT, 0
  };
  if (::poll(&p, 1, 1000) != 1) {
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The rules of the agent's table, from nft itself.
size_t ruleCount() {
  auto res = platform::RealCommandRunner().Run(
      base::Context(), linux_tools::ListFirewallRules(), std::chrono::seconds(10));
  if (!res.ok() || res->exit_code != 0) {
    return 0;  // no table, no rules
  }
  auto doc = nlohmann::json::parse(res->out, nullptr, false);
  size_t n = 0;
  if (doc.is_object() && doc["nftables"].is_array()) {
    for (const auto& item : doc["nftables"]) {
      n += item.contains("rule") ? 1 : 0;
    }
  }
  return n;
}

bool haveNft() {
  auto res = platform::RealCommandRunner().Run(
      base::Context(), {"nft", "--version"}, std::chrono::seconds(10));
  return res.ok() && res->exit_code == 0;
}

TEST(FirewallTest, ABlockedLoopbackAddressStopsAnsweringUntilUnblocked) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test makes a network namespace of its own and sets nftables "
                    "rules in it";
  }
  if (!haveNft()) {
    GTEST_SKIP() << "nft is not installed (scripts/setup-deps.sh installs nftables)";
  }
  testing::TempDir dir;
  testing::LogCapture log;
  platform::fake::Processes procs;
  detlog::Log detections;
  Handler handler(log.logger(),
                  Options{.QuarantineDir = dir / "quarantine", .Tools = Tools::kLinux},
                  Facilities{.FS = platform::RealFileSystem(),
                             .Runner = platform::RealCommandRunner(),
                             .Processes = procs,
                             .Clock = base::SystemClock(),
                             .Detections = detections});

  // Everything runs on a thread moved into a fresh network namespace; the programs it starts
  // inherit it, and it vanishes with the thread.
  std::string skip;
  std::thread netns([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "no network namespace of our own here: " + base::ErrnoError(errno).Message();
      return;
    }
    ASSERT_FALSE(bringLoopbackUp());

    Endpoint blocked, other, v6;
    base::UniqueFd l1 = listenOn("127.0.0.2", blocked);
    base::UniqueFd l2 = listenOn("127.0.0.3", other);
    base::UniqueFd l3 = listenOn("::1", v6);
    ASSERT_TRUE(l1.valid() && l2.valid());
    ASSERT_TRUE(answers(blocked));
    ASSERT_TRUE(answers(other));

    EXPECT_TRUE(handler.Execute(base::Context(), "block_ip", "127.0.0.2", "", "").ok());
    EXPECT_EQ(ruleCount(), 2u);
    EXPECT_FALSE(answers(blocked));
    EXPECT_TRUE(answers(other)) << "only the blocked address is cut off";

    if (l3.valid() && answers(v6)) {
      EXPECT_TRUE(handler.Execute(base::Context(), "block_ip", "::1", "", "").ok());
      EXPECT_FALSE(answers(v6));
      EXPECT_TRUE(handler.Execute(base::Context(), "unblock_ip", "::1", "", "").ok());
      EXPECT_TRUE(answers(v6));
      EXPECT_FALSE(answers(blocked)) << "unblocking one address leaves the other's rules";
    }

    EXPECT_TRUE(handler.Execute(base::Context(), "unblock_ip", "127.0.0.2", "", "").ok());
    EXPECT_TRUE(answers(blocked));
    EXPECT_EQ(ruleCount(), 0u) << "no rule is left behind";

    // Unblocking what was never blocked succeeds and changes nothing.
    EXPECT_TRUE(handler.Execute(base::Context(), "unblock_ip", "127.0.0.9", "", "").ok());
    EXPECT_EQ(ruleCount(), 0u);
  });
  netns.join();
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
}

}  // namespace
}  // namespace corvane::actions
