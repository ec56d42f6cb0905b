/*
 * Runs the process and connection listings against the live system, using subjects the tests know:
 * their own process, its parent, a sleeping child and loopback sockets. Expected values come from
 * independent calls such as getppid, getpwuid and getsockname. Other processes and sockets come
 * and go during a run, so the checks pick out their own entries by PID or port and never compare
 * whole lists.
 */
#include "internal/platform/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/unique_fd.h"
#include "internal/platform/netconn.h"
#include "internal/testing/process.h"

namespace corvane::platform {
namespace {

TEST(Processes, ListHoldsThisProcessWithItsStatistics) {
  auto procs = NewProcesses();
  auto list = procs->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  const ProcessInfo* self = nullptr;
  for (const auto& p : *list) {
    if (p.PID == ::getpid()) {
      self = &p;
    }
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ParentPID, ::getppid());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // This exercises the completion of cut names only if the test binary's name is longer than 15
  // bytes; a shorter one matches without it.
  EXPECT_EQ(self->Name, std::filesystem::path(exe).filename().string())
      << "the full name, not the kernel's 15 bytes";
  EXPECT_GE(self->Threads, 1u);
  EXPECT_GT(self->ResidentBytes, 0u);
  base::Time now = base::Now();
  // The start time is the boot time plus a tick count, so a wrong unit or a missing boot time
  // would land far outside the last hour. The test process itself must be younger than an hour.
  EXPECT_LE(self->StartTime, now);
  EXPECT_GT(self->StartTime, now - std::chrono::hours(1));
}

TEST(Processes, PIDsHoldThisProcessAndItsParentOnce) {
  auto pids = NewProcesses()->PIDs();
  ASSERT_TRUE(pids.ok()) << pids.error().Message();
  // Counting to exactly 1 catches a duplicate as well as a missing entry.
  EXPECT_EQ(std::count(pids->begin(), pids->end(), ::getpid()), 1);
  EXPECT_EQ(std::count(pids->begin(), pids->end(), ::getppid()), 1);
  EXPECT_EQ(std::count_if(pids->begin(), pids->end(), [](int32_t p) { return p <= 0; }), 0);
}

TEST(Processes, DetailsOfThisProcess) {
  auto procs = NewProcesses();
  auto exe = procs->ExePath(::getpid());
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
  auto args = procs->CommandLine(::getpid());
  ASSERT_TRUE(args.ok());
  ASSERT_FALSE(args->empty());
  // Only the file names are compared, because the first argument may be a relative path while the
  // exe link is absolute.
  EXPECT_EQ(std::filesystem::path(args->front()).filename(),
            std::filesystem::path(*exe).filename());
  auto user = procs->UserName(::getpid());
  ASSERT_TRUE(user.ok());
  struct passwd* pw = ::getpwuid(::getuid());  // NOLINT(concurrency-mt-unsafe): test
  // Mirrors the fallback in UserName, so the test also holds where the user has no account entry,
  // as in some containers.
  EXPECT_EQ(*user, pw != nullptr ? std::string(pw->pw_name) : std::to_string(::getuid()));
}

TEST(Processes, GetReadsOneProcessLikeTheList) {
  auto procs = NewProcesses();
  EXPECT_EQ(procs->SelfPID(), ::getpid());
  auto self = procs->Get(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  auto list = procs->List();
  ASSERT_TRUE(list.ok());
  auto it = std::find_if(
      list->begin(), list->end(), [](const ProcessInfo& p) { return p.PID == ::getpid(); });
  ASSERT_NE(it, list->end());
  // Name, parent and start time should be the same in both reads, so they are compared exactly;
  // thread count and memory may move in between and get lower bounds only. Equal start times also
  // show that the boot time Get caches agrees with the one List reads.
  EXPECT_EQ(self->Name, it->Name);
  EXPECT_EQ(self->ParentPID, it->ParentPID);
  EXPECT_EQ(self->StartTime, it->StartTime);
  EXPECT_GE(self->Threads, 1u);
  EXPECT_GT(self->ResidentBytes, 0u);
}

TEST(Processes, GoneProcessIsAnError) {
  auto procs = NewProcesses();
  // This number, 1,073,741,823, lies far above the largest PID that Linux hands out (4,194,304),
  // so no running process can have it.
  auto gone = procs->Get(0x3fffffff);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(base::Code::kNotFound));
  EXPECT_FALSE(procs->ExePath(0x3fffffff).ok());
  EXPECT_FALSE(procs->UserName(0x3fffffff).ok());
  EXPECT_FALSE(procs->CommandLine(0x3fffffff).ok());
}

TEST(Processes, TerminateEndsTheProcessAtOnce) {
  testing::ChildProcess child({"sleep", "60"});
  auto procs = NewProcesses();
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(procs->Terminate(child.pid()));
  // The child would sleep for 60 seconds, so an end within 10 must come from the signal. SIGKILL
  // is 9, which makes the expected status 137.
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 128 + SIGKILL);

  base::Error gone = procs->Terminate(0x3fffffff);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone.Is(base::Code::kNotFound)) << gone.Message();
}

// A listening socket on loopback and a client connected to it, closed when it goes.
struct LoopbackPair {
  base::UniqueFd listener;
  base::UniqueFd client;
  uint16_t port = 0;

  // The ASSERT macros return from the enclosing function, which must be void and cannot be a
  // constructor. They do not stop the caller, so callers wrap this in ASSERT_NO_FATAL_FAILURE.
  void Open() {
    listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one; getsockname then writes
    // it into the address, which connect uses again below.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // No accept is needed: the kernel completes the handshake for a listening socket by itself, so
    // the client is established once connect returns.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
};

TEST(Connections, LoopbackListenerAndEstablishedPair) {
  LoopbackPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  const uint16_t port = pair.port;

  auto list = NewConnections()->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool listening = false;
  bool client_side = false;
  for (const Connection& c : *list) {
    if (c.PID != ::getpid()) {
      continue;
    }
    if (c.State == "LISTEN" && c.LocalPort == port) {
      listening = true;
      EXPECT_EQ(c.LocalIP, "127.0.0.1");
      EXPECT_EQ(c.Protocol, "tcp");
    }
    // The client's end is the one that has the listener's port as its remote port; on the server's
    // end the same number is the local port.
    if (c.State == "ESTABLISHED" && c.RemotePort == port) {
      client_side = true;
      EXPECT_EQ(c.RemoteIP, "127.0.0.1");
      EXPECT_EQ(c.Family, 4);
    }
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(client_side);
}

TEST(Connections, ListWhereKeepsWhatTheFilterAcceptsWithItsOwner) {
  LoopbackPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  const uint16_t port = pair.port;

  auto conns = NewConnections();
  auto kept = conns->ListWhere(
      [&](const Connection& c) { return c.State == "ESTABLISHED" && c.RemotePort == port; });
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // One match is expected, since neither the listener nor the server's end has this port as its
  // remote port. The filter does not look at the PID, so the owner is checked on the result.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].PID, ::getpid());
  EXPECT_EQ((*kept)[0].RemoteIP, "127.0.0.1");
  EXPECT_EQ((*kept)[0].Protocol, "tcp");

  auto none = conns->ListWhere([](const Connection&) { return false; });
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(Connections, UDPSocketsHaveNoState) {
  // This is a plain descriptor with no owner object, so the paths that leave after this point have
  // to close it themselves.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    GTEST_SKIP() << "no IPv6";
  }
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // The bind above asked for port 0; the port the kernel chose is read back here and stays in
  // network byte order until ntohs below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto list = NewConnections()->List();
  ASSERT_TRUE(list.ok());
  bool found = false;
  for (const Connection& c : *list) {
    if (c.Protocol == "udp" && c.LocalPort == ntohs(a.sin6_port) && c.PID == ::getpid()) {
      found = true;
      EXPECT_EQ(c.State, "NONE");
      EXPECT_EQ(c.LocalIP, "::1");
      EXPECT_EQ(c.Family, 6);
    }
  }
  EXPECT_TRUE(found);
  ::close(fd);
}

TEST(Connections, StateNames) {
  EXPECT_EQ(TCPStateName(1), "ESTABLISHED");
  EXPECT_EQ(TCPStateName(2), "SYN_SENT");
  EXPECT_EQ(TCPStateName(6), "TIME_WAIT");
  EXPECT_EQ(TCPStateName(10), "LISTEN");
  // Numbers outside the kernel's TCP states, below as well as above the range, get a name too and
  // are not errors.
  EXPECT_EQ(TCPStateName(0), "UNKNOWN");
  EXPECT_EQ(TCPStateName(99), "UNKNOWN");
}

}  // namespace
}  // namespace corvane::platform
