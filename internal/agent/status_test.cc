/*
 * Exercises the status end to end: a fixture wires a fake clock and process table, real history
 * objects and a temporary folder into src_, and the cases change core_, src_.parts or files before
 * reading the result. They go through BuildStatus, so they check the served text after parsing;
 * the encoding case also looks at the raw string. Many checks compare dump() text, so key order
 * matters in them. The quarantine count, the periodic log line read back by the log history, and
 * the detection hook are checked by direct calls.
 */
#include "internal/agent/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/timefmt.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using OJ = nlohmann::ordered_json;

const base::Time kNow = *base::ParseRFC3339("2026-03-01T10:00:00Z");

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    // Three seconds of CPU over 300 s of life give 1 %, and 40 << 20 bytes give 40 MB, the figures
    // checked below.
    platform::ProcessInfo self{.PID = 7,
                               .Name = "corvane",
                               .Threads = 9,
                               .UserTime = 2s,
                               .SystemTime = 1s,
                               .ResidentBytes = 40 << 20,
                               .StartTime = kNow - 300s};
    procs_.SetSelfPID(7);
    procs_.Add({.Info = self});
    src_.host_name = "PC01";
    // Reads core_ when the status is asked for, so a case can change it after the fixture is
    // built.
    src_.core = [this] { return core_; };
    src_.scan_queue = [] { return scanqueue::Stats{.Queued = 3, .Scanned = 2, .LastSkip = "x"}; };
    // The self PID and its row must be in the table by now, since the monitor looks its process up
    // once, on construction.
    monitor_ = std::make_unique<ResourceMonitor>(procs_, clock_);
    src_.resources = monitor_.get();
    src_.network = [] { return netinfo::Info{.PrivateIPs = {"10.0.0.5"}, .MACs = {"00:1a"}}; };
    src_.stat_history = &hist_;
    src_.log_history = &reader_;
    src_.fs = &platform::RealFileSystem();
    src_.sysmon_download = dir_ / "update" / "Sysmon64.exe";
    core_.stats.AgentID = "CRV-1";
  }

  OJ status() { return BuildStatus(src_); }

  // Declaration order counts: dir_ and clock_ are built before the histories that take them, and
  // src_ goes first on destruction, ahead of the objects it points to.
  testing::TempDir dir_;
  testing::FakeClock clock_{kNow};
  platform::fake::Processes procs_;
  std::unique_ptr<ResourceMonitor> monitor_;
  statshist::History hist_{5min, 288, clock_};
  loghistory::Reader reader_{dir_ / "CORVANE_x.log", dir_ / "DETECCIONS_x.txt", 5min, clock_};
  CoreStatus core_;
  StatusSources src_;
};

std::vector<std::string> keys(const OJ& j) {
  std::vector<std::string> out;
  // The ordered type iterates in the order of the text, so this shows the real output order; a
  // sorting type would hide a misplaced key.
  for (const auto& [k, v] : j.items()) {
    out.push_back(k);
  }
  return out;
}

TEST_F(StatusTest, EveryKeyInAscendingOrder) {
  // event_backlog is missing from the list because the fixture leaves Backlog empty. A new status
  // key must be added both here and at its sorted place in StatusJSON.
  EXPECT_EQ(keys(status()),
            (std::vector<std::string>{"agent_id",    "alerts",           "autonomous_containment",
                                      "batches_err", "batches_ok",       "fswatch",
                                      "gateway",     "host_name",        "last_batch",
                                      "log_history", "logs_sent",        "network",
                                      "pending",     "quarantine_items", "resources",
                                      "rules",       "scan_queue",       "sigma",
                                      "spool",       "stat_history",     "sysmon",
                                      "update",      "version",          "version_alias",
                                      "yara_active"}));
}

TEST_F(StatusTest, TextsAreEncodedSoNoPageCanMisreadThem) {
  src_.host_name = "<b>\"&'</b>";
  // Neither byte can start a UTF-8 sequence, so each turns into one replacement character, two in
  // all.
  core_.stats.LastBatch = std::string("\xff\xfe", 2);  // not UTF-8
  std::string s = StatusJSON(src_);
  EXPECT_NE(s.find(R"("host_name":"\u003cb\u003e\"\u0026'\u003c/b\u003e")"), std::string::npos)
      << s;
  // These cover the whole text, not just the host name: a raw < or & in any part would fail.
  EXPECT_EQ(s.find('<'), std::string::npos);
  EXPECT_EQ(s.find('&'), std::string::npos);
  EXPECT_EQ(s.back(), '}');
  OJ parsed = BuildStatus(src_);
  EXPECT_EQ(parsed["host_name"], "<b>\"&'</b>");
  EXPECT_EQ(parsed["last_batch"], "\uFFFD\uFFFD");
}

TEST_F(StatusTest, WithoutOptionalComponents) {
  OJ s = status();
  // The version and alias are pinned here, so a change of either constant needs a change to these
  // lines.
  EXPECT_EQ(s["version"], "2.28.0");
  EXPECT_EQ(s["version_alias"], "Dusk Finch");
  EXPECT_EQ(s["agent_id"], "CRV-1");
  EXPECT_EQ(s["host_name"], "PC01");
  // Before the first send or health check.
  EXPECT_EQ(s["gateway"], "descobrint...");
  EXPECT_EQ(s["last_batch"], "");
  EXPECT_EQ(s["logs_sent"], 0);
  EXPECT_EQ(s["yara_active"], false);
  EXPECT_EQ(s["pending"], 0);
  EXPECT_EQ(s["alerts"], OJ::array());
  EXPECT_EQ(s["fswatch"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["spool"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["sigma"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["rules"].dump(), R"({"external_enabled":false})");
  // No never_checked here: without an updater the part ends before the state is looked at.
  EXPECT_EQ(s["update"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["sysmon"].dump(),
            R"({"enabled":false,"installed":false,"managed":false,"service":""})");
  EXPECT_EQ(s["autonomous_containment"], false);
  // No quarantine function gives null, unlike a listing that fails, which gives an empty array.
  EXPECT_TRUE(s["quarantine_items"].is_null());
  EXPECT_EQ(s["stat_history"], OJ::array());
  // The log files named by the reader were not written in this case, and the history still
  // encodes.
  EXPECT_EQ(s["log_history"]["restart_count"], 0);
  EXPECT_EQ(s["scan_queue"].dump(),
            R"({"dedup":0,"dropped":0,"last_skip":"x","matched":0,"pending":0,"queued":3,)"
            R"("scanned":2,"skipped":0})");
  EXPECT_EQ(s["network"].dump(), R"({"private_ips":["10.0.0.5"],"macs":["00:1a"]})");
  EXPECT_EQ(s["resources"]["processes"], 1);
  EXPECT_EQ(s["resources"]["cpu_percent"], 1);  // 3 s of CPU over 300 s
  EXPECT_EQ(s["resources"]["memory_mb"], 40);
}

TEST_F(StatusTest, WithEveryOptionalComponent) {
  src_.parts.fswatch = [] {
    return nlohmann::json{{"dirs_total", 3},
                          {"dirs_active", 2},
                          {"dirs_failed", 1},
                          {"changes_seen", 10},
                          {"queued", 4}};
  };
  src_.parts.spool = [] {
    return nlohmann::json{{"files", 2}, {"bytes", 2048}, {"oldest", "2026-03-01T09:00:00Z"}};
  };
  src_.parts.rules = [] {
    return nlohmann::json{{"version", "2024.11"},
                          {"files", 12},
                          {"rules", 812},
                          {"state", "ok"},
                          {"source", "https://example.invalid/r.zip"}};
  };
  src_.parts.update = [] {
    return nlohmann::json{
        {"state", "actualitzat"}, {"url", "https://u.invalid"}, {"current", "2.28.0"}};
  };
  src_.parts.sigma = [] { return nlohmann::json{{"rules", 40}, {"refused", 2}, {"matches", 7}}; };
  src_.parts.sysmon_deploys = true;
  src_.parts.sysmon = [] {
    return SysmonDetection{
        .Installed = true, .Service = "Sysmon64", .Managed = true, .Note = "nota"};
  };
  src_.parts.containment_enabled = [] { return true; };
  src_.parts.quarantine = []() -> base::Result<OJ> {
    return OJ::array({OJ{{"original_path", "C:\\x.exe"},
                         {"sha256", "ab"},
                         {"quarantined_at", "2026-03-01T09:00:00Z"}}});
  };
  // Just the file's existence is checked, through Stat; its content plays no role.
  testing::WriteFile(dir_ / "update" / "Sysmon64.exe", "MZ");

  OJ s = status();
  // The parts are plain json objects, which sort their keys, so "enabled" lands between
  // "dirs_total" and "queued" though it is added last.
  EXPECT_EQ(s["fswatch"].dump(),
            R"({"changes_seen":10,"dirs_active":2,"dirs_failed":1,"dirs_total":3,)"
            R"("enabled":true,"queued":4})");
  EXPECT_EQ(s["spool"].dump(),
            R"({"bytes":2048,"enabled":true,"files":2,"oldest":"2026-03-01T09:00:00Z"})");
  EXPECT_EQ(s["rules"]["external_enabled"], true);
  EXPECT_EQ(s["rules"]["rules"], 812);
  EXPECT_EQ(s["sigma"].dump(), R"({"enabled":true,"matches":7,"refused":2,"rules":40})");
  // A state other than empty or "inactiu" leaves never_checked out.
  EXPECT_EQ(
      s["update"].dump(),
      R"({"current":"2.28.0","enabled":true,"state":"actualitzat","url":"https://u.invalid"})");
  EXPECT_EQ(s["sysmon"].dump(),
            R"({"downloaded":true,"enabled":true,"installed":true,"managed":true,"note":"nota",)"
            R"("service":"Sysmon64"})");
  EXPECT_EQ(s["autonomous_containment"], true);
  ASSERT_EQ(s["quarantine_items"].size(), 1u);
  EXPECT_EQ(s["quarantine_items"][0]["sha256"], "ab");
}

TEST_F(StatusTest, NeverCheckedWhileTheUpdaterIsInactiveOrHasNoState) {
  // The null entry stands for an updater that sends no state key at all.
  for (const char* state : std::initializer_list<const char*>{"inactiu", "", nullptr}) {
    src_.parts.update = [state] {
      nlohmann::json j{{"url", "u"}};
      if (state != nullptr) {
        j["state"] = state;
      }
      return j;
    };
    OJ u = status()["update"];
    EXPECT_EQ(u["never_checked"], true) << (state ? state : "(cap)");
    EXPECT_EQ(u["enabled"], true);
  }
}

TEST_F(StatusTest, SysmonWithoutDownloadAndWithoutDeployment) {
  src_.parts.sysmon_deploys = true;
  // Deployment is on but no file exists yet, and no detection function is set, so the defaults
  // apply.
  EXPECT_FALSE(status()["sysmon"].contains("downloaded"));
  // Without deployment the installer beside the agent does not matter.
  testing::WriteFile(dir_ / "update" / "Sysmon64.exe", "MZ");
  src_.parts.sysmon_deploys = false;
  src_.parts.sysmon = [] { return SysmonDetection{.Installed = true, .Service = "Sysmon"}; };
  // The file now exists, yet "downloaded" is absent because deployment is off; "note" is absent
  // because it is empty.
  EXPECT_EQ(status()["sysmon"].dump(),
            R"({"enabled":false,"installed":true,"managed":false,"service":"Sysmon"})");
}

TEST_F(StatusTest, AnUnreadableQuarantineIsAnEmptyListAndAMissingOneNull) {
  // An error and a null listing look different in the status, but both count as 0.
  src_.parts.quarantine = []() -> base::Result<OJ> { return base::Error("denegat"); };
  EXPECT_EQ(status()["quarantine_items"], OJ::array());
  EXPECT_EQ(QuarantineCount(src_.parts), 0);
  src_.parts.quarantine = []() -> base::Result<OJ> { return OJ(nullptr); };
  EXPECT_TRUE(status()["quarantine_items"].is_null());
  EXPECT_EQ(QuarantineCount(src_.parts), 0);
  // Elements are counted, not inspected, so plain numbers do for records.
  src_.parts.quarantine = []() -> base::Result<OJ> { return OJ::array({1, 2, 3}); };
  EXPECT_EQ(QuarantineCount(src_.parts), 3);
}

TEST_F(StatusTest, CountersAlertsAndHistories) {
  core_.stats.Gateway = "gw.example.invalid:443";
  core_.stats.LogsSent = 1234;
  core_.stats.BatchesOK = 3;
  core_.stats.BatchesErr = 1;
  core_.stats.LastBatch = "10:15:30";
  core_.stats.YaraActive = true;
  core_.pending = 5;
  // The status copies the alerts in full and in order: 20 go in, 20 come out, the first still with
  // sequence 1.
  for (uint64_t i = 1; i <= 20; i++) {
    core_.alerts.push_back(Alert{.Seq = i,
                                 .Time = "10:00:00",
                                 .Severity = "high",
                                 .IOA = "c2_communication",
                                 .Message = "m",
                                 .Source = "s"});
  }
  // Both records are made at the same fake time and share one snapshot, hence the size of 1 below.
  hist_.RecordResource(1, 2);
  hist_.RecordDetection("C2");
  // The log history reads this start line as one restart, which restart_count shows below.
  testing::WriteFile(dir_ / "DETECCIONS_x.txt", "2026-03-01 09:00:00  MAQUINA    host=PC01\n");

  OJ s = status();
  EXPECT_EQ(s["gateway"], "gw.example.invalid:443");
  EXPECT_EQ(s["logs_sent"], 1234);
  EXPECT_EQ(s["batches_ok"], 3);
  EXPECT_EQ(s["batches_err"], 1);
  EXPECT_EQ(s["last_batch"], "10:15:30");
  EXPECT_EQ(s["yara_active"], true);
  EXPECT_EQ(s["pending"], 5);
  ASSERT_EQ(s["alerts"].size(), 20u);
  EXPECT_EQ(s["alerts"][0].dump(),
            R"({"seq":1,"time":"10:00:00","severity":"high","ioa":"c2_communication",)"
            R"("message":"m","source":"s"})");
  ASSERT_EQ(s["stat_history"].size(), 1u);
  EXPECT_EQ(s["stat_history"][0]["detections"]["C2"], 1);
  EXPECT_EQ(s["log_history"]["restart_count"], 1);
}

TEST(ResourceLineTest, ReadsBackThroughTheLogHistory) {
  testing::LogCapture logs;
  StatusParts parts;
  // With empty parts the rule values stay nil and the quarantine counts as 0; the second call
  // fills both in.
  LogResourceSample(logs.logger(), ResourceUsage{.CPUPercent = 1.25, .MemoryMB = 48.5}, parts);
  parts.rules = [] { return nlohmann::json{{"version", "2024.11"}, {"rules", 812}}; };
  parts.quarantine = []() -> base::Result<OJ> { return OJ::array({1, 2}); };
  LogResourceSample(logs.logger(), ResourceUsage{.CPUPercent = 2, .MemoryMB = 50}, parts);

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(msg="mostra periòdica" cpu_percent=1.25 memory_mb=48.5 )"
                          R"(rules_version=<nil> rules_count=<nil> quarantine_count=0)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("rules_version=2024.11 rules_count=812 quarantine_count=2"),
            std::string::npos)
      << lines[1];

  // Feeding the written lines to the parser ties the two together: renaming a key that the parser
  // reads, on one side alone, would fail here.
  std::istringstream in(logs.All());
  auto samples = loghistory::ParseResourceSamples(in);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].CPUPercent, 1.25);
  EXPECT_EQ(samples[1].RulesVersion, "2024.11");
  EXPECT_EQ(samples[1].RulesCount, 812);
  EXPECT_EQ(samples[1].QuarantineCount, 2);
}

TEST(DetectionCounterTest, EveryKindButTheAgentsOwnStartLineCounts) {
  testing::FakeClock clock(kNow);
  statshist::History hist(5min, 288, clock);
  auto hook = DetectionCounter(hist);
  hook("MAQUINA");
  hook("C2");
  hook("FORÇA-BRUTA");
  // The hook passes an empty kind on, since it filters just "MAQUINA"; the expected map has no
  // entry for it, so the history is what leaves it out.
  hook("");
  hook("C2");
  auto snaps = hist.Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Detections, (std::map<std::string, int64_t>{{"C2", 2}, {"FORÇA-BRUTA", 1}}));
}

}  // namespace
}  // namespace corvane::agent
