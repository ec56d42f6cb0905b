/*
 * Exercises the whole program in process by calling Main with arguments and string streams, on
 * event files, logs and rules written to temporary directories. The helper run parses the JSON
 * lines back into records, so tests check typed fields, while diagnostics and counters are checked
 * as substrings of the error text. Because records keep the order in which they were printed,
 * tests index them by input order. The later tests add Sigma rules, where unflagged records
 * disappear from the output and only the counters show they were read.
 */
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

// Runs the program once and collects its exit code, records and error text. A line that is not
// valid JSON fails the test but does not stop the run, so the remaining records are still
// available to the caller.
Outcome run(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome r;
  r.code = Main(args, out, err);
  std::istringstream lines(out.str());
  // One record per line is part of the output contract; a record spread over two lines would fail
  // to parse here.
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
  // Without Sigma rules each parsed record is printed, so the three events of export.xml come
  // first and the one from System.evtx is last.
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[0].Source, "EventLog:Security");
  EXPECT_EQ(r.records[0].Severity, "critical");
  EXPECT_EQ(r.records[2].Source, "EventLog:Microsoft-Windows-Sysmon/Operational");
  EXPECT_EQ(rawText(r.records[2], "processguid"), "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}");
  EXPECT_EQ(r.records[3].EventType, "windows_service_restart_self");
  // All seven fractional digits must survive parsing and the JSON round trip.
  EXPECT_EQ(base::FormatRFC3339Nano(r.records[3].Timestamp), "2019-05-01T10:00:00.1234567Z");
  // The expected count is taken from the records themselves, so the test checks that the summary
  // agrees with the output without fixing which samples the detector flags.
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
  // The prolog and the Events wrapper are text outside the event documents that the reader has to
  // pass over.
  std::string xml = "<?xml version='1.0'?>\r\n<Events>\r\n";
  const int kEvents = 700;  // about a megabyte
  for (int i = 0; i < kEvents; i++) {
    // Two samples alternate, so a lost or repeated event would also break the even/odd check on
    // event_id at the end.
    xml += SampleEvent(i % 2 == 0 ? Sample::kSysmon1 : Sample::kSecurity4624Service,
                       static_cast<uint64_t>(1000 + i),
                       "2026-03-01T09:15:30.1234567Z");
    // Varying the separator between two characters and one keeps the documents from falling at
    // regular offsets.
    xml += i % 3 == 0 ? "\r\n" : " ";
  }
  xml += "</Events>\r\n";
  // FF FE is the byte-order mark of little-endian UTF-16. Each ASCII character then becomes its
  // own byte followed by a zero byte, for example 3C 00 for "<".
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
  // These sizes must hold before the loop below, which indexes both lists up to kEvents.
  ASSERT_EQ(a.records.size(), static_cast<size_t>(kEvents));
  ASSERT_EQ(b.records.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; i++) {
    // Comparing the full JSON shows that the encoding leaves no trace in any printed field.
    EXPECT_EQ(model::ToJSON(a.records[i]), model::ToJSON(b.records[i])) << i;
    EXPECT_EQ(rawText(a.records[i], "event_id"), i % 2 == 0 ? "1" : "4624") << i;
  }
}

TEST(Replay, ChannelFromTheFileNameWhenTheEventNamesNone) {
  testing::TempDir dir;
  std::string ev = SampleEvent(Sample::kSysmon10, 1, "2026-03-01T09:15:30Z");
  // Removes the whole Channel element: the length runs from the opening tag to the end of the
  // closing one, whose ten characters are the + 10.
  ev.erase(ev.find("<Channel>"), ev.find("</Channel>") + 10 - ev.find("<Channel>"));
  testing::WriteFile(dir / "Microsoft-Windows-Sysmon%4Operational.xml", ev);
  testing::WriteFile(dir / "Security" / "part1.xml", ev);  // folder names the channel
  testing::WriteFile(dir / "unknown.xml", ev);             // nothing names a channel
  // Given as a directory, the files are replayed in path order: "Microsoft-..." before
  // "Security/part1.xml" before "unknown.xml". That fixes which record comes first below.
  Outcome r = run({dir.path().string()});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].Source, "EventLog:Microsoft-Windows-Sysmon/Operational");
  EXPECT_EQ(r.records[1].Source, "EventLog:Security");
  // The event in unknown.xml is read but dropped, which is not a failed input, so the exit code
  // above stays 0.
  EXPECT_NE(r.err.find("llegits=3 interpretats=2 descartats=1"), std::string::npos) << r.err;
}

TEST(Replay, BadInputIsCountedOrReportedAndTheRestGoesOn) {
  testing::TempDir dir;
  // Three documents: one with a mismatched closing tag, one good, and one naming a channel of its
  // own, for which the file name Security is therefore not used.
  testing::WriteFile(dir / "Security.xml",
                     "<Event><System><EventID>1</EventID></Oops></Event>" +
                         SampleEvent(Sample::kSecurity4624Network, 2, "2026-03-01T09:15:30Z") +
                         "<Event><System><Channel>Windows PowerShell</Channel></System></Event>");
  // The explicit length of 8 keeps the zero byte that ends the .evtx signature; the text after it
  // is no valid header.
  testing::WriteFile(dir / "broken.evtx", std::string("ElfFile\0", 8) + "not really");
  // The good file sits between two bad ones, so its record proves that a failure neither stops the
  // run nor hides later errors.
  Outcome r = run({(dir / "broken.evtx").string(),
                   (dir / "Security.xml").string(),
                   (dir / "missing.xml").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_NE(r.err.find("broken.evtx"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.xml"), std::string::npos) << r.err;
  // All three events counted come from Security.xml; the broken and the missing file add none.
  EXPECT_NE(r.err.find("llegits=3 interpretats=1 descartats=2"), std::string::npos) << r.err;
}

// Inputs that are not files are refused at once (a FIFO would otherwise hang the tool); an event
// too large to hold, or a truncated .evtx, is reported, and everything else is replayed.
TEST(Replay, NonFilesAndDamagedInputsAreReportedNotWaitedOn) {
  testing::TempDir dir;
  // Opening a FIFO for reading blocks until something writes to it, and nothing here does.
  ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
  std::string huge = SampleEvent(Sample::kSecurity4625, 2, "2026-03-01T09:15:30Z");
  // The filler alone is as long as the limit, so the markup around it takes the document over.
  // Events 1 and 3 on either side must still come through.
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
  // Cutting 30000 bytes off the end loses some of the 400 events but not all of them, which is
  // what the two bounds on from_evtx check.
  evtx.resize(evtx.size() - 30000);
  testing::WriteFile(dir / "cut.evtx", evtx);
  Outcome r = run({(dir / "fifo.xml").string(),
                   "/dev/zero",
                   (dir / "Security.xml").string(),
                   (dir / "cut.evtx").string()});
  // The exit code comes from the FIFO and /dev/zero, which are refused as inputs; the oversized
  // event and the cut log are reported without counting as failed inputs.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("fifo.xml: no és un fitxer normal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/zero: no és un fitxer normal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Security.xml: 1 esdeveniments de més de 4194304 bytes descartats"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cut.evtx: una part del fitxer està truncada o danyada"), std::string::npos)
      << r.err;
  // Takes away the two good events of Security.xml. With fewer than two records the unsigned
  // subtraction would wrap to a huge number and fail the upper bound.
  size_t from_evtx = r.records.size() - 2;
  EXPECT_GT(from_evtx, 0u);
  EXPECT_LT(from_evtx, 400u);
  // The trailing space keeps "descartats=1" from matching 10 or more. Only the oversized event is
  // counted; what the cut log lost is not.
  EXPECT_NE(r.err.find("descartats=1 "), std::string::npos) << r.err;
}

TEST(Replay, RecordsCarryTheDetectorsIndicators) {
  testing::TempDir dir;
  testing::WriteFile(dir / "ps.xml",
                     SampleEvent(Sample::kPowerShell4104, 1, "2026-03-01T09:15:30Z") +
                         SampleEvent(Sample::kSysmon11, 2, "2026-03-01T09:15:30Z"));
  Outcome r = run({(dir / "ps.xml").string()});
  // Both records are printed although only the first has an indicator, since filtering applies
  // only when Sigma rules are loaded.
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].IOA, "powershell_abuse");
  EXPECT_FALSE(r.records[0].IOAs.empty());
  EXPECT_TRUE(r.records[1].IOA.empty());
  EXPECT_NE(r.err.find("amb_indicadors=1"), std::string::npos) << r.err;
}

TEST(Replay, UsageAndConfig) {
  EXPECT_EQ(run({}).code, 2);
  // An option that needs a value fails as a usage error when it is the last argument.
  EXPECT_EQ(run({"--config"}).code, 2);
  testing::TempDir dir;
  testing::WriteFile(dir / "agent.json", R"({"privileged_sid_allowlist": ["svc_backup"]})");
  testing::WriteFile(dir / "Security.xml",
                     SampleEvent(Sample::kSecurity4672, 1, "2026-03-01T09:15:30Z"));
  // The same event is replayed with and without the allowlist, so the drop from high to info can
  // only come from the configuration. Using at(0) throws on an empty list instead of reading past
  // its end.
  EXPECT_EQ(run({(dir / "Security.xml").string()}).records.at(0).Severity, "high");
  Outcome allowed =
      run({"--config", (dir / "agent.json").string(), (dir / "Security.xml").string()});
  EXPECT_EQ(allowed.records.at(0).Severity, "info");
  // A configuration that cannot be loaded ends the run with 2 before the input "x" is looked at.
  EXPECT_EQ(run({"--config", (dir / "nope.json").string(), "x"}).code, 2);
}

// The raw string keeps the backslashes of the path as they are. The two tags are what the hunting
// test later expects back as the indicator's type "defense_evasion" and its technique "T1036".
constexpr std::string_view kTempExe = R"(title: Program started from a temporary folder
id: 5d1a2b3c-0000-4000-8000-000000000001
logsource:
    category: process_creation
    product: windows
detection:
    selection:
        Image|contains: '\AppData\Local\Temp\'
    condition: selection
level: high
tags:
    - attack.defense-evasion
    - attack.t1036
)";

// Selected by service rather than category, and matched by taskEvent below: event ID 106 with a
// task name that starts with a backslash and "Updater".
constexpr std::string_view kTaskRule = R"(title: Task registered
id: 5d1a2b3c-0000-4000-8000-000000000002
logsource:
    product: windows
    service: taskscheduler
detection:
    selection:
        EventID: 106
        TaskName|startswith: '\Updater'
    condition: selection
level: medium
)";

// Written by hand because the hunting test needs an event of a channel the agent does not read. In
// the C++ literal "\\Updater" is a single backslash, as the rule expects.
std::string taskEvent(uint64_t id) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-TaskScheduler'/><EventID>106</EventID>"
         "<TimeCreated SystemTime='2026-03-01T09:15:30Z'/><EventRecordID>" +
         std::to_string(id) +
         "</EventRecordID><Channel>Microsoft-Windows-TaskScheduler/Operational</Channel>"
         "<Computer>PC01</Computer></System><EventData><Data Name='TaskName'>\\Updater</Data>"
         "<Data Name='UserContext'>CORP\\jdoe</Data></EventData></Event>";
}

TEST(Replay, SigmaRulesHuntOverEveryChannel) {
  testing::TempDir dir;
  // The folder mixes both YAML extensions, a subfolder, a file that does not parse and a text
  // file. The summary must show two rules and one refusal, so notes.txt counts as neither.
  testing::WriteFile(dir / "rules" / "proc_temp.yml", kTempExe);
  testing::WriteFile(dir / "rules" / "win" / "task.yaml", kTaskRule);
  testing::WriteFile(dir / "rules" / "broken.yml", "title: broken\ndetection: [\n");
  testing::WriteFile(dir / "rules" / "notes.txt", "not a rule");
  const std::string t = "2026-03-01T09:15:30Z";
  testing::WriteFile(dir / "events.xml",
                     SampleEvent(Sample::kSysmon1, 1, t) + SampleEvent(Sample::kSysmon11, 2, t) +
                         taskEvent(3) + SampleEvent(Sample::kSecurity4624Service, 4, t));
  Outcome r = run({"--sigma", (dir / "rules").string(), (dir / "events.xml").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only flagged records: the process creation and the task of a channel the agent never reads.
  ASSERT_EQ(r.records.size(), 2u) << r.err;
  const model::Log& proc = r.records[0];
  // Searched by pattern, not by position, because the detector may attach indicators of its own to
  // the same record.
  auto sigma = std::find_if(proc.IOAs.begin(), proc.IOAs.end(), [](const model::IOA& i) {
    return i.Pattern == "sigma:5d1a2b3c-0000-4000-8000-000000000001";
  });
  ASSERT_NE(sigma, proc.IOAs.end());
  EXPECT_EQ(sigma->Type, "defense_evasion");
  EXPECT_EQ(sigma->Severity, "high");
  EXPECT_EQ(sigma->Mitre, "T1036");
  EXPECT_EQ(rawText(proc, "sigma"), "Program started from a temporary folder");
  // A lower bound, since the record may already carry a higher severity than the rule's.
  EXPECT_GE(model::SeverityRank(proc.Severity), model::SeverityRank("high"));
  const model::Log& task = r.records[1];
  EXPECT_EQ(task.Source, "EventLog:Microsoft-Windows-TaskScheduler/Operational");
  // The task event has no channel row of its own and gets the generic kind, which shows in the
  // event type.
  EXPECT_EQ(task.EventType, "windows_other");
  EXPECT_EQ(task.IOA, "sigma");
  EXPECT_EQ(task.IOASeverity, "medium");
  // Four events are parsed but only two printed: the summary still counts those that the filter
  // held back.
  EXPECT_NE(r.err.find("llegits=4 interpretats=4 descartats=0 amb_indicadors=2 sigma_regles=2 "
                       "sigma_refusades=1"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("regla refusada"), std::string::npos);  // only when asked
}

TEST(Replay, SigmaRefusedListsEveryRefusalWithItsReason) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.yml", kTempExe);
  // The pattern uses a look-ahead, x(?=y), which the rule compiler refuses. Its id, la, is what
  // appears in brackets in the listing.
  testing::WriteFile(dir / "b.yml",
                     "title: Look ahead\nid: la\nlogsource:\n    product: windows\n"
                     "detection:\n    s:\n        A|re: 'x(?=y)'\n    condition: s\n");
  // No event file is given, which is allowed only when refusals are listed for some rules. Both
  // spellings of --sigma are used in one call.
  Outcome r = run({"--sigma-refused",
                   "--sigma=" + (dir / "b.yml").string(),
                   "--sigma",
                   (dir / "a.yml").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("regla refusada: " + (dir / "b.yml").string() +
                       " [la]: l'expressió regular fa servir una cerca envoltant"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("sigma_regles=1 sigma_refusades=1"), std::string::npos) << r.err;
  // A rule path that does not exist gives 2, where a missing event file would give 1.
  EXPECT_EQ(run({"--sigma", (dir / "missing").string(), "x.xml"}).code, 2);
  EXPECT_EQ(run({"--sigma"}).code, 2);
}

TEST(Replay, SigmaCorrelationsFollowTheEventsOwnTimes) {
  testing::TempDir dir;
  // Two YAML documents in one file: the correlation refers to the second one by its name, failed,
  // and asks for three hits from one IpAddress within five minutes.
  testing::WriteFile(dir / "mr_failed.yml", R"(title: Repeated failed logons
id: mr-1
correlation:
    type: event_count
    rules:
        - failed
    group-by:
        - IpAddress
    timespan: 5m
    condition:
        gte: 3
level: high
---
title: Failed logon
name: failed
logsource:
    product: windows
    service: security
detection:
    selection:
        EventID: 4625
    condition: selection
)");
  // Three failures two minutes apart, then three an hour apart, all replayed at once.
  std::string close, spread;
  for (int i = 0; i < 3; i++) {
    // Gives 09:00, 09:02 and 09:04, a span of four minutes that fits the window. The other series
    // gives 10:00, 11:00 and 12:00, so no window holds more than one.
    close += SampleEvent(
        Sample::kSecurity4625, 10 + i, "2026-03-01T09:0" + std::to_string(2 * i) + ":00Z");
    spread +=
        SampleEvent(Sample::kSecurity4625, 20 + i, "2026-03-01T1" + std::to_string(i) + ":00:00Z");
  }
  testing::WriteFile(dir / "close.xml", close);
  testing::WriteFile(dir / "spread.xml", spread);
  // Counts the records that carry the correlation's own pattern, so indicators from the detector
  // do not disturb the result.
  auto correlated = [](const Outcome& o) {
    return std::count_if(o.records.begin(), o.records.end(), [](const model::Log& l) {
      return std::any_of(l.IOAs.begin(), l.IOAs.end(), [](const model::IOA& i) {
        return i.Pattern == "sigma:mr-1";
      });
    });
  };
  // Only the third failure completes the count, so one record is tagged.
  EXPECT_EQ(
      correlated(run({"--sigma", (dir / "mr_failed.yml").string(), (dir / "close.xml").string()})),
      1);
  // Measured by the wall clock these three would arrive almost together and match; zero shows that
  // the window follows the events' times.
  EXPECT_EQ(
      correlated(run({"--sigma", (dir / "mr_failed.yml").string(), (dir / "spread.xml").string()})),
      0);
}

}  // namespace
}  // namespace corvane::replay
