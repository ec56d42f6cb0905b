/*
 * Runs a Sweeper on its own thread against a fake clock, so an hour passes at once and a sweep is
 * over before its results are checked. A test prepares files or scripted results, starts the
 * sweeper, waits for its first sleep, lets a period pass and reads the queued records. Files go
 * through the real engine and quarantine handler in temporary folders, while a scripted scanner
 * supplies process matches and failures. The clock's count of sleep calls keeps the two threads in
 * step, and a mutex guards the queue they share.
 */
#include "internal/agent/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/detlog/detlog.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"
#include "internal/yarascan/engine.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// period() advances by this constant, not by the interval given to start(), so a test with a
// longer interval would not get a sweep from one period().
constexpr auto kInterval = std::chrono::seconds(3600);

// Builds a rule that matches wherever the marker text occurs. An empty severity leaves out the
// whole meta block, which the first test expects to come out as "high". Nothing is escaped, so a
// quote or backslash in an argument would change the rule's syntax.
std::string rule(std::string_view name, std::string_view severity, std::string_view marker) {
  std::string meta =
      severity.empty() ? "" : "  meta:\n    severity = \"" + std::string(severity) + "\"\n";
  return "rule " + std::string(name) + " {\n" + meta + "  strings:\n    $m = \"" +
         std::string(marker) + "\"\n  condition:\n    $m\n}\n";
}

// A scanner for what a test cannot make a real engine do: find matches in process memory, or
// fail part way.
class ScriptedScanner final : public yarascan::Scanner {
 public:
  // The sweeper thread reads these fields without a lock, so a test may change them only before
  // start() or while the sweeper sleeps between two periods.
  yarascan::ScanResults dir;
  yarascan::ScanResults procs;
  int process_scans = 0;

  bool Available() const override { return true; }
  base::Error Close() override { return base::Ok(); }
  bool HasMemoryRules() const override { return true; }
  base::Error Reload() override { return base::Ok(); }
  // Returns copies, because the sweeper moves the matches out of what it gets and the same script
  // must serve the next sweep too.
  yarascan::ScanResults ScanDirectory(const base::Context&, const std::string&) override {
    return {dir.matches, dir.err};
  }
  base::Result<std::vector<yarascan::Match>> ScanFile(const base::Context&,
                                                      const std::string&) override {
    return std::vector<yarascan::Match>{};
  }
  base::Result<std::vector<yarascan::Match>> ScanProcess(const base::Context&, int32_t) override {
    return std::vector<yarascan::Match>{};
  }
  yarascan::ScanResults ScanProcesses(const base::Context&) override {
    // Counted before the scripted result is known to the caller, so a scan that fails still counts
    // as attempted.
    process_scans++;
    return {procs.matches, procs.err};
  }
};

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    detections_.Init(install_ / "logs", "test", clock_);
    // The install folder is among the protected prefixes, which is what makes a quarantine fail
    // for a file below it. The user folder is a separate temporary folder, so files there can be
    // moved.
    handler_ = std::make_unique<actions::Handler>(
        log_.logger(),
        actions::Options{.QuarantineDir = install_ / "quarantine",
                         .ProtectedPrefixes = {"/usr", "/etc", install_.path().string()}},
        actions::Facilities{.FS = platform::RealFileSystem(),
                            .Runner = runner_,
                            .Processes = procs_,
                            .Clock = clock_,
                            .Detections = detections_});
    fs::create_directories(tmp_);
  }
  // The thread is joined before the detection log closes, since a quarantine still running could
  // use it. Destroying a std::thread that is still joinable would also end the program.
  ~SweepTest() override {
    stop();
    detections_.Close();
  }

  // The real engine on rules with a critical and a high rule.
  std::shared_ptr<yarascan::Scanner> engine() {
    // The rules must be on disk before the engine is created from their folder. That folder lies
    // outside the swept one, so the markers in the rule text are not themselves scanned.
    testing::WriteFile(install_ / "rules" / "sweep.yar",
                       rule("Sweep_Critical", "critical", "SWEEP-CRITICAL-MARKER") +
                           rule("Sweep_High", "", "SWEEP-HIGH-MARKER"));
    auto lib = yarascan::Library::Init();
    // A fatal ASSERT needs a function returning void, so this helper, which returns a scanner, can
    // only use EXPECT.
    EXPECT_TRUE(lib.ok());
    auto e = yarascan::New(*lib, (install_ / "rules").string(), log_.logger());
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return std::move(*e);
  }

  void start(std::shared_ptr<yarascan::Scanner> scanner,
             base::Duration interval = kInterval,
             bool processes = false) {
    // Replaces the earlier sweeper, so a thread from an earlier start() must have been joined
    // first: it would be left running on a destroyed object, and assigning over a joinable
    // std::thread ends the program.
    sweeper_ = std::make_unique<Sweeper>(
        std::move(scanner),
        SweepOptions{.Interval = interval, .Processes = processes, .TempDir = tmp_.string()},
        [this](model::Log r) {
          // Called on the sweeper thread while the test thread may be reading the queue.
          base::MutexLock lock(mu_);
          queued_.push_back(std::move(r));
        },
        [this](const base::Context& ctx,
               const std::string& path,
               const std::string& rule,
               const std::optional<platform::FileID>& scanned) {
          // The optional is dereferenced only when it holds an identity; otherwise the file goes
          // through the general action, by path alone.
          return scanned ? handler_->QuarantineScanned(ctx, path, rule, *scanned)
                         : handler_->Execute(ctx, "quarantine_file", path, "", rule);
        },
        log_.logger(),
        clock_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    // The context is copied into the lambda because the local one is gone once start() returns.
    // Only `cancel_` then links the test to the running loop.
    runner_thread_ = std::thread([this, c = ctx] { done_ = sweeper_->Run(c).ok(); });
  }

  // One period passes; the sweep it starts has finished when this returns.
  void period() {
    // Read before the advance: a quick sweep could otherwise reach its next sleep first, and the
    // wait would ask for one call too many. With one call before, the wait is for the second. The
    // caller must already have waited for the first sleep, or that sleep itself would satisfy the
    // wait.
    size_t before = clock_.SleepCalls();
    clock_.Advance(kInterval);
    ASSERT_TRUE(clock_.WaitForSleepCalls(before + 1));
  }

  void stop() {
    // Cancelling makes the pending sleep return false, which ends Run and lets the join finish.
    // The joinable check covers a test that has already joined the thread itself.
    cancel_();
    if (runner_thread_.joinable()) {
      runner_thread_.join();
    }
  }

  std::vector<model::Log> queued() {
    // Hands out a copy, so the checks can go through the records without holding the lock.
    base::MutexLock lock(mu_);
    return queued_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const model::Log& r : queued()) {
      out.push_back(r.Severity + " " + r.Message);
    }
    return out;
  }

  testing::TempDir install_;
  testing::TempDir user_;
  // Built from `user_`, which must stay declared above it because members are initialised in
  // declaration order.
  fs::path tmp_ = user_ / "tmp";
  testing::LogCapture log_;
  // Starts 438,000 hours, or 50 years of 365 days, after the clock's zero.
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 50))};
  platform::fake::FakeCommandRunner runner_;
  platform::fake::Processes procs_;
  detlog::Log detections_;
  std::unique_ptr<actions::Handler> handler_;
  std::unique_ptr<Sweeper> sweeper_;
  base::CancelFunc cancel_;
  std::thread runner_thread_;
  // Written by the sweeper thread without a lock, so read it only after the join.
  bool done_ = false;
  base::Mutex mu_;
  std::vector<model::Log> queued_ GUARDED_BY(mu_);
};

TEST_F(SweepTest, CriticalFilesAreQuarantinedAndHighOnesOnlyReported) {
  testing::WriteFile(tmp_ / "dropper.exe", "MZ SWEEP-CRITICAL-MARKER");
  testing::WriteFile(tmp_ / "sub" / "helper.ps1", "Write-Host SWEEP-HIGH-MARKER");
  testing::WriteFile(tmp_ / "readme.txt", "SWEEP-CRITICAL-MARKER");  // not a candidate
  start(engine());
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  EXPECT_EQ(log_.Count({"level=INFO",
                        "escombrada YARA periòdica activada",
                        "interval_s=3600",
                        "processes=false"}),
            1u);
  // Nothing is swept at start.
  EXPECT_THAT(queued(), IsEmpty());

  period();
  const std::string dropper = (tmp_ / "dropper.exe").string();
  const std::string helper = (tmp_ / "sub" / "helper.ps1").string();
  auto got = queued();
  // Two matches give three records: the critical one yields a detection and a quarantine outcome,
  // the high one just a detection. The indexes below rely on the scan returning dropper.exe before
  // the file in the subfolder.
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(messages());
  EXPECT_EQ(log_.Count({"level=WARN", "coincidències YARA (escombrada)", "count=2"}), 1u);

  EXPECT_EQ(got[0].Message, "YARA: Sweep_Critical");
  EXPECT_EQ(got[0].Severity, "critical");
  EXPECT_EQ(got[0].Source, "yara");
  EXPECT_EQ(got[0].EventType, "malware_detected");
  EXPECT_EQ(got[0].EventCategory, "security");
  EXPECT_EQ(got[0].IOA, "malware_yara");
  EXPECT_EQ(got[0].IOASeverity, "critical");
  EXPECT_EQ(got[0].RawData->Text("trigger"), "sweep");
  EXPECT_EQ((*got[0].RawData->Value("match"))["filepath"], dropper);

  EXPECT_EQ(got[1].Message,
            "Fitxer posat en quarantena automàticament: " + dropper + " (regla Sweep_Critical)");
  EXPECT_EQ(got[1].EventType, "quarantine_action");
  EXPECT_EQ(got[1].Severity, "critical");
  EXPECT_EQ(got[1].IOA, "malware_yara_quarantined");
  EXPECT_EQ(got[1].IOASeverity, "critical");
  EXPECT_EQ(got[1].RawData->Text("rule"), "Sweep_Critical");
  EXPECT_EQ(got[1].RawData->Text("path"), dropper);
  const std::string dest(got[1].RawData->Text("dest"));
  // Together these checks show a move and not a copy: the file exists directly in the quarantine
  // folder and no longer at its old path.
  EXPECT_TRUE(fs::exists(dest)) << dest;
  EXPECT_EQ(fs::path(dest).parent_path(), install_ / "quarantine");
  EXPECT_FALSE(fs::exists(dropper));
  EXPECT_EQ(log_.Count(
                {"level=WARN", "fitxer posat en quarantena automàticament", "rule=Sweep_Critical"}),
            1u);

  EXPECT_EQ(got[2].Message, "YARA: Sweep_High");
  EXPECT_EQ(got[2].Severity, "high");
  EXPECT_EQ(got[2].IOASeverity, "high");
  EXPECT_TRUE(fs::exists(helper));

  // The next period finds only what is left.
  period();
  // Three records plus one make four. The high file was left in place and is reported again, since
  // the sweeper does not remember earlier matches.
  EXPECT_THAT(messages(),
              ElementsAre("critical YARA: Sweep_Critical",
                          "critical Fitxer posat en quarantena automàticament: " + dropper +
                              " (regla Sweep_Critical)",
                          "high YARA: Sweep_High",
                          "high YARA: Sweep_High"));
}

TEST_F(SweepTest, AFailedQuarantineIsReportedAndTheMatchStillQueued) {
  // The detected file lies where nothing may be moved from.
  tmp_ = install_ / "tmp";
  testing::WriteFile(tmp_ / "dropper.exe", "MZ SWEEP-CRITICAL-MARKER");
  // start() copies the folder into the options, so `tmp_` had to be changed before this call.
  start(engine());
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  period();
  auto got = queued();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(messages());
  EXPECT_EQ(got[0].Message, "YARA: Sweep_Critical");
  const std::string path = (tmp_ / "dropper.exe").string();
  // Taken from the record itself, so the test checks that message and raw data agree without
  // fixing the handler's wording.
  const std::string err(got[1].RawData->Text("error"));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(got[1].Message,
            "QUARANTENA FALLIDA (" + err + ") — regla Sweep_Critical, fitxer " + path);
  EXPECT_EQ(got[1].IOA, "malware_yara_quarantined");
  EXPECT_EQ(got[1].RawData->Text("path"), path);
  EXPECT_EQ(got[1].RawData->Text("rule"), "Sweep_Critical");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(log_.Count({"level=ERROR",
                        "no s'ha pogut posar en quarantena el fitxer detectat",
                        "rule=Sweep_Critical"}),
            1u);
}

TEST_F(SweepTest, NoIntervalOrNoScannerMeansNoSweep) {
  struct Case {
    std::shared_ptr<yarascan::Scanner> scanner;
    base::Duration interval;
  };
  // The first two cases have a working engine and fail on the interval alone; the last two have a
  // good interval and fail on the scanner alone.
  for (Case c : {Case{engine(), 0s},
                 Case{engine(), -5s},
                 Case{yarascan::NewOff(), kInterval},
                 Case{yarascan::NewUnavailable(base::Error("sense regles")), kInterval}}) {
    done_ = false;
    start(c.scanner, c.interval);
    // Joined without cancelling: if Run entered its loop, the fake clock would not move and the
    // test would hang here.
    runner_thread_.join();  // ends by itself
    EXPECT_TRUE(done_);
  }
  EXPECT_EQ(log_.Count({"escombrada YARA"}), 0u);
  EXPECT_EQ(clock_.SleepCalls(), 0u);
}

TEST_F(SweepTest, ProcessMatchesAreReportedNotQuarantinedAndFailedScansKeepNothing) {
  auto scanner = std::make_shared<ScriptedScanner>();
  // Critical but with no file path, so it shows that severity alone does not lead to a quarantine.
  yarascan::Match in_memory{.Rule = "Injected_Beacon",
                            .Meta = {{"severity", "critical"}},
                            .PID = 4242,
                            .ProcessName = "notepad.exe"};
  yarascan::Match half_walk{.Rule = "Partial", .FilePath = "/tmp/partial.exe"};
  scanner->procs.matches = {in_memory};
  scanner->dir.matches = {half_walk};
  // The folder scan carries both a match and an error. The match must be dropped, while the
  // process scan of the same sweep still counts.
  scanner->dir.err = base::Error("context canceled", base::Code::kCancelled);
  start(scanner, kInterval, /*processes=*/true);
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  period();
  auto got = queued();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(messages());
  EXPECT_EQ(got[0].Message, "YARA: Injected_Beacon");
  EXPECT_EQ(got[0].Severity, "critical");
  EXPECT_EQ(got[0].ProcessName, "notepad.exe");
  EXPECT_EQ((*got[0].RawData->Value("match"))["pid"], 4242);
  // Both the success and the failure log line contain this word, so zero means no quarantine was
  // tried.
  EXPECT_EQ(log_.Count({"quarantena"}), 0u);

  // A failed process scan keeps nothing either.
  scanner->procs.err =
      base::Error("escaneig de memòria no disponible en mode remot (yara_mode=remote)");
  period();
  // The scripted process match is still there, so an unchanged total shows that the error
  // discarded it. The scan count of two proves that the second sweep did take place.
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(scanner->process_scans, 2);
}

}  // namespace
}  // namespace corvane::agent
