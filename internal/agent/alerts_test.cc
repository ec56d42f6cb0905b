/*
 * Runs the recorder against a fake clock, a temporary detection log and a sink that keeps the main
 * log's lines, then compares what each of them received with the alert list. The fixture fixes the
 * time and the time zone so that printed times can be compared exactly, and moving the fake clock
 * stands in for waiting. The tests cover the alert criteria, the five-minute window and its edges,
 * the pruning of the recent-detection table and the limits of the alert list. The message clean-up
 * and the JSON form are also tested on their own, without the fixture.
 */
#include "internal/agent/alerts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// 09:15:30 UTC, which the fixture's time zone shows as 10:15:30.
base::Time at() {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s;
}

// Copies each line, because the view handed to Write need not outlive the call.
class CaptureSink final : public base::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Dated two seconds before the fixture's clock, so an alert that shows 10:15:28 took its time from
// the record and not from the clock.
model::Log record(std::string ioa,
                  std::string severity,
                  std::string message,
                  std::string event_type = "process_creation") {
  model::Log r;
  r.Timestamp = at() - 2s;
  r.Source = "sysmon";
  r.EventType = std::move(event_type);
  r.Severity = std::move(severity);
  r.IOA = std::move(ioa);
  r.Message = std::move(message);
  return r;
}

class AlertRecorderTest : public ::testing::Test {
 protected:
  // The POSIX zone "CET-1" is one hour ahead of UTC and has no summer time, so the expected times
  // do not depend on the machine or the season. tzset() makes the C library read the TZ value that
  // tz_ has just put in place. The recorder only gets a reference to detections_ here, so Init can
  // follow in the body, before a test records anything.
  AlertRecorderTest()
      : tz_("TZ", "CET-1"),
        clock_(at()),
        sink_(std::make_shared<CaptureSink>()),
        recorder_(detections_, base::Logger({sink_}), clock_) {
    tzset();
    detections_.Init(dir_.path(), "PC01_CRV-1", clock_);
  }
  ~AlertRecorderTest() override { tzset(); }

  // Detection-log lines without their time stamp.
  std::vector<std::string> detectionLines() const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(dir_ / "DETECCIONS_PC01_CRV-1.txt"));
    for (std::string line; std::getline(in, line);) {
      // The first 21 bytes hold the time stamp and its separator. A shorter line makes substr
      // throw, which fails the test.
      out.push_back(line.substr(21));
    }
    return out;
  }
  // The numbers of the alerts still listed, oldest first: enough to tell whether a record added
  // one.
  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> out;
    for (const Alert& a : recorder_.Alerts()) {
      out.push_back(a.Seq);
    }
    return out;
  }

  // The order of declaration is the order of construction: recorder_ refers to detections_ and
  // clock_ and shares sink_, so it comes last and is destroyed first.
  testing::ScopedEnv tz_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  detlog::Log detections_;
  std::shared_ptr<CaptureSink> sink_;
  AlertRecorder recorder_;
};

// Follows one record into all three outputs. The alert's time is the record's 09:15:28 UTC plus
// the zone's one hour.
TEST_F(AlertRecorderTest, DetectionGoesToBothLogsAndBecomesAnAlert) {
  recorder_.recordAlert(record("brute_force", "high", "5 intents fallits per a admin"));

  EXPECT_EQ(detectionLines(),
            std::vector<std::string>{"FORÇA-BRUTA 5 intents fallits per a admin"});
  ASSERT_EQ(sink_->lines.size(), 1u);
  // The search starts at " level=", so whatever the logger puts before it is not compared.
  EXPECT_NE(sink_->lines[0].find(" level=WARN msg=DETECCIÓ tipus=FORÇA-BRUTA severitat=high "
                                 "ioa=brute_force detall=\"5 intents fallits per a admin\"\n"),
            std::string::npos)
      << sink_->lines[0];
  const Alert want{.Seq = 1,
                   .Time = "10:15:28",
                   .Severity = "high",
                   .IOA = "brute_force",
                   .Message = "5 intents fallits per a admin",
                   .Source = "sysmon"};
  EXPECT_EQ(recorder_.Alerts(), std::vector<Alert>{want});
}

// The `line` column expects the detection log to exist, the `alert` column expects one entry in
// the list. A row with an IOA always expects a line; the alert needs severity and type together.
TEST_F(AlertRecorderTest, WhichRecordsBecomeLinesAndAlerts) {
  struct Case {
    std::string ioa;
    std::string severity;
    std::string event_type;
    bool line;
    bool alert;
  };
  const Case cases[] = {
      {"brute_force", "medium", "logon_failure", true, false},
      {"brute_force", "high", "logon_failure", true, true},
      {"malware_yara", "critical", "malware_detected", true, true},
      {"discovery", "critical", "process_creation", true, false},
      {"agent_shutdown", "critical", "agent_shutdown", true, false},
      {"process_contained", "critical", "process_contained", true, true},
      // A Sigma rule whose tactic has no type of its own: its level says whether it alerts.
      {"sigma", "high", "process_creation", true, true},
      {"sigma", "medium", "process_creation", true, false},
      // The record's own severity counts, not the indicator's.
      {"lolbin_abuse", "info", "process_creation", true, false},
      {"", "critical", "process_creation", false, false},
  };
  for (const Case& c : cases) {
    // Each row gets its own folder, log and recorder. With a shared recorder, the two
    // "brute_force" rows would have the same key and the second would be suppressed, since
    // severity is not part of it.
    testing::TempDir dir;
    detlog::Log detections;
    detections.Init(dir.path(), "P", clock_);
    AlertRecorder rec(detections, base::Logger::Discard(), clock_);
    model::Log r = record(c.ioa, c.severity, "m", c.event_type);
    // Critical on every row, so the medium and info rows would raise alerts if the recorder read
    // this field.
    r.IOASeverity = "critical";
    rec.recordAlert(r);
    EXPECT_EQ(std::filesystem::exists(dir / "DETECCIONS_P.txt"), c.line) << c.ioa << c.severity;
    EXPECT_EQ(rec.Alerts().size(), c.alert ? 1u : 0u) << c.ioa << " " << c.severity;
  }
}

// The same record arrives at 0, 4 and 5 minutes, and only the second is suppressed. At 5 minutes
// its age equals the window, and the recorder suppresses only what is strictly younger.
TEST_F(AlertRecorderTest, RepeatWithinFiveMinutesIsWrittenOnce) {
  model::Log r = record("c2_communication", "high", "connexió a 203.0.113.9:4444");
  recorder_.recordAlert(r);
  clock_.Advance(4min);
  recorder_.recordAlert(r);  // suppressed; does not move the first time forward
  EXPECT_EQ(detectionLines().size(), 1u);
  EXPECT_EQ(seqs(), std::vector<uint64_t>{1});

  // Another text or another type is another detection.
  recorder_.recordAlert(record("c2_communication", "high", "connexió a 203.0.113.9:4445"));
  recorder_.recordAlert(record("c2_suspicious_port", "high", "connexió a 203.0.113.9:4444"));
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{1, 2, 3}));

  // Had the repeat at 4 minutes refreshed the entry, its age would be 1 minute here and the record
  // would be suppressed.
  clock_.Advance(1min);  // 5 minutes after the first
  recorder_.recordAlert(r);
  // Both types share the label C2 in this log, so the third line reads like the first although its
  // IOA differs.
  EXPECT_EQ(detectionLines(),
            (std::vector<std::string>{"C2         connexió a 203.0.113.9:4444",
                                      "C2         connexió a 203.0.113.9:4445",
                                      "C2         connexió a 203.0.113.9:4444",
                                      "C2         connexió a 203.0.113.9:4444"}));
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// After the step back, the stored time lies an hour ahead of now and counts as expired, so the
// second record is written and replaces it with the corrected time. The third then finds an entry
// one minute old.
TEST_F(AlertRecorderTest, ClockSetBackDoesNotSuppressLongerThanTheWindow) {
  model::Log r = record("c2_communication", "high", "connexió a 203.0.113.9:4444");
  recorder_.recordAlert(r);
  clock_.Advance(-1h);  // the wall clock is corrected an hour back
  recorder_.recordAlert(r);
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{1, 2}));
  clock_.Advance(1min);
  recorder_.recordAlert(r);  // within five minutes of the second: suppressed again
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{1, 2}));
}

// The 512 keys reach the bound without passing it. "fresh1" makes 513 and starts a prune that
// removes nothing, as the others are exactly 10 minutes old. One second later "fresh2" starts
// another, which drops those 512 and leaves the two fresh keys.
TEST_F(AlertRecorderTest, SeenTableDropsOldEntriesOnlyAboveItsBound) {
  for (size_t i = 0; i < kSeenPruneAbove; i++) {
    EXPECT_FALSE(recorder_.seenRecently("k" + std::to_string(i)));
  }
  EXPECT_TRUE(recorder_.seenRecently("k0"));
  clock_.Advance(10min);
  // Exactly 10 minutes old is not older than 10 minutes.
  EXPECT_FALSE(recorder_.seenRecently("fresh1"));
  EXPECT_EQ(recorder_.SeenCount(), kSeenPruneAbove + 1);
  clock_.Advance(1s);
  EXPECT_FALSE(recorder_.seenRecently("fresh2"));
  EXPECT_EQ(recorder_.SeenCount(), 2u);
  EXPECT_TRUE(recorder_.seenRecently("fresh1"));
  EXPECT_FALSE(recorder_.seenRecently("k0"));
}

// The number in each text keeps the records from being repeats of one another. Only the list is
// bounded: the detection log keeps all 21 lines.
TEST_F(AlertRecorderTest, TwentyFirstAlertPushesOutTheFirst) {
  for (int i = 1; i <= 21; i++) {
    recorder_.recordAlert(record("malware_yara", "critical", "fitxer " + std::to_string(i)));
  }
  std::vector<Alert> alerts = recorder_.Alerts();
  ASSERT_EQ(alerts.size(), kMaxAlerts);
  EXPECT_EQ(alerts.front().Seq, 2u);
  EXPECT_EQ(alerts.front().Message, "fitxer 2");
  EXPECT_EQ(alerts.back().Seq, 21u);
  EXPECT_EQ(recorder_.AlertSeq(), 21u);
  EXPECT_EQ(detectionLines().size(), 21u);
}

TEST_F(AlertRecorderTest, AlertMessageIsCutTo200BytesOnACharacterBoundary) {
  std::string ascii(300, 'a');
  recorder_.recordAlert(record("impact", "critical", ascii));
  // 199 bytes, then a two-byte character that would straddle the limit.
  std::string accented = std::string(199, 'b') + "éééé";
  recorder_.recordAlert(record("impact", "critical", accented));

  // The limit applies to the alert alone. The detection lines below carry the full texts, 300 and
  // 207 bytes long.
  std::vector<Alert> alerts = recorder_.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Message, std::string(200, 'a'));
  EXPECT_EQ(alerts[1].Message, std::string(199, 'b'));
  EXPECT_EQ(detectionLines(),
            (std::vector<std::string>{"IMPACTE    " + ascii, "IMPACTE    " + accented}));
}

// Checks that the log line and the alert get the same shortened text: "Severity" and "Host Name"
// are dropped, "CommandLine" keeps its value, and "Details" has no "=" and stays whole.
TEST_F(AlertRecorderTest, PowerShellContextIsStrippedEverywhere) {
  recorder_.recordAlert(record("powershell_abuse",
                               "high",
                               "Severity = Informational\r\nHost Name = ConsoleHost\r\n"
                               "CommandLine = whoami /all\r\nDetails"));
  EXPECT_EQ(detectionLines(), std::vector<std::string>{"POWERSHELL whoami /all; Details"});
  ASSERT_EQ(recorder_.Alerts().size(), 1u);
  EXPECT_EQ(recorder_.Alerts()[0].Message, "whoami /all; Details");
}

TEST(DisplayMessageTest, DropsContextAndKeepsTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In the "Payload" row, the empty value and the dropped "User" leave only "res". "=x" has
  // nothing before the "=", so it counts as text without a key. The final line break in the last
  // row ends in an empty part, which is why the result ends in "; ".
  const Case cases[] = {
      {"Severity = Informational\r\nHost Name = ConsoleHost\r\nCommandLine = whoami "
       "/all\r\nDetails",
       "whoami /all; Details"},
      {"color=red", "color=red"},
      {"sense claus\nen dues línies", "sense claus\nen dues línies"},
      {"ScriptBlockText = Get-Process\nScriptBlockId = 1f\nPath = C:\\x.ps1",
       "Get-Process; Path = C:\\x.ps1"},
      {"Payload = \nUser = SYSTEM\nres", "res"},
      // Nothing left: the message as it came.
      {"Host Name = ConsoleHost\nUser = SYSTEM", "Host Name = ConsoleHost\nUser = SYSTEM"},
      {"=x\nHost ID = 7", "=x"},
      // Keys match exactly: "host name" is not a context key.
      {"host name = a; CommandLine = b", "host name = a; b"},
      {"a=1; ; b=2\n", "a=1; ; b=2; "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayMessage(c.in), c.out) << c.in;
  }
}

TEST(AlertJSONTest, KeysInOrderAndAlwaysPresent) {
  Alert a{
      .Seq = 7, .Time = "10:15:28", .Severity = "high", .IOA = "", .Message = "m", .Source = ""};
  // Comparing the whole string pins the key order and shows that empty fields are written as "".
  // Plain json sorts its keys, so below it is only read by name.
  EXPECT_EQ(nlohmann::ordered_json(a).dump(),
            R"({"seq":7,"time":"10:15:28","severity":"high","ioa":"","message":"m","source":""})");
  EXPECT_EQ(nlohmann::json(a)["seq"], 7);
}

}  // namespace
}  // namespace corvane::agent
