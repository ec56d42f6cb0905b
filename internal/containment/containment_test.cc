/*
 * Checks when Engine kills a process, when it refuses and what it reports, first against a fake
 * killer and clock, then with ProcessKiller on real child processes. In the fixture tests a
 * request goes from contain() to the engine, which asks FakeKiller to verify and kill and sends
 * its reports to a sink that stores them as Event values. Each such test first tells the killer
 * which program a PID runs and builds an engine with make(), then compares the Outcome, the
 * reports and the PIDs killed. FakeKiller and the fixture guard their records with mutexes,
 * because one test calls the engine from several threads. The limit tests depend on the clock
 * moving only through Advance.
 */
#include "internal/containment/containment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "internal/platform/fake/process.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane::containment {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Answers Verify from a table of PID -> image base name and records every call.
class FakeKiller final : public Killer {
 public:
  // The base name must already be lower-case and without a folder, since Verify compares it with
  // the result of baseImage. A second call for the same PID replaces the program, as if the PID
  // had been reused.
  void Runs(int32_t pid, std::string base) {
    base::MutexLock l(mu_);
    running_[pid] = std::move(base);
  }
  // The error stays in force for every later Kill of this PID, so a test can repeat the failure.
  void FailKill(int32_t pid, base::Error err) {
    base::MutexLock l(mu_);
    kill_err_[pid] = std::move(err);
  }
  // A failing PID returns before killed_ is touched, so killed() lists successful kills only.
  base::Error Kill(int32_t pid) override {
    base::MutexLock l(mu_);
    if (auto it = kill_err_.find(pid); it != kill_err_.end()) {
      return it->second;
    }
    killed_.push_back(pid);
    return base::Error();
  }
  // The call is recorded before the answer is known, so a refused identity counts as asked too. A
  // PID that was never given to Runs does not verify. The last argument plays no part in the
  // answer.
  bool Verify(int32_t pid, std::string_view image, std::string_view) override {
    base::MutexLock l(mu_);
    verified_.push_back(pid);
    auto it = running_.find(pid);
    return it != running_.end() && it->second == baseImage(image);
  }
  std::vector<int32_t> killed() {
    base::MutexLock l(mu_);
    return killed_;
  }
  // Returns a copy and keeps the record, so a test that loops over cases has to compare sizes
  // before and after.
  std::vector<int32_t> verified() {
    base::MutexLock l(mu_);
    return verified_;
  }

 private:
  base::Mutex mu_;
  std::map<int32_t, std::string> running_ GUARDED_BY(mu_);
  std::map<int32_t, base::Error> kill_err_ GUARDED_BY(mu_);
  std::vector<int32_t> killed_ GUARDED_BY(mu_);
  std::vector<int32_t> verified_ GUARDED_BY(mu_);
};

// One call of the engine's sink. In the expectations below killed is true just for the report of a
// completed kill; announcements, refusals and the stop notice carry false.
struct Event {
  bool killed;
  std::string message;
  bool operator==(const Event&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show readable text when a
// comparison of events fails.
void PrintTo(const Event& e, std::ostream* os) { *os << (e.killed ? "[kill] " : "") << e.message; }

class EngineTest : public ::testing::Test {
 protected:
  // Replaces any earlier engine, so kill history and a tripped state do not carry over, while
  // killer_, clock_ and events_ do. The engine works with this fixture's killer and clock, so a
  // test can still change them after this call.
  Engine& make(Options opts) {
    engine_ = std::make_unique<Engine>(
        killer_, std::move(opts), clock_, [this](bool killed, const std::string& message) {
          // The sink may ask the engine again: it is never called with the engine's lock held.
          (void)engine_->Tripped();
          base::MutexLock l(mu_);
          events_.push_back({killed, message});
        });
    return *engine_;
  }
  // Hands over the events and empties the list, so each call returns just what was reported since
  // the one before.
  std::vector<Event> events() {
    base::MutexLock l(mu_);
    return std::exchange(events_, {});
  }
  // Fills in a fixed GUID, reason and rule for tests that do not look at them. make() must have
  // run first, because engine_ starts out null.
  Outcome contain(int32_t pid, std::string_view image) {
    return engine_->Contain(pid, image, "{guid}", "motiu", "regla");
  }

  // A fixed start time makes the window arithmetic exact: a kill's age is the sum of the Advance
  // calls made after it.
  testing::FakeClock clock_{base::Time(std::chrono::seconds(1'800'000'000))};
  FakeKiller killer_;
  std::unique_ptr<Engine> engine_;
  base::Mutex mu_;
  std::vector<Event> events_ GUARDED_BY(mu_);
};

// Both separators count on any platform, so a Windows path gives the same name on Linux. A path
// that ends in a separator gives an empty name, which the engine refuses as an unknown image.
TEST(BaseImage, TextAfterTheLastSeparatorTrimmedAndLowered) {
  EXPECT_EQ(baseImage("C:\\Users\\user1\\Downloads\\Dump.EXE"), "dump.exe");
  EXPECT_EQ(baseImage("/usr/bin/sleep "), "sleep");
  EXPECT_EQ(baseImage("C:\\mixed/dir\\a.exe"), "a.exe");
  EXPECT_EQ(baseImage("  plain.exe\t"), "plain.exe");
  EXPECT_EQ(baseImage("C:\\dir\\"), "");
  EXPECT_EQ(baseImage(""), "");
}

// Each refusal in the order the engine checks them: a request that breaks several rules gets
// the first one's reason, and nothing later is even asked.
TEST_F(EngineTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    bool enabled;
    int32_t pid;
    std::string image;
    std::string reason;
    // True when the request should get as far as asking the killer about the PID's identity.
    bool verify_asked;
  };
  const std::string dump = "C:\\Users\\user1\\Downloads\\dump.exe";
  const Case cases[] = {
      {"disabled",
       false,
       0,
       "",
       "contenció autònoma desactivada (autonomous_containment=false)",
       false},
      {"zero pid", true, 0, "", "PID invàlid", false},
      {"negative pid", true, -7, dump, "PID invàlid", false},
      {"no image", true, 4242, "  ", "imatge desconeguda; no es mata a cegues", false},
      {"folder only",
       true,
       4242,
       "C:\\Windows\\",
       "imatge desconeguda; no es mata a cegues",
       false},
      {"svchost any case",
       true,
       4242,
       "C:\\Windows\\System32\\SVCHOST.exe",
       "procés intocable (svchost.exe): matar-lo tombaria la màquina",
       false},
      {"lsass",
       true,
       4242,
       "c:\\windows\\system32\\lsass.exe",
       "procés intocable (lsass.exe): matar-lo tombaria la màquina",
       false},
      {"the agent on Windows",
       true,
       4242,
       "C:\\Program Files\\Corvane\\corvane.exe",
       "procés intocable (corvane.exe): matar-lo tombaria la màquina",
       false},
      {"the tray on Linux",
       true,
       4242,
       "/opt/Corvane/corvane-tray",
       "procés intocable (corvane-tray): matar-lo tombaria la màquina",
       false},
      {"PID 1's program",
       true,
       4242,
       "/sbin/Init-Like",
       "procés intocable (init-like): matar-lo tombaria la màquina",
       false},
      {"the agent's own PID",
       true,
       777,
       dump,
       "procés intocable (dump.exe): matar-lo tombaria la màquina",
       false},
      {"recycled pid",
       true,
       4242,
       "C:\\Windows\\notepad.exe",
       "la identitat del PID 4242 ja no coincideix amb notepad.exe (PID reciclat?); no es mata",
       true},
  };
  // Both PIDs run dump.exe, so the requests for dump.exe would pass verification. PID 777 is
  // therefore refused for its number alone, and PID 4242 as notepad.exe for the mismatch alone.
  killer_.Runs(4242, "dump.exe");
  killer_.Runs(777, "dump.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are given in lower case without a folder, the form that baseImage produces:
    // /sbin/Init-Like becomes init-like and matches.
    make({.Enabled = c.enabled,
          .Untouchable = {"corvane", "corvane-tray", "init-like"},
          .UntouchablePIDs = {777}});
    // verified() grows over the whole loop, so the difference from this size shows whether this
    // case asked.
    size_t asked = killer_.verified().size();
    Outcome o = contain(c.pid, c.image);
    EXPECT_EQ(o, (Outcome{.Killed = false, .Refused = true, .Message = c.reason}));
    EXPECT_EQ(killer_.verified().size() - asked, c.verify_asked ? 1u : 0u);
    // Each refusal sends exactly one report, with the base name in the brackets. For the blank
    // image the brackets stay empty: PID 4242 ().
    EXPECT_THAT(
        events(),
        ElementsAre(Event{
            false,
            fmt::format("NO s'ha matat PID {} ({}): {}", c.pid, baseImage(c.image), c.reason)}));
  }
  EXPECT_TRUE(killer_.killed().empty());
}

// A kill gives two reports, the announcement with reason and rule before the attempt and the
// confirmation after it. The GUID is empty here and the kill still goes ahead.
TEST_F(EngineTest, AVerifiedProcessIsKilledAndReported) {
  killer_.Runs(4242, "dump.exe");
  make({.Enabled = true});
  Outcome o = engine_->Contain(4242,
                               "C:\\Users\\user1\\Downloads\\dump.exe",
                               "",
                               "accés de lectura a la memòria de LSASS",
                               "credential_access_autonomous");
  EXPECT_EQ(o, (Outcome{.Killed = true, .Refused = false, .Message = "procés mort"}));
  EXPECT_THAT(killer_.killed(), ElementsAre(4242));
  EXPECT_THAT(events(),
              ElementsAre(Event{false,
                                "matant PID 4242 (dump.exe) — motiu: accés de lectura a la "
                                "memòria de LSASS [regla: credential_access_autonomous]"},
                          Event{true, "PID 4242 (dump.exe) mort correctament"}));
}

TEST_F(EngineTest, AFailedKillIsReportedAndNotCounted) {
  killer_.Runs(10, "dump.exe");
  killer_.FailKill(10, base::Error("kill 10: operation not permitted"));
  make({.Enabled = true});
  // Five failures are more than the limit of three, so the engine would trip here if failed
  // attempts counted.
  for (int i = 0; i < 5; i++) {
    Outcome o = contain(10, "dump.exe");
    EXPECT_EQ(o.Message, "TerminateProcess ha fallat: kill 10: operation not permitted");
    EXPECT_TRUE(o.Refused);
  }
  auto ev = events();
  // Five attempts with two reports each, the announcement and then the failure, which puts the
  // first failure at index 1.
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_EQ(ev[1].message,
            "NO s'ha matat PID 10 (dump.exe): TerminateProcess ha fallat: kill 10: operation not "
            "permitted");
  EXPECT_FALSE(engine_->Tripped());

  // Three real kills still fit in the same window.
  killer_.Runs(11, "dump.exe");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(contain(11, "dump.exe").Killed);
  }
}

// The kills happen at 0, 10 and 20 seconds and the fourth request at 30, so all three are still
// inside the one-minute window.
TEST_F(EngineTest, TheFourthKillInsideTheWindowStopsTheEngineUntilRestart) {
  killer_.Runs(21, "a.exe");
  make({.Enabled = true});
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(contain(21, "a.exe").Killed) << i;
    clock_.Advance(10s);
  }
  (void)events();

  Outcome fourth = contain(21, "a.exe");
  EXPECT_EQ(fourth,
            (Outcome{.Killed = false,
                     .Refused = true,
                     .Message = "límit de ritme superat; motor "
                                "aturat"}));
  EXPECT_TRUE(engine_->Tripped());
  // No announcement of a kill appears, so the limit is checked before the engine announces
  // anything. The stop notice comes before the refusal.
  EXPECT_THAT(
      events(),
      ElementsAre(
          Event{false,
                "ATURAT: superat el límit de 3 morts en 1m0s; autonomia desactivada fins "
                "a reinici manual"},
          Event{false, "NO s'ha matat PID 21 (a.exe): límit de ritme superat; motor aturat"}));

  // Long after the window, manual or autonomous, every request is refused.
  clock_.Advance(1h);
  Outcome later = engine_->Contain(21, "a.exe", "", "contenció manual via API", "manual");
  EXPECT_EQ(later.Message,
            "motor de contenció ATURAT per excés de morts; requereix reinici manual");
  // The count stays at three, so neither the fourth nor the later request reached a successful
  // Kill.
  EXPECT_EQ(killer_.killed().size(), 3u);
}

TEST_F(EngineTest, TheWindowSlides) {
  killer_.Runs(31, "a.exe");
  make({.Enabled = true});
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(contain(31, "a.exe").Killed);
    clock_.Advance(1s);
  }
  // Now = start + 3 s. At start + 60 s the first kill has left the window (a kill exactly
  // 60 s old no longer counts); the other two have not.
  clock_.Advance(57s);
  // The kills were made at 0, 1 and 2 seconds. At 60 their ages are 60, 59 and 58, so two still
  // count and this one is the third.
  EXPECT_TRUE(contain(31, "a.exe").Killed);
  EXPECT_FALSE(engine_->Tripped());
  // After 60 quiet seconds, three more.
  clock_.Advance(61s);
  // The clock now stands at 121 seconds and the newest kill, made at 60, is 61 seconds old, so the
  // window is empty again.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(contain(31, "a.exe").Killed) << i;
  }
  EXPECT_FALSE(engine_->Tripped());
  // Three at the start, one at 60 seconds and three at the end.
  EXPECT_EQ(killer_.killed().size(), 7u);
}

// The clock stands still, so all twelve requests fall in the same window. Checking the limit and
// counting the kill must act as one step, or several callers could take the last free place.
TEST_F(EngineTest, CallsAtTheSameTimeNeverKillMoreThanTheLimit) {
  killer_.Runs(41, "a.exe");
  make({.Enabled = true});
  constexpr int kCallers = 12;
  std::atomic<int> killed{0};
  {
    // Leaving this block destroys the jthreads, which joins them, so the checks below run after
    // the last request has ended.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; i++) {
      callers.emplace_back([&] {
        if (contain(41, "a.exe").Killed) {
          killed++;
        }
      });
    }
  }
  EXPECT_EQ(killed.load(), 3);
  EXPECT_EQ(killer_.killed().size(), 3u);
  EXPECT_TRUE(engine_->Tripped());
}

// When the executable path of PID 1 cannot be read, its process name is used. The second Add for
// PID 1 takes the place of the first, and Init is expected in lower case.
TEST(PlatformUntouchable, TheAgentTheTrayAndPIDOne) {
  platform::fake::Processes procs;
  procs.Add(
      {.Info = {.PID = 1, .Name = "systemd"}, .Exe = base::Error("readlink: permission denied")});
  EXPECT_THAT(PlatformUntouchable(procs), ElementsAre("corvane", "corvane-tray", "systemd"));
  procs.Add({.Info = {.PID = 1, .Name = "init"}, .Exe = std::string("/sbin/Init")});
  EXPECT_THAT(PlatformUntouchable(procs), ElementsAre("corvane", "corvane-tray", "init"));
}

// A real process: the killer signals it by PID once its executable's name matches, and leaves a
// process alone when its PID runs another program.
TEST(ProcessKiller, KillsARealChildAfterVerificationOnly) {
  testing::TempDir dir;
  const std::filesystem::path dumper = dir / "dumper.exe";
  // A copy under another name gives the two children different base names although they run the
  // same program.
  std::filesystem::copy_file("/bin/sleep", dumper);
  std::filesystem::permissions(dumper, std::filesystem::perms::owner_all);
  testing::ChildProcess target({dumper.string(), "300"});
  testing::ChildProcess bystander({"/bin/sleep", "300"});

  auto procs = platform::NewProcesses();
  ProcessKiller killer(*procs);
  // Spawning execs the program a moment after the PID exists.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return killer.Verify(target.pid(), "C:\\Users\\user1\\Downloads\\dumper.exe", ""); }));
  ASSERT_TRUE(testing::WaitFor([&] { return killer.Verify(bystander.pid(), "sleep", ""); }));

  std::vector<std::string> reports;
  testing::FakeClock clock(base::Time(std::chrono::seconds(1'800'000'000)));
  Engine engine(
      killer, {.Enabled = true}, clock, [&](bool, const std::string& m) { reports.push_back(m); });

  // The bystander runs sleep, so a request that names dumper.exe for its PID has to be refused,
  // and the process must survive it.
  Outcome wrong = engine.Contain(
      bystander.pid(), "C:\\Users\\user1\\Downloads\\dumper.exe", "", "prova", "manual");
  EXPECT_TRUE(wrong.Refused);
  EXPECT_EQ(wrong.Message,
            fmt::format("la identitat del PID {} ja no coincideix amb dumper.exe (PID reciclat?); "
                        "no es mata",
                        bystander.pid()));
  EXPECT_TRUE(bystander.Running());

  Outcome hit = engine.Contain(
      target.pid(), "C:\\Users\\user1\\Downloads\\dumper.exe", "", "prova", "manual");
  EXPECT_TRUE(hit.Killed) << hit.Message;
  auto code = target.Wait(10s);
  ASSERT_TRUE(code.has_value()) << "the child still runs";
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137, which
  // shows that SIGKILL ended it and not the end of its sleep.
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(bystander.Running());
  EXPECT_FALSE(killer.Verify(target.pid(), "dumper.exe", "")) << "gone, so it cannot verify";
}

}  // namespace
}  // namespace corvane::containment
