#include "cmd/corvane-replay/replay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/timefmt.h"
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

// An export larger than the piece the reader takes at a time, with documents cut at every piece
// edge, in UTF-8 and in UTF-16 with a byte-order mark, with text between the documents: every
// event is read once, the same in both encodings.
TEST(Replay, LargeExportsInEitherEncodingGiveEveryEventOnce) {
  testing::TempDir dir;
  std::string xml = "<?xml version='1.0'?>\r\n<Events>\r\n";
  const int kEvents = 700;  // about a megabyte
  for (int i = 0; i < kEvents; i++) {
    xml += SampleEvent(i % 2 == 0 ? Sample::kSysmon1 : Sample::kSecurity4624Service,
                       static_cast<uint64_t>(1000 + i),
                       "2026-03-01T09:15:30.1234567Z");
    xml += i % 3 == 0 ? "\r\n" : " ";
  }
  xml += "</Events>\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : xml) {
    utf16.push_back(c);  // the samples are ASCII
    utf16.push_back('\0');
  }
  testing::WriteFile(dir / "utf8.xml", xml);
  testing::WriteFile(dir / "utf16.xml", utf16);
  Outcome a = run({(dir / "utf8.xml").string()});
  Outcome b = run({(dir / "utf16.xml").string()});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  ASSERT_EQ(a.records.size(), static_cast<size_t>(kEvents));
  ASSERT_EQ(b.records.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; i++) {
    EXPECT_EQ(model::ToJSON(a.records[i]), model::ToJSON(b.records[i])) << i;
    EXPECT_EQ(rawText(a.records[i], "event_id"), i % 2 == 0 ? "1" : "4624") << i;
  }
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
