/*
 * Tests the two sweeps against the real operating system and against fake process and connection
 * lists. The real cases run a copy of /bin/sleep from /tmp and open a loopback connection, then
 * pick their own entries out of whatever else the machine shows. The fake cases go through the
 * rules in tables: which paths, states and ports count, and what severity follows. The fixture's
 * fake clock is shared with the collector it makes, so the repeat interval is tested by advancing
 * time instead of waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/collector/collector.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing key gives an empty list. RawData is dereferenced unchecked, which suits the process
// sweep's records, since processAnomalies puts raw data on each one.
std::vector<std::string> jsonList(const model::Log& log, const char* key) {
  return log.RawData->Value(key).value_or(nlohmann::json::array()).get<std::vector<std::string>>();
}

// The result points into `logs`, so it must not outlive that vector; null when no record has the
// pid.
const model::Log* findPID(const std::vector<model::Log>& logs, int pid) {
  for (const auto& l : logs) {
    if (l.ProcessPID == std::to_string(pid)) {
      return &l;
    }
  }
  return nullptr;
}

// A directory under /tmp itself (not $TMPDIR), since "/tmp/" is what the sweep looks for.
class TmpDir {
 public:
  TmpDir() {
    std::string tmpl = "/tmp/corvane-sweep-XXXXXX";
    // mkdtemp writes the final name over the X's in place, hence the mutable string, copied to
    // path_ afterwards. EXPECT is used because a fatal assertion cannot return from a constructor.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TmpDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// True once `pid` has finished exec'ing `args`: the kernel shows the new executable first and
// sets the name and then the command line later, so the command line is the last thing to wait
// for.
bool execFinished(platform::Processes& procs, int pid, const std::vector<std::string>& args) {
  // A command line that cannot be read yet counts as not finished, just like one that still
  // differs.
  return testing::WaitFor([&] {
    auto got = procs.CommandLine(pid);
    return got.ok() && *got == args;
  });
}

// Takes the effective user, which the child process inherits. An account without a passwd entry is
// given by its number.
std::string currentUser() {
  struct passwd* pw = ::getpwuid(::geteuid());  // NOLINT(concurrency-mt-unsafe): test setup
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

class SweepTest : public ::testing::Test {
 protected:
  // Either source may be null: the sweep that needs it then returns no records, so a test passes
  // just the one it is about.
  std::unique_ptr<Collector> make(std::shared_ptr<platform::Processes> p,
                                  std::shared_ptr<platform::Connections> c) {
    Sources s;
    s.Processes = std::move(p);
    s.Connections = std::move(c);
    return Collector::New(cap_.logger(), {}, std::move(s), clock_);
  }

  // Fixture members, so that the logger and the clock outlive the collectors made in the test
  // bodies.
  testing::LogCapture cap_;
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 56))};
};

TEST_F(SweepTest, RealProcessFromATemporaryDirectory) {
  TmpDir dir;
  fs::path exe = dir.path() / "sleeper";
  // The sweep judges the path of the executable, so a harmless program copied below /tmp is enough
  // to be flagged.
  fs::copy_file("/bin/sleep", exe);
  const std::vector<std::string> args = {exe.string(), "60"};
  testing::ChildProcess child(args);
  ASSERT_GT(child.pid(), 0);
  auto procs = platform::NewProcesses();
  ASSERT_TRUE(execFinished(*procs, child.pid(), args));
  auto c = make(std::move(procs), nullptr);
  std::vector<model::Log> logs = c->processAnomalies(base::Context::Background());
  // Other processes of the machine may be flagged as well, so the record is looked up by pid and
  // the total is not checked.
  ASSERT_NE(findPID(logs, child.pid()), nullptr);
  const model::Log& log = *findPID(logs, child.pid());
  EXPECT_EQ(log.Source, "process_monitor");
  EXPECT_EQ(log.EventType, "suspicious_process");
  EXPECT_EQ(log.EventCategory, "security");
  // Medium because the file still exists and the arguments hold no installer marker.
  EXPECT_EQ(log.Severity, "medium");
  EXPECT_EQ(log.Message,
            "Procés sospitós [" + std::to_string(child.pid()) +
                "]: executable en directori temporal: " + exe.string());
  EXPECT_EQ(log.ProcessName, "sleeper");
  EXPECT_EQ(log.UserName, currentUser());
  EXPECT_EQ(jsonList(log, "cmdline"), args);
  EXPECT_EQ(jsonList(log, "anomalies"),
            std::vector<std::string>{"executable en directori temporal: " + exe.string()});
}

TEST_F(SweepTest, RealDeletedExecutable) {
  TmpDir dir;
  fs::path exe = dir.path() / "gone";
  fs::copy_file("/bin/sleep", exe);
  const std::vector<std::string> args = {exe.string(), "60"};
  testing::ChildProcess child(args);
  ASSERT_GT(child.pid(), 0);
  auto procs = platform::NewProcesses();
  ASSERT_TRUE(execFinished(*procs, child.pid(), args));
  // Only after execFinished: removing the file earlier could make the child's exec fail, and the
  // path would not yet be the child's own.
  fs::remove(exe);
  auto c = make(std::move(procs), nullptr);
  auto logs = c->processAnomalies(base::Context::Background());
  const model::Log* log = findPID(logs, child.pid());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->Severity, "high");
  // The suffix becomes part of the path the sweep reads, so both anomalies carry it, the deletion
  // first.
  const std::string shown = exe.string() + " (deleted)";
  EXPECT_EQ(jsonList(*log, "anomalies"),
            (std::vector<std::string>{"executable esborrat: " + shown,
                                      "executable en directori temporal: " + shown}));
}

TEST_F(SweepTest, ProcessTable) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string severity;  // empty: not reported
    std::vector<std::string> anomalies;
  };
  const std::string setup = "C:\\Users\\user1\\AppData\\Local\\Temp\\setup.exe";
  // The lower-case "temp" path is not reported because path markers are case-sensitive, while
  // PKG.MSI counts because arguments are lower-cased. msiexec does not soften the deleted
  // /dev/shm/x, which stays high. The empty path stands for a lookup that succeeds with nothing in
  // it.
  const Case cases[] = {
      {setup,
       {setup, "/SL5=$1A2B"},
       "low",
       {"executable en directori temporal: " + setup, "patró d'instal·lador conegut"}},
      {setup, {setup}, "medium", {"executable en directori temporal: " + setup}},
      {"C:\\Users\\user1\\AppData\\Local\\temp\\setup.exe", {}, "", {}},
      {"C:\\Windows\\Temp\\x.exe",
       {"x", "/i", "PKG.MSI"},
       "low",
       {"executable en directori temporal: C:\\Windows\\Temp\\x.exe",
        "patró d'instal·lador conegut"}},
      {"/dev/shm/x (deleted)",
       {"x", "msiexec"},
       "high",
       {"executable esborrat: /dev/shm/x (deleted)",
        "executable en directori temporal: /dev/shm/x (deleted)"}},
      {"/usr/bin/x (deleted)", {}, "high", {"executable esborrat: /usr/bin/x (deleted)"}},
      {"/var/tmp/y", {}, "medium", {"executable en directori temporal: /var/tmp/y"}},
      {"/usr/bin/ok", {}, "", {}},
      {"", {}, "", {}},
  };
  // Goes up only after a reported case. Repeats do no harm, since each case has its own process
  // list and collector.
  int pid = 100;
  for (const Case& c : cases) {
    auto procs = std::make_shared<platform::fake::Processes>();
    procs->Add({{.PID = pid, .Name = "setup.exe"}, c.exe, std::string("CORP\\user1"), c.args});
    auto col = make(procs, nullptr);
    auto logs = col->processAnomalies(base::Context::Background());
    if (c.severity.empty()) {
      EXPECT_TRUE(logs.empty()) << c.exe;
      continue;
    }
    // Fatal, because the lines below index logs[0].
    ASSERT_EQ(logs.size(), 1u) << c.exe;
    EXPECT_EQ(logs[0].Severity, c.severity) << c.exe;
    EXPECT_EQ(jsonList(logs[0], "anomalies"), c.anomalies) << c.exe;
    EXPECT_EQ(logs[0].UserName, "CORP\\user1");
    EXPECT_EQ(logs[0].ProcessPID, std::to_string(pid));
    pid++;
  }
}

TEST_F(SweepTest, ProcessDetailsThatFailStayEmptyAndArgumentsAreCutAtTen) {
  auto procs = std::make_shared<platform::fake::Processes>();
  std::vector<std::string> args;
  for (int i = 0; i < 15; i++) {
    args.push_back("a" + std::to_string(i));
  }
  // Pid 7 fails on the user name, pid 8 on the command line and pid 9 on the path. The first two
  // are still reported with that part empty, the third is skipped, which leaves two records.
  procs->Add({{.PID = 7}, std::string("/tmp/x"), base::Error("denied"), args});
  procs->Add({{.PID = 8}, std::string("/tmp/y"), std::string("u"), base::Error("gone")});
  procs->Add({{.PID = 9}, base::Error("no exe")});
  auto logs = make(procs, nullptr)->processAnomalies(base::Context::Background());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].UserName, "");
  EXPECT_EQ(jsonList(logs[0], "cmdline").size(), 10u);
  // Of a0 to a14 the first ten stay, so the last one kept is a9.
  EXPECT_EQ(jsonList(logs[0], "cmdline").back(), "a9");
  EXPECT_TRUE(jsonList(logs[1], "cmdline").empty());
}

TEST_F(SweepTest, ListingFailuresAreLoggedAtDebug) {
  auto procs = std::make_shared<platform::fake::Processes>();
  procs->FailList(base::Error("no /proc"));
  auto conns = std::make_shared<platform::fake::Connections>();
  conns->Fail(base::Error("no /proc/net"));
  auto c = make(procs, conns);
  // Both lists fail in a single Collect: the second message below shows that a failed process
  // listing does not keep the connection sweep from running.
  EXPECT_TRUE(c->Collect(base::Context::Background(), 150).empty());
  EXPECT_EQ(cap_.Count({"level=DEBUG", "no s'han pogut enumerar processos", "err=\"no /proc\""}),
            1u);
  EXPECT_EQ(cap_.Count({"level=DEBUG", "no s'han pogut llegir connexions"}), 1u);
}

TEST(LooksLikeInstaller, Markers) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // The mixed-case entries match because the joined text is lower-cased. The pair "/sl5", "=x"
  // fails on the space between them, while "/sl5=" with an empty argument becomes "/sl5= " and
  // matches.
  const Case cases[] = {
      {{"setup.exe", "/SL5=$1A2B"}, true},
      {{"x", "/SPAWNWND=$3"}, true},
      {{"x", "/FirstWnd=1"}, true},
      {{"NSIS_installer.exe"}, true},
      {{"C:\\Temp\\~nsu.tmp\\Au_.exe"}, true},
      {{"MsiExec.exe", "/V"}, true},
      {{"x", "pkg.MSI"}, true},
      {{"/sl5", "=x"}, false},
      {{"/sl5=", ""}, true},
      {{"setup.exe"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The empty argument list has no first element to print, hence the check in the message.
    EXPECT_EQ(looksLikeInstaller(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

// A loopback listener on the first suspicious port that is free, and a client connected to it.
struct LoopbackPair {
  // A negative descriptor means not open, and the destructor closes just the others.
  int listener = -1;
  int client = -1;
  uint16_t port = 0;
  LoopbackPair() {
    // The same ports as kSuspiciousPorts, which sits in an unnamed namespace of another source
    // file and cannot be used here. A change there has to be repeated in this list.
    for (uint16_t p : {4444, 4445, 1337, 31337, 8888, 9999, 6666, 6667}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Fails when the port is taken; the socket is then closed and the next port tried.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
        listener = fd;
        port = p;
        // Nothing calls accept: the kernel completes the handshake for a listening socket's
        // backlog, so the client side becomes ESTABLISHED on its own.
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(client);
          // Reset so that the destructor does not close the descriptor a second time; the test
          // takes it as a reason to skip.
          client = -1;
        }
        return;
      }
      ::close(fd);
    }
  }
  ~LoopbackPair() {
    if (client >= 0) {
      ::close(client);
    }
    if (listener >= 0) {
      ::close(listener);
    }
  }
};

TEST_F(SweepTest, RealLoopbackConnectionIsReportedOnceWithin900Seconds) {
  LoopbackPair pair;
  if (pair.client < 0) {
    GTEST_SKIP() << "every suspicious port is taken on this machine";
  }
  auto c = make(nullptr, platform::NewConnections());
  const std::string pid = std::to_string(::getpid());
  // Keeps this process's connections to the chosen port, since the machine may have other matching
  // ones.
  auto ours = [&](const std::vector<model::Log>& logs) {
    std::vector<model::Log> out;
    for (const auto& l : logs) {
      if (l.ProcessPID == pid && l.NetworkPort == pair.port) {
        out.push_back(l);
      }
    }
    return out;
  };
  auto first = ours(c->networkConnections(base::Context::Background(), 50));
  ASSERT_EQ(first.size(), 1u) << "the client side only: the server side's remote port is not "
                                 "suspicious and the listener is not established";
  EXPECT_EQ(first[0].Source, "netstat");
  EXPECT_EQ(first[0].EventType, "network_connection");
  EXPECT_EQ(first[0].EventCategory, "network");
  EXPECT_EQ(first[0].Severity, "high");
  EXPECT_EQ(first[0].NetworkDstIP, "127.0.0.1");
  EXPECT_EQ(first[0].Message, "Connexió sospitosa 127.0.0.1:" + std::to_string(pair.port));
  // The clock has not moved, so the key recorded by the first sweep suppresses this one.
  EXPECT_TRUE(ours(c->networkConnections(base::Context::Background(), 50)).empty());
  clock_.Advance(899s);
  EXPECT_TRUE(ours(c->networkConnections(base::Context::Background(), 50)).empty());
  // 899 + 1 = 900 seconds: the age is no longer below the interval, so the connection is reported
  // again.
  clock_.Advance(1s);
  EXPECT_EQ(ours(c->networkConnections(base::Context::Background(), 50)).size(), 1u);
}

TEST_F(SweepTest, ConnectionTable) {
  auto conn = [](std::string state, std::string ip, uint16_t port, int32_t pid = 10) {
    platform::Connection c;
    c.Protocol = "tcp";
    c.State = std::move(state);
    c.RemoteIP = std::move(ip);
    c.RemotePort = port;
    c.PID = pid;
    return c;
  };
  auto conns = std::make_shared<platform::fake::Connections>();
  // Two records remain. SYN_SENT, LISTEN, NONE and the lower-case "established" fail on the state,
  // 443 on the port, and the 31337 entry on its empty address.
  conns->Set({
      conn("ESTABLISHED", "203.0.113.7", 4444),
      conn("SYN_SENT", "203.0.113.7", 4445),
      conn("LISTEN", "0.0.0.0", 4444),
      conn("ESTABLISHED", "203.0.113.7", 443),
      conn("ESTABLISHED", "", 31337),
      conn("established", "203.0.113.8", 1337),
      conn("NONE", "203.0.113.9", 6667),
      conn("ESTABLISHED", "2001:db8::1", 6666, 11),
      conn("ESTABLISHED", "203.0.113.7", 4444),  // same key as the first: reported once
  });
  auto c = make(nullptr, conns);
  auto logs = c->networkConnections(base::Context::Background(), 50);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Message, "Connexió sospitosa 203.0.113.7:4444");
  EXPECT_EQ(logs[0].NetworkPort, 4444);
  EXPECT_EQ(logs[0].ProcessPID, "10");
  // The address is put before the port without brackets, so an IPv6 address runs straight into it.
  EXPECT_EQ(logs[1].Message, "Connexió sospitosa 2001:db8::1:6666");
}

TEST_F(SweepTest, AtMostTheLimitPerCycle) {
  std::vector<platform::Connection> many;
  for (int i = 0; i < 60; i++) {
    platform::Connection c;
    c.State = "ESTABLISHED";
    // A different address each time gives 60 different keys, so the limit alone holds records
    // back.
    c.RemoteIP = "198.51.100." + std::to_string(i);
    c.RemotePort = 8888;
    c.PID = 5;
    many.push_back(c);
  }
  auto conns = std::make_shared<platform::fake::Connections>();
  conns->Set(many);
  auto c = make(nullptr, conns);
  EXPECT_EQ(c->networkConnections(base::Context::Background(), 50).size(), 50u);
  // The 50 connections already reported are skipped without counting towards the limit, which
  // leaves 60 - 50 = 10.
  EXPECT_EQ(c->networkConnections(base::Context::Background(), 50).size(), 10u)
      << "the rest come in the next cycle";
}

TEST_F(SweepTest, ReportTableForgetsOldKeysOnceItGrowsPast512) {
  // shouldReportConn is called directly, so no sources are needed.
  auto c = make(nullptr, nullptr);
  for (int i = 0; i < 400; i++) {
    ASSERT_TRUE(c->shouldReportConn("old" + std::to_string(i)));
  }
  // One second past kConnForget, because the trim erases just the keys strictly older than that.
  clock_.Advance(1801s);
  // 400 + 113 = 513, so the last of these calls is the first to exceed 512 and set off the trim.
  for (int i = 0; i < 113; i++) {
    ASSERT_TRUE(c->shouldReportConn("new" + std::to_string(i)));
  }
  // 513 keys: the 400 older than 1800 s went; a new key is reported, an old one again too.
  EXPECT_TRUE(c->shouldReportConn("old0"));
  // Recorded at the current clock time, so it survived the trim and is still within its interval.
  EXPECT_FALSE(c->shouldReportConn("new0"));
}

}  // namespace
}  // namespace corvane::collector
