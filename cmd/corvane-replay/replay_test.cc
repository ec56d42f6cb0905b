#include "cmd/corvane-replay/replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/timefmt.h"
#include "internal/platform/eventfile.h"
#include "internal/testing/evtx.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"

namespace corvane::replay {
namespace {

using testing::Sample;
using testing::SampleEvent;

struct Outcome {
  int code = 0;
  std::vector<model::Log> records;
  std::string err;
};

Outcome run(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome r;
  r.code = Main(args, out, err);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    auto log = model::FromJSON(line);
    EXPECT_TRUE(log.ok()) << line;
    if (log.ok()) {
      r.records.push_back(std::move(*log));
    }
  }
  r.err = err.str();
  return r;
}

std::string rawText(const model::Log& l, const char* key) {
  return std::string(model::RawText(l, key));
}

TEST(Replay, XMLAndEvtxFilesWithoutWindowOrWatermark) {
  testing::TempDir dir;
  const std::string old = "2019-05-01T10:00:00.1234567Z";  // far outside any window
  // The same record ID twice: no watermark drops the second.
  testing::WriteFile(dir / "export.xml",
                     SampleEvent(Sample::kSecurity4625, 7, old) + "\n" +
                         SampleEvent(Sample::kSecurity4625, 7, old) + "\n" +
                         SampleEvent(Sample::kSysmon1, 8, old));
  testing::WriteEvtx(dir / "System.evtx", {SampleEvent(Sample::kSystem7031, 9, old)});
  Outcome r = run({(dir / "export.xml").string(), (dir / "System.evtx").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[0].Source, "EventLog:Security");
  EXPECT_EQ(r.records[0].Severity, "critical");
  EXPECT_EQ(r.records[2].Source, "EventLog:Microsoft-Windows-Sysmon/Operational");
  EXPECT_EQ(rawText(r.records[2], "processguid"), "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
  EXPECT_EQ(r.records[3].EventType, "windows_service_restart_self");
  EXPECT_EQ(base::FormatRFC3339Nano(r.records[3].Timestamp), "2019-05-01T10:00:00.1234567Z");
  size_t tagged = std::count_if(
      r.records.begin(), r.records.end(), [](const model::Log& l) { return !l.IOA.empty(); });
  EXPECT_NE(r.err.find("esdeveniments llegits=4 interpretats=4 descartats=0 amb_indicadors=" +
                       std::to_string(tagged)),
            std::string::npos)
      << r.err;
}

TEST(Replay, ChannelFromTheFileNameWhenTheEventNamesNone) {
  testing::TempDir dir;
  std::string ev = SampleEvent(Sample::kSysmon10, 1, "2026-03-01T09:15:30Z");
  ev.erase(ev.find("<Channel>"), ev.find("</Channel>") + 10 - ev.find("<Channel>"));
  testing::WriteFile(dir / "Microsoft-Windows-Sysmon%4Operational.xml", ev);
  testing::WriteFile(dir / "Security" / "part1.xml", ev);  // folder names the channel
  testing::WriteFile(dir / "unknown.xml", ev);             // nothing names a channel
  Outcome r = run({dir.path().string()});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].Source, "EventLog:Microsoft-Windows-Sysmon/Operational");
  EXPECT_EQ(r.records[1].Source, "EventLog:Security");
  EXPECT_NE(r.err.find("llegits=3 interpretats=2 descartats=1"), std::string::npos) << r.err;
}

TEST(Replay, BadInputIsCountedOrReportedAndTheRestGoesOn) {
  testing::TempDir dir;
  testing::WriteFile(dir / "Security.xml",
                     "<Event><System><EventID>1</EventID></Oops></Event>" +
                         SampleEvent(Sample::kSecurity4624Network, 2, "2026-03-01T09:15:30Z") +
                         "<Event><System><Channel>Windows PowerShell</Channel></System></Event>");
  testing::WriteFile(dir / "broken.evtx", std::string("ElfFile\0", 8) + "not really");
  Outcome r = run({(dir / "broken.evtx").string(),
                   (dir / "Security.xml").string(),
                   (dir / "missing.xml").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_NE(r.err.find("broken.evtx"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.xml"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("llegits=3 interpretats=1 descartats=2"), std::string::npos) << r.err;
}

// Inputs that are not files are refused at once (a FIFO would otherwise hang the tool); an event
// too large to hold, or a truncated .evtx, is reported, and everything else is replayed.
TEST(Replay, NonFilesAndDamagedInputsAreReportedNotWaitedOn) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
  std::string huge = SampleEvent(Sample::kSecurity4625, 2, "2026-03-01T09:15:30Z");
  huge.insert(huge.find("</EventData>"),
              "<Data Name='x'>" + std::string(platform::kMaxEventDocumentBytes, 'a') + "</Data>");
  testing::WriteFile(dir / "Security.xml",
                     SampleEvent(Sample::kSecurity4625, 1, "2026-03-01T09:15:30Z") + huge +
                         SampleEvent(Sample::kSecurity4625, 3, "2026-03-01T09:15:30Z"));
  std::vector<std::string> evs;
  for (uint64_t i = 1; i <= 400; i++) {
    evs.push_back(SampleEvent(Sample::kSysmon1, i, "2026-03-01T09:15:30Z"));
  }
  std::string evtx = testing::BuildEvtx(evs);
  evtx.resize(evtx.size() - 30000);
  testing::WriteFile(dir / "cut.evtx", evtx);
  Outcome r = run({(dir / "fifo.xml").string(),
                   "/dev/zero",
                   (dir / "Security.xml").string(),
                   (dir / "cut.evtx").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("fifo.xml: no és un fitxer normal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/zero: no és un fitxer normal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Security.xml: 1 esdeveniments de més de 4194304 bytes descartats"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cut.evtx: una part del fitxer està truncada o danyada"), std::string::npos)
      << r.err;
  size_t from_evtx = r.records.size() - 2;
  EXPECT_GT(from_evtx, 0u);
  EXPECT_LT(from_evtx, 400u);
  EXPECT_NE(r.err.find("descartats=1 "), std::string::npos) << r.err;
}

TEST(Replay, RecordsCarryTheDetectorsIndicators) {
  testing::TempDir dir;
  testing::WriteFile(dir / "ps.xml",
                     SampleEvent(Sample::kPowerShell4104, 1, "2026-03-01T09:15:30Z") +
                         SampleEvent(Sample::kSysmon11, 2, "2026-03-01T09:15:30Z"));
  Outcome r = run({(dir / "ps.xml").string()});
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].IOA, "powershell_abuse");
  EXPECT_FALSE(r.records[0].IOAs.empty());
  EXPECT_TRUE(r.records[1].IOA.empty());
  EXPECT_NE(r.err.find("amb_indicadors=1"), std::string::npos) << r.err;
}

TEST(Replay, UsageAndConfig) {
  EXPECT_EQ(run({}).code, 2);
  EXPECT_EQ(run({"--config"}).code, 2);
  testing::TempDir dir;
  testing::WriteFile(dir / "agent.json", R"({"privileged_sid_allowlist": ["svc_backup"]})");
  testing::WriteFile(dir / "Security.xml",
                     SampleEvent(Sample::kSecurity4672, 1, "2026-03-01T09:15:30Z"));
  EXPECT_EQ(run({(dir / "Security.xml").string()}).records.at(0).Severity, "high");
  Outcome allowed =
      run({"--config", (dir / "agent.json").string(), (dir / "Security.xml").string()});
  EXPECT_EQ(allowed.records.at(0).Severity, "info");
  EXPECT_EQ(run({"--config", (dir / "nope.json").string(), "x"}).code, 2);
}

}  // namespace
}  // namespace corvane::replay
