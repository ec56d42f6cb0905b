// The tray program's modes and its single instance, through Main with temporary folders, and
// the built program itself in its console modes.
#include "cmd/corvane-tray/entry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/config/config.h"
#include "internal/config/identity.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/platform/group.h"
#include "internal/platform/instancelock.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/tray/agent_fixture.h"

namespace corvane::traycmd {
namespace {

using namespace std::chrono_literals;

// The fake clock, counting the sleeps begun, so a test can tell one retry from the next.
class CountingClock final : public base::Clock {
 public:
  base::Time Now() const override { return fake.Now(); }
  // Counts before handing over to the fake clock, so a raised count only shows that the sleep was
  // entered, not that a thread is already waiting there.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    sleeps++;
    return fake.Sleep(ctx, d);
  }
  // Lets the `n`th sleep (counting from 1) end once it has begun.
  bool Release(int n, base::Duration d) {
    // Both waits are needed. The count rules out mistaking the previous sleep for the `n`th, and
    // WaitForSleepers makes sure the thread is parked on the fake clock before time moves; an
    // earlier advance could be missed by that sleep. False means one of the two never came about.
    if (!corvane::testing::WaitFor([&] { return sleeps.load() >= n; }) ||
        !fake.WaitForSleepers(1)) {
      return false;
    }
    fake.Advance(d);
    return true;
  }

  corvane::testing::FakeClock fake{base::Time(std::chrono::seconds(1'767'225'600))};
  // Mutable because Sleep is const, and atomic because the thread running Main raises it while the
  // test thread polls it.
  mutable std::atomic<int> sleeps{0};
};

// Runs Main in this process with every path inside one temporary folder. The desktop part is
// replaced by a lambda that records its call and returns `tray_err_`, so a test sets that field
// before calling run().
class EntryTest : public ::testing::Test {
 protected:
  // Each call builds a new Environment over the same folder, services and clock, so successive
  // runs see what earlier ones left behind. The lambda captures `this`, so the result must not
  // outlive the fixture.
  Environment env() {
    return Environment{
        .services = services_.Connector(),
        .install_dir = dir_ / "Corvane",
        .lock_file = dir_ / "tray.lock",
        .autostart_dir = dir_ / "autostart",
        .local_app_data = dir_ / "appdata",
        .program = "/opt/Corvane/corvane-tray",
        .version = "2.28.0",
        .clock = &clock_,
        .in = 0,
        .out = 1,
        .run_tray =
            [this](tray::StatusProvider&, const base::Logger& log, std::chrono::seconds poll) {
              tray_runs_++;
              poll_ = poll;
              log.Info("safata en marxa");
              return tray_err_;
            },
    };
  }
  int run(std::vector<std::string> args) {
    // Main looks for the mode in args[1], so the program name has to fill args[0]; run({})
    // therefore means no mode at all, which starts the tray.
    args.insert(args.begin(), "corvane-tray");
    return Main(args, env());
  }
  std::filesystem::path desktopFile() const { return dir_ / "autostart" / "Corvane.desktop"; }
  // Read it after run() has returned: Main closes the log file on its way out.
  std::string trayLog() const {
    return corvane::testing::ReadFile(dir_ / "appdata" / "Corvane" / "tray.log");
  }

  corvane::testing::TempDir dir_;
  platform::fake::FakeServiceManager services_;
  CountingClock clock_;
  std::atomic<int> tray_runs_{0};
  std::chrono::seconds poll_{0};
  base::Error tray_err_;
};

TEST_F(EntryTest, TrayModeRegistersAutostartLogsAndRuns) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(tray_runs_, 1);
  EXPECT_EQ(poll_, 5s);
  EXPECT_NE(corvane::testing::ReadFile(desktopFile()).find("Exec=\"/opt/Corvane/corvane-tray\"\n"),
            std::string::npos);
  EXPECT_NE(trayLog().find("level=INFO msg=\"safata en marxa\" component=tray"), std::string::npos)
      << trayLog();
}

TEST_F(EntryTest, OnlyTheExactFirstArgumentChoosesAMode) {
  // "Status" is not "status": the tray starts.
  EXPECT_EQ(run({"Status"}), 0);
  EXPECT_EQ(run({"--CLI"}), 0);
  // Only args[1] is compared, so a valid mode in second place is ignored.
  EXPECT_EQ(run({"anything", "status"}), 0);
  // Three runs in a row also show that each one gives up the lock on return; a lock still held
  // would leave the next run sleeping on a clock nobody advances.
  EXPECT_EQ(tray_runs_, 3);
}

TEST_F(EntryTest, AFailedTrayIsLoggedAndEndsWithCode1) {
  tray_err_ = base::Errorf("sense escriptori");
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(trayLog().find("level=ERROR msg=\"la safata ha fallat\" component=tray "
                           "err=\"sense escriptori\""),
            std::string::npos)
      << trayLog();
}

TEST_F(EntryTest, UnregisterRemovesTheAutostartEntryOnly) {
  ASSERT_EQ(run({}), 0);
  ASSERT_TRUE(std::filesystem::exists(desktopFile()));
  EXPECT_EQ(run({"--unregister-autostart"}), 0);
  EXPECT_FALSE(std::filesystem::exists(desktopFile()));
  // Still the one run from the start of the test: unregistering returns before the lock or the
  // tray is touched.
  EXPECT_EQ(tray_runs_, 1);
  // Nothing to remove is no error either.
  EXPECT_EQ(run({"--unregister-autostart"}), 0);
}

TEST_F(EntryTest, ASecondInstanceGivesUpSilentlyAfterItsRetries) {
  // Held by the test until its end, so every attempt of the second instance finds the lock taken.
  auto first = platform::TryInstanceLock(dir_ / "tray.lock");
  ASSERT_TRUE(first.ok());
  const base::Time start = clock_.Now();
  std::atomic<int> code{-1};
  // Main needs a thread of its own because its retry sleeps end only when this thread advances the
  // fake clock.
  std::jthread second([&] { code = run({}); });
  // A sleep follows every failed attempt, the last one included, so there are 20 sleeps rather
  // than 19: 20 × 250 ms gives the 5 s checked below.
  for (int i = 1; i <= kLockAttempts; i++) {
    ASSERT_TRUE(clock_.Release(i, kLockRetryDelay)) << "retry " << i;
  }
  second.join();
  // Giving up returns 0 just like a normal end, so only the run count tells the two apart.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tray_runs_, 0);
  EXPECT_EQ(clock_.sleeps, kLockAttempts);
  EXPECT_EQ(clock_.Now() - start, 5s);
  // It left no trace: no log, no autostart entry.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "appdata"));
  EXPECT_FALSE(std::filesystem::exists(desktopFile()));
}

TEST_F(EntryTest, AnInstanceStartedWhileItsPredecessorExitsProceeds) {
  auto first = platform::TryInstanceLock(dir_ / "tray.lock");
  ASSERT_TRUE(first.ok());
  std::atomic<int> code{-1};
  std::jthread second([&] { code = run({}); });
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock_.Release(i, kLockRetryDelay));
  }
  // Waits for the fourth sleep to begin, which proves that the fourth attempt has already failed.
  // Freeing the lock sooner could let that attempt succeed, and the count would stop at 3 instead
  // of 4.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return clock_.sleeps.load() >= 4; }));
  first->reset();  // the predecessor exits
  ASSERT_TRUE(clock_.Release(4, kLockRetryDelay));
  second.join();
  EXPECT_EQ(clock_.sleeps, 4);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tray_runs_, 1);
}

TEST_F(EntryTest, AKilledInstanceDoesNotBlockTheNext) {
  // The child reports through this pipe once it has tried the lock, so the parent does not kill it
  // too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = platform::TryInstanceLock(dir_ / "tray.lock");
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must never leave this loop, or it would go on running the test's code as a second
    // copy of the test program.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  ::kill(pid, SIGKILL);
  // Reaping the child makes sure it is gone, and its lock with it, before the next run. If the
  // lock were still held, run() would sleep on the fake clock with nobody to advance it.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(tray_runs_, 1);
  EXPECT_EQ(clock_.sleeps, 0) << "no retry was needed";
}

TEST_F(EntryTest, ConsoleModesWithoutATerminalSayNothing) {
  Environment e = env();
  // F_GETFD fails on a descriptor that is not open, which is how Main decides there is no
  // terminal.
  e.out = 1000;  // not open
  for (const char* mode : {"status", "cli", "--cli", "panel"}) {
    std::vector<std::string> args{"corvane-tray", mode};
    EXPECT_EQ(Main(args, e), 0) << mode;
  }
  // The modes must end there and not fall through to starting the tray.
  EXPECT_EQ(tray_runs_, 0);
}

// The built program, its output a pipe: plain text, no colour sequences.
TEST(TrayProgramTest, StatusPrintsTheBlockWithoutColoursIntoAPipe) {
  tray::testing::AgentFixture agent;
  ASSERT_TRUE(agent.Start().ok());
  agent.SetStatus(R"({"agent_id":"CRV-PIPE","logs_sent":5})");
  // Unset so that the missing colours are due to the pipe and not to this variable.
  corvane::testing::ScopedEnv no_color("NO_COLOR", std::nullopt);
  corvane::testing::RunResult r = corvane::testing::RunToCompletion({CORVANE_TRAY_BIN, "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Estat:         ● ACTIU\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Agent ID     : CRV-PIPE\n  Logs enviats : 5\n"), std::string::npos)
      << r.out;
}

// Runs the built program's status mode as an unprivileged user with the given groups; its output.
std::string statusAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  int out[2];
  if (::pipe(out) != 0) {
    return "pipe failed";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Setting the list also drops the supplementary groups inherited from root.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(99);
    }
    const char* argv[] = {CORVANE_TRAY_BIN, "status", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(98);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe and
  // never exit. The end is only seen because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux a failed change of user (99) shows
    // as 99 × 256 = 25344, and a failed exec (98) as 25088.
    text += "\n[exit status " + std::to_string(status) + "]";
  }
  return text;
}

// The files the tray needs are shared with the group "corvane": a member who is not root reads
// the key, the certificate and agent.json; anyone else gets no status.
TEST(TrayProgramTest, AMemberOfTheTrayGroupReadsTheAgentsFiles) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  auto group = platform::LookupGroup(config::kTrayGroup);
  if (!group.ok()) {
    GTEST_SKIP() << "this machine has no group " << config::kTrayGroup
                 << " (corvane install makes it)";
  }
  tray::testing::AgentFixture agent;
  agent.SetCertificateGroup(std::string(config::kTrayGroup));
  ASSERT_TRUE(agent.Start().ok());
  agent.SetStatus(R"({"agent_id":"CRV-GROUP"})");
  // As the agent leaves them: the key file and agent.json shared with the group, the folders
  // above the installation open to all.
  ASSERT_TRUE(config::EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  ASSERT_TRUE(config::setConfigFieldAt(platform::RealFileSystem(),
                                       agent.InstallDir() / "config" / "agent.json",
                                       "api_port",
                                       nlohmann::json(agent.Port()))
                  .ok());
  // A user who is neither owner nor in the group needs the search permission on each folder of the
  // path, even to reach a file shared with one of his groups.
  std::filesystem::permissions(agent.Root(), std::filesystem::perms(0755));
  std::filesystem::permissions(agent.InstallDir(), std::filesystem::perms(0755));

  constexpr uid_t kNobody = 65534;
  std::string member = statusAs(kNobody, kNobody, {*group});
  EXPECT_NE(member.find("  Estat:         ● ACTIU\n"), std::string::npos) << member;
  EXPECT_NE(member.find("  Agent ID     : CRV-GROUP\n"), std::string::npos) << member;

  // Same user and primary group as the member, with only the supplementary group taken away, so
  // the different answer comes from that membership alone.
  std::string stranger = statusAs(kNobody, kNobody, {});
  EXPECT_NE(stranger.find("○ NO RESPON"), std::string::npos) << stranger;
}

}  // namespace
}  // namespace corvane::traycmd
