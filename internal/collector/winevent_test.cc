/*
 * Checks the event parser and its configured lists by building event XML, parsing it and comparing
 * the resulting record. Small builders (event, data) paste text into a minimal event, parse() runs
 * it with a fixed read time, and raw() looks into the record's raw data. Table-driven tests pin
 * down one rule each, while variedCorpus draws a seeded mix of events whose records are compared
 * with a golden file. The last parser tests run the same XML through the normal path and through
 * the tree reader and demand equal records. The remaining tests cover the allowlist, the trusted
 * paths and the channel table without any event.
 */
#include "internal/collector/winevent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"

namespace corvane::collector {
namespace {

using testing::Sample;
using testing::SampleEvent;

// When the tests "read" every event: the time a record takes when its event has none it can use.
// No event in the samples or the corpus carries this instant.
constexpr base::Time kReadAt{std::chrono::milliseconds(981'173'106'789)};

// Pass only paths that the channel table holds. The expectation reports a null result but lets
// execution go on to the dereference, so a path outside the table ends the run instead of failing
// one test.
const Channel& channel(std::string_view path) {
  const Channel* c = FindChannel(path);
  EXPECT_NE(c, nullptr) << path;
  return *c;
}

// Bound while the program initialises its globals, before the tests run, so FindChannel has to
// work that early. The references point at rows of the channel table, not at copies.
const Channel& kSecurity = channel("Security");
const Channel& kSystem = channel("System");
const Channel& kSysmon = channel("Microsoft-Windows-Sysmon/Operational");

// Gives "<absent>" for a missing key, so a test can tell a field that was left out from one kept
// with an empty value. The record may have no raw data at all, which is tested first because the
// lookup goes through it.
std::string raw(const model::Log& log, const std::string& key) {
  if (!log.RawData || !log.RawData->Has(key)) {
    return "<absent>";
  }
  return std::string(log.RawData->Text(key));
}

// Uses EXPECT, not ASSERT, because a gtest ASSERT cannot return from a function that yields a
// value. A document that does not parse is reported here and gives an empty ParsedEvent, on which
// the caller's checks fail normally. Tests that expect a rejected document call parseWinEvent
// directly.
ParsedEvent parse(std::string_view xml, const Channel& ch, const ParserLists& lists = {}) {
  auto p = parseWinEvent(xml, ch, lists, kReadAt);
  EXPECT_TRUE(p.has_value()) << xml.substr(0, 300);
  return p ? std::move(*p) : ParsedEvent{};
}

// A minimal event of the given ID with the given EventData.
std::string event(std::string_view id, std::string_view data, std::string_view level = "0") {
  // The pieces are pasted in unescaped, which lets callers pass entities, CDATA or stray bytes as
  // they stand. Security carries no UserID, so the record's user has to come from the EventData.
  // FieldRules searches for the literal <Security/> text, so keep that spelling.
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" +
         std::string(id) + "</EventID><Level>" + std::string(level) +
         "</Level><TimeCreated SystemTime='2026-03-01T09:15:30.1234567Z'/>"
         "<EventRecordID>77</EventRecordID><Execution ProcessID='4' ThreadID='8'/>"
         "<Computer>WS-042</Computer><Security/></System><EventData>" +
         std::string(data) + "</EventData></Event>";
}

// Neither argument is escaped: a value may hold markup on purpose, but a name with a single quote
// would end the attribute early.
std::string data(std::string_view name, std::string_view value) {
  return "<Data Name='" + std::string(name) + "'>" + std::string(value) + "</Data>";
}

// Runs each built-in sample through the parser and checks the fields that the rest of the pipeline
// reads from a record. Rows list only the raw data worth pinning down; an empty list means none is
// checked, not that none exists.
TEST(ParseWinEvent, RealShapedSamples) {
  struct Case {
    Sample sample;
    std::string event_type;
    std::string severity;
    std::string user;
    std::string pid;
    std::string src_ip;
    std::vector<std::pair<std::string, std::string>> raw;
  };
  const std::string ps_user = "S-1-5-21-3623811015-3361044348-30300820-1013";
  // Process IDs stay text in the form the event gives them, such as 0x30c or 788. In the Sysmon 8
  // row the record's process ID is 3412 while the source process, 7216, goes to raw data under
  // sourceprocessid. Raw data keys are the field names in lower case, except that CommandLine is
  // kept as command_line. "<absent>" as a wanted value demands that the key is missing.
  const Case cases[] = {
      {Sample::kSecurity4624Service, "windows_security", "info", "WS-042$", "0x30c", "", {}},
      {Sample::kSecurity4624Network, "windows_security", "high", "jdoe", "0x0", "10.20.30.40", {}},
      {Sample::kSecurity4625,
       "windows_security",
       "critical",
       "administrator",
       "0x0",
       "192.0.2.66",
       {}},
      {Sample::kSecurity4648, "windows_security", "info", "WS-042$", "0x4a8", "::1", {}},
      {Sample::kSecurity4672, "windows_security", "high", "svc_backup", "788", "", {}},
      {Sample::kSystem7031, "windows_service_restart_self", "info", "", "700", "", {}},
      {Sample::kSysmon1,
       "windows_sysmon",
       "info",
       "S-1-5-18",
       "7216",
       "",
       {{"processguid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}"},
        {"parentprocessguid", "{b4a3c1e2-19f0-65e1-3c01-000000002a00}"},
        {"image", "C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe"},
        {"parentimage", "C:\\Windows\\explorer.exe"},
        {"parentcommandline", "C:\\Windows\\Explorer.EXE"},
        {"command_line",
         "\"C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe\" -enc "
         "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQA"},
        {"hashes",
         "SHA256=9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08,IMPHASH="
         "F34D5F2D4577ED6D9CEEC516C1F5A744"}}},
      {Sample::kSysmon8,
       "windows_sysmon",
       "info",
       "S-1-5-18",
       "3412",
       "",
       {{"sourceprocessguid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}"},
        {"sourceprocessid", "7216"},
        {"targetprocessid", "1044"},
        {"sourceimage", "C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe"},
        {"targetimage", "C:\\Windows\\System32\\winlogon.exe"},
        {"sourceuser", "CORP\\jdoe"},
        {"targetuser", "NT AUTHORITY\\SYSTEM"},
        {"startmodule", "<absent>"},
        {"startfunction", "<absent>"}}},
      {Sample::kSysmon10,
       "windows_sysmon",
       "info",
       "S-1-5-18",
       "3412",
       "",
       {{"sourceprocessguid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}"},
        {"targetimage", "C:\\Windows\\system32\\lsass.exe"},
        {"grantedaccess", "0x1010"}}},
      {Sample::kSysmon11,
       "windows_sysmon",
       "info",
       "S-1-5-18",
       "7216",
       "",
       {{"targetfilename",
         "C:\\Users\\jdoe\\AppData\\Roaming\\Microsoft\\Windows\\Start "
         "Menu\\Programs\\Startup\\svc.exe"},
        {"processguid", "{b4a3c1e2-1a2b-65e1-4d02-000000002a00}"}}},
      {Sample::kPowerShell4104, "windows_powershell", "low", ps_user, "5520", "", {}},
      {Sample::kApplicationUserData, "windows_app", "info", ps_user, "9020", "", {}},
  };
  for (const Case& c : cases) {
    // The sample decides its own channel, so a row cannot pair an event with the wrong one.
    std::string_view ch_path = testing::SampleChannel(c.sample);
    const Channel& ch = channel(ch_path);
    // The record ID and the time are handed to the sample here and must come back unchanged below,
    // including all seven fraction digits.
    auto p = parse(SampleEvent(c.sample, 4242, "2026-03-01T09:15:30.1234567Z"), ch);
    SCOPED_TRACE(static_cast<int>(c.sample));
    EXPECT_EQ(p.RecordID, 4242u);
    const model::Log& log = p.Log;
    EXPECT_EQ(log.Source, "EventLog:" + std::string(ch_path));
    // The type and the category are compared apart because they can differ: the 7031 row has the
    // type windows_service_restart_self, yet its category is still the Kind of the System channel.
    EXPECT_EQ(log.EventType, c.event_type);
    EXPECT_EQ(log.EventCategory, std::string(ch.Kind));
    EXPECT_EQ(log.Severity, c.severity);
    EXPECT_EQ(log.UserName, c.user);
    EXPECT_EQ(log.ProcessPID, c.pid);
    EXPECT_EQ(log.NetworkSrcIP, c.src_ip);
    EXPECT_EQ(log.NetworkPort, 0);
    EXPECT_EQ(base::FormatRFC3339Nano(log.Timestamp), "2026-03-01T09:15:30.1234567Z");
    EXPECT_EQ(raw(log, "channel"), std::string(ch_path));
    EXPECT_FALSE(log.HostName.empty());
    for (const auto& [k, v] : c.raw) {
      EXPECT_EQ(raw(log, k), v) << k;
    }
  }
}

TEST(ParseWinEvent, MessageFlattensEventDataAndSkipsEmptyValues) {
  auto p = parse(SampleEvent(Sample::kSecurity4625, 1, "2026-03-01T09:15:30Z"), kSecurity);
  // The 64 bytes end inside the third field: 24 for the first with its separator, 20 for the
  // second, then 14 for "TargetUserSid=" and 6 of its value. The subject's name would have stood
  // between the first two had it not been skipped.
  EXPECT_EQ(p.Log.Message.substr(0, 64),
            "SubjectUserSid=S-1-0-0; SubjectLogonId=0x0; TargetUserSid=S-1-0-");
  EXPECT_EQ(p.Log.Message.find("SubjectUserName"), std::string::npos) << "\"-\" is skipped";
  EXPECT_EQ(p.Log.ProcessName, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(raw(p.Log, "event_id"), "4625");

  // A value with no name, or with an empty one, appears bare, without an equals sign. Values are
  // trimmed before they are judged, so "  second  " is kept as "second" while the blank Path and
  // the "-" of X vanish together with their names.
  auto unnamed = parse(event("4104",
                             "<Data>first</Data><Data Name=''>  second  </Data>" +
                                 data("Path", "  ") + data("X", "-") + data("K", "v")),
                       kSecurity);
  EXPECT_EQ(unnamed.Log.Message, "first; second; K=v");
}

TEST(ParseWinEvent, MessageFallsBackToEventIDAndProvider) {
  // Both an empty EventData and one whose values are all blank or "-" must reach the fallback:
  // what counts is that no text is left, not that no element is present.
  for (std::string body : {std::string(), data("A", "-") + data("B", " \r\n ") + "<Data/>"}) {
    auto p = parse(event("4720", body), kSecurity);
    EXPECT_EQ(p.Log.Message, "EventID 4720 de Microsoft-Windows-Security-Auditing");
  }
  // The same fallback serves an event whose payload stands outside EventData: its content is not
  // flattened into the message.
  auto user_data = parse(SampleEvent(Sample::kApplicationUserData, 1, "2026-03-01T09:15:30Z"),
                         channel("Application"));
  EXPECT_EQ(user_data.Log.Message, "EventID 10001 de Microsoft-Windows-RestartManager");
  EXPECT_EQ(user_data.Log.Severity, "info");
}

// The same logon written in four XML styles has to give the same record, apart from the time,
// which each row states for itself.
TEST(ParseWinEvent, XMLShapes) {
  const std::string body = data("TargetUserName", "alice") + data("IpAddress", "10.0.0.9");
  struct Case {
    std::string name;
    std::string xml;
    std::string time;
  };
  // Each row has its own trap. The offset time 10:15:30.5+01:00 must come out as 09:15:30.5Z. The
  // prefixed row claims UTF-16 although its bytes are UTF-8, so the declaration must not steer the
  // decoding, and elements and attributes are matched without their prefix. In the last row &#53;
  // is the digit 5, and the CDATA part "ali" joins the plain text "ce" to make alice. The CRLF row
  // wraps the event ID, the record ID and the user name in white space that has to be trimmed.
  const Case cases[] = {
      {"double quotes, nine fraction digits",
       "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><EventID>"
       "4624</EventID><TimeCreated SystemTime=\"2026-03-01T09:15:30.123456789Z\"/>"
       "<EventRecordID>5</EventRecordID></System><EventData><Data Name=\"TargetUserName\">alice"
       "</Data><Data Name=\"IpAddress\">10.0.0.9</Data></EventData></Event>",
       "2026-03-01T09:15:30.123456789Z"},
      {"one element per line with CRLF and tabs",
       "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>\r\n\t<System>\r\n\t"
       "\t<EventID Qualifiers='16384'>\r\n4624\r\n</EventID>\r\n\t\t<TimeCreated SystemTime="
       "'2026-03-01T09:15:30Z' />\r\n\t\t<EventRecordID> 5 </EventRecordID>\r\n\t</System>\r\n\t"
       "<EventData>\r\n\t\t" +
           data("TargetUserName", "\r\n  alice\t") + "\r\n\t\t" + data("IpAddress", "10.0.0.9") +
           "\r\n\t</EventData>\r\n</Event>\r\n",
       "2026-03-01T09:15:30Z"},
      {"declaration claiming UTF-16, byte-order mark, prefixed elements",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><e:Event "
       "xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'><e:System><e:EventID>4624"
       "</e:EventID><e:TimeCreated e:SystemTime='2026-03-01T10:15:30.5+01:00'/><e:EventRecordID>5"
       "</e:EventRecordID></e:System><e:EventData><e:Data Name='TargetUserName'>alice</e:Data>"
       "<e:Data Name='IpAddress'>10.0.0.9</e:Data></e:EventData></e:Event>",
       "2026-03-01T09:15:30.5Z"},
      {"CDATA and entities",
       "<Event><System><EventID>4624</EventID><TimeCreated SystemTime='2026-03-01T09:15:30Z'/>"
       "<EventRecordID>&#53;</EventRecordID></System><EventData><Data "
       "Name='TargetUserName'><![CDATA[ali]]>ce</Data><Data Name='IpAddress'>10.0.0.9</Data>"
       "</EventData></Event>",
       "2026-03-01T09:15:30Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.xml, kSecurity);
    EXPECT_EQ(p.RecordID, 5u);
    EXPECT_EQ(raw(p.Log, "event_id"), "4624");
    // No row has a LogonType, so the service logon adjustment cannot apply and 4624 keeps its
    // first severity, high.
    EXPECT_EQ(p.Log.Severity, "high");
    EXPECT_EQ(p.Log.UserName, "alice");
    EXPECT_EQ(p.Log.NetworkSrcIP, "10.0.0.9");
    EXPECT_EQ(p.Log.Message, "TargetUserName=alice; IpAddress=10.0.0.9");
    EXPECT_EQ(base::FormatRFC3339Nano(p.Log.Timestamp), c.time);
  }
}

TEST(ParseWinEvent, TextIsKeptValidAndCutAtCharacterBoundaries) {
  // Raw control characters, UTF-8 and stray bytes.
  auto ctl = parse(event("4104",
                         data("ScriptBlockText",
                              "a\x01"
                              "b\x1f\tc é 中")),
                   kSecurity);
  // Control characters pass through unchanged, even U+0001, which XML 1.0 does not permit in a
  // document. Only the bytes that are not valid UTF-8 are replaced.
  EXPECT_EQ(ctl.Log.Message,
            "ScriptBlockText=a\x01"
            "b\x1f\tc é 中");
  // 0xFF and 0xFE can never occur in UTF-8. Each becomes its own U+FFFD, three bytes long, so two
  // stray bytes grow to six.
  auto bad = parse(event("4104", data("CommandLine", "x\xff\xfey")), kSecurity);
  EXPECT_EQ(raw(bad.Log, "command_line"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_TRUE(base::ValidUTF8(bad.Log.Message));

  // A 5000-byte command line keeps 2048 bytes; the message keeps 1000.
  std::string cmd(5000, 'A');
  // The value passes two cuts on its way to the command line: 5000 bytes to the field limit of
  // 4096, then to 2048.
  auto big = parse(event("1", data("CommandLine", cmd)), kSysmon);
  EXPECT_EQ(raw(big.Log, "command_line"), cmd.substr(0, 2048));
  // "CommandLine=" takes 12 bytes, which leaves room for 988 of the letters.
  EXPECT_EQ(big.Log.Message.size(), 1000u);
  EXPECT_EQ(big.Log.Message.substr(0, 14), "CommandLine=AA");

  // Two-byte characters straddling the cut: never half a character.
  std::string wide;
  for (int i = 0; i < 1500; i++) {
    wide += "é";
  }
  auto cut = parse(event("1", data("CommandLine", wide)), kSysmon);
  // The 1500 characters make 3000 bytes, and 2048 bytes hold exactly 1024 of them, so the command
  // line reaches its full limit.
  EXPECT_EQ(raw(cut.Log, "command_line").size(), 2048u);
  // A cut that would split a two-byte character backs up by one byte, so 999 is the shortest
  // length accepted. Anything shorter would mean that the cut drops more than it has to.
  EXPECT_LE(cut.Log.Message.size(), 1000u);
  EXPECT_GE(cut.Log.Message.size(), 999u);
  EXPECT_TRUE(base::ValidUTF8(cut.Log.Message));
}

// Character references are decoded by the XML reader; those that name no character (a lone
// surrogate) must come out as U+FFFD, like stray bytes, wherever they stand.
TEST(ParseWinEvent, CharacterReferencesToNoCharacterBecomeReplacementCharacters) {
  // Each byte of the sequence the reader wrote for the surrogate is replaced.
  const std::string fffd = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  // Places one bad reference in each System text that reaches the record, one in a value and one
  // in a field name. A reference to a surrogate is a form the direct reader declines, so this
  // event is read through the tree.
  std::string xml =
      "<Event><System><Provider Name='P&#xD800;'/><EventID>1</EventID>"
      "<Computer>H&#xDFFF;</Computer><Security UserID='S&#xD83D;'/>"
      "<Execution ProcessID='4&#xDC00;'/></System><EventData>" +
      data("CommandLine", "a&#xD800;b&#x10FFFF;c&#233;") + data("Image&#xD800;", "x") +
      "</EventData></Event>";
  auto p = parse(xml, kSysmon);
  // Only the surrogate is replaced. &#x10FFFF; is the highest code point there is and becomes four
  // valid bytes, and &#233; becomes the two bytes of é, so the references around a bad one are
  // still decoded.
  EXPECT_EQ(raw(p.Log, "command_line"), "a" + fffd + "b\xF4\x8F\xBF\xBF" + "c\xC3\xA9");
  EXPECT_EQ(p.Log.ProcessName, "P" + fffd);
  EXPECT_EQ(p.Log.HostName, "H" + fffd);
  EXPECT_EQ(p.Log.UserName, "S" + fffd);
  EXPECT_EQ(p.Log.ProcessPID, "4" + fffd);
  // The message is in the list because the field name with the bad reference shows up there.
  for (const std::string& text :
       {p.Log.Message, p.Log.ProcessName, p.Log.HostName, p.Log.UserName, p.Log.ProcessPID}) {
    EXPECT_TRUE(base::ValidUTF8(text)) << text;
  }
}

// Every text of a record is bounded, System fields included, whatever size the event gives it.
TEST(ParseWinEvent, EveryTextFieldHasItsCut) {
  const std::string huge(20 * 1024 * 1024, 'P');
  // Above every limit a single field can have (the largest is 4096 bytes), so each of the texts
  // built from it must come out cut.
  const std::string big(10000, 'v');
  struct Case {
    std::string name;
    std::string xml;
    // Picks the one text of the record that the row measures.
    std::function<std::string(const model::Log&)> read;
    size_t want;
  };
  // The large EventData fields go into every row, whichever field is measured, so the size check
  // on the whole record sees several texts at their limit at once.
  auto system = [&](std::string_view provider,
                    std::string_view computer,
                    std::string_view user,
                    std::string_view pid,
                    std::string_view id = "1") {
    return "<Event><System><Provider Name='" + std::string(provider) + "'/><EventID>" +
           std::string(id) + "</EventID><Computer>" + std::string(computer) +
           "</Computer><Security UserID='" + std::string(user) + "'/><Execution ProcessID='" +
           std::string(pid) + "'/></System><EventData>" + data("Image", big) +
           data("TargetUserName", big) + data("IpAddress", big) + data(big, "named") +
           data("CommandLine", big) + "</EventData></Event>";
  };
  // The limit depends on where a text comes from, not on where it ends up: a user taken from
  // UserID stops at 256 bytes, but with an empty UserID the user comes from TargetUserName and may
  // reach 4096. That is why the row for the EventData user passes an empty user to system().
  const Case cases[] = {
      {"provider",
       system(huge, "h", "u", "1"),
       [](const model::Log& l) { return l.ProcessName; },
       kMaxSystemFieldBytes},
      {"computer",
       system("p", big, "u", "1"),
       [](const model::Log& l) { return l.HostName; },
       kMaxSystemFieldBytes},
      {"user SID",
       system("p", "h", big, "1"),
       [](const model::Log& l) { return l.UserName; },
       kMaxSystemFieldBytes},
      {"process ID",
       system("p", "h", "", big),
       [](const model::Log& l) { return l.ProcessPID; },
       kMaxSystemFieldBytes},
      {"event ID",
       system("p", "h", "u", "1", big),
       [](const model::Log& l) { return std::string(l.RawData->Text("event_id")); },
       kMaxSystemFieldBytes},
      {"user from EventData",
       system("p", "h", "", "1"),
       [](const model::Log& l) { return l.UserName; },
       kMaxFieldBytes},
      {"address",
       system("p", "h", "u", "1"),
       [](const model::Log& l) { return l.NetworkSrcIP; },
       kMaxFieldBytes},
      {"raw data value",
       system("p", "h", "u", "1"),
       [](const model::Log& l) { return std::string(l.RawData->Text("image")); },
       kMaxFieldBytes},
      {"command line",
       system("p", "h", "u", "1"),
       [](const model::Log& l) { return std::string(l.RawData->Text("command_line")); },
       kMaxCommandLineBytes},
      {"message",
       system("p", "h", "u", "1"),
       [](const model::Log& l) { return l.Message; },
       kMaxMessageBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.xml, kSysmon);
    // Compared for equality, not as an upper bound, so a cut that comes too early fails as well.
    // This works because the texts are plain ASCII, where no cut can land inside a character.
    EXPECT_EQ(c.read(p.Log).size(), c.want);
    EXPECT_LT(model::ToJSON(p.Log).size(), 64U * 1024) << "the whole record stays small";
  }
  // An EventData name is cut too: the message shows it at its limit.
  auto named = parse(event("1", data(big, "named")), kSysmon);
  EXPECT_NE(named.Log.Message.find(std::string(kMaxSystemFieldBytes, 'v') + "=named"),
            std::string::npos);
  // The first search alone would also succeed on an uncut name, since the last 256 letters of a
  // longer run match too. Finding no run of 257 proves that the name stops at the limit.
  EXPECT_EQ(named.Log.Message.find(std::string(kMaxSystemFieldBytes + 1, 'v') + "=named"),
            std::string::npos);
}

TEST(ParseWinEvent, RejectsWhatIsNotAnEvent) {
  // The last input is a UTF-16 byte-order mark followed by "<E" in UTF-16. It holds NUL bytes, so
  // its length is given explicitly; built from the bare literal, the string would end at the first
  // NUL.
  for (std::string xml : {std::string(),
                          std::string("not xml"),
                          std::string("<Event><System>"),
                          std::string("<Event><System></Event>"),
                          std::string("<Other><System/></Other>"),
                          std::string("\xff\xfe<\0E\0", 6)}) {
    EXPECT_FALSE(parseWinEvent(xml, kSecurity, {}, kReadAt).has_value()) << xml;
  }
}

TEST(ParseWinEvent, RecordIDAndTimeFallbacks) {
  struct Case {
    std::string record;
    uint64_t want;
  };
  // The record ID must be a whole unsigned 64-bit number once trimmed. 18446744073709551615 is the
  // largest and is accepted with spaces around it; one more overflows and gives 0, as do a sign, a
  // trailing letter and an empty element.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"abc", 0},
                                         {"-5", 0},
                                         {"12x", 0},
                                         {" 18446744073709551615 ", 18446744073709551615u},
                                         {"18446744073709551616", 0}}) {
    std::string xml = "<Event><System><EventID>1</EventID><EventRecordID>" + c.record +
                      "</EventRecordID><TimeCreated SystemTime='yesterday'/></System></Event>";
    // Varies the time along with the ID. The empty row gets the 1601 time, the four other rows
    // that want 0 get the year 9999, and the valid ID keeps "yesterday". Both dates are well
    // formed, so a reader that checked only the syntax would take them.
    if (c.want == 0) {
      // Times an instant cannot hold (the zero FILETIME, year 9999) count as unreadable.
      xml.replace(xml.find("yesterday"),
                  9,
                  c.record.empty() ? "1601-01-01T00:00:00.0000000Z" : "9999-12-31T23:59:59Z");
    }
    // These events have no EventData at all, which must not stop them from giving a record.
    auto p = parse(xml, kSysmon);
    EXPECT_EQ(p.RecordID, c.want) << c.record;
    EXPECT_EQ(p.Log.Timestamp, kReadAt) << "an unreadable time leaves the time it was read";
  }
}

TEST(ParseWinEvent, FieldRules) {
  auto p =
      parse(event("4624",
                  data("SubjectUserName", "first") + data("TargetUserName", "second") +
                      data("ProcessId", "0x1f") + data("IpAddress", "10.0.0.1") +
                      data("SourceNetworkAddress", "10.0.0.2") + data("DestinationIp", "10.0.0.3") +
                      data("Image", "a.exe") + data("Image", "b.exe") + data("Unlisted", "x")),
            kSecurity);
  // In this event the first account name stays and the later TargetUserName does not replace it,
  // the opposite of the address and raw data rules below.
  EXPECT_EQ(p.Log.UserName, "first");
  // Takes the place of the 4 that event() writes in Execution/@ProcessID.
  EXPECT_EQ(p.Log.ProcessPID, "0x1f");
  EXPECT_EQ(p.Log.NetworkSrcIP, "10.0.0.2") << "a later source address overwrites";
  EXPECT_EQ(p.Log.NetworkDstIP, "10.0.0.3");
  EXPECT_EQ(raw(p.Log, "image"), "b.exe") << "a later duplicate overwrites";
  EXPECT_EQ(raw(p.Log, "unlisted"), "<absent>");
  EXPECT_EQ(raw(p.Log, "Image"), "<absent>") << "names are lower-cased";

  // The event's own user (Security UserID) wins over EventData names.
  std::string xml = event("1", data("User", "CORP\\jdoe"));
  // 11 is the length of "<Security/>". If event() stopped writing that exact text, find would
  // return npos and replace would throw.
  xml.replace(xml.find("<Security/>"), 11, "<Security UserID='S-1-5-18'/>");
  EXPECT_EQ(parse(xml, kSysmon).Log.UserName, "S-1-5-18");
}

TEST(ParseWinEvent, FirstSeverity) {
  struct Case {
    std::string id;
    std::string level;
    std::string body;
    std::string want;
  };
  // Shows which rule wins. A 4672 is info when either the subject or the target SID is a system
  // account, and high for an ordinary one. An ID with a severity of its own ignores the level:
  // 4625 at level 4 is still critical and 4702 still high. ID 100 has none, so its level decides:
  // 1 to 5 give critical, high, medium, info and low, and 0, an empty level or an unknown 22 give
  // info. The level is trimmed first, as " 3 " shows.
  const Case cases[] = {
      {"4672", "0", data("SubjectUserSid", "S-1-5-19"), "info"},
      {"4672", "0", data("TargetUserSid", "S-1-5-18"), "info"},
      {"4672", "0", data("SubjectUserSid", "S-1-5-21-1-2-3-500"), "high"},
      {"4625", "4", "", "critical"},
      {"4728", "0", "", "critical"},
      {"4756", "0", "", "critical"},
      {"4732", "0", "", "high"},
      {"4702", "4", "", "high"},
      {"100", "1", "", "critical"},
      {"100", "2", "", "high"},
      {"100", "3", "", "medium"},
      {"100", "4", "", "info"},
      {"100", "5", "", "low"},
      {"100", "0", "", "info"},
      {"100", "", "", "info"},
      {"100", "22", "", "info"},
      {"100", " 3 ", "", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(event(c.id, c.body, c.level), kSecurity).Log.Severity, c.want)
        << c.id << " level " << c.level << " " << c.body;
  }
}

TEST(ParseWinEvent, ServiceLogonAdjustment) {
  // The defaults satisfy the rule, so each call below breaks one condition at a time. The trailing
  // spaces in "Advapi  " check that the logon process is trimmed. The account name is SYSTEM in
  // every call, which shows that the name does not make up for a SID that is not trusted.
  auto logon = [](std::string_view sid,
                  std::string_view proc,
                  std::string_view type = "5",
                  std::string_view lp = "Advapi  ",
                  std::string_view id = "4624") {
    return event(id,
                 data("TargetUserSid", sid) + data("TargetUserName", "SYSTEM") +
                     data("LogonType", type) + data("LogonProcessName", lp) +
                     data("ProcessName", proc));
  };
  const std::string services = "C:\\Windows\\System32\\services.exe";
  ParserLists none;
  EXPECT_EQ(parse(logon("S-1-5-18", services), kSecurity).Log.Severity, "info");
  // SID, path and surrounding spaces are all normalised before comparing, so lower case and
  // padding make no difference.
  EXPECT_EQ(
      parse(logon("s-1-5-20", " c:\\windows\\system32\\SERVICES.EXE "), kSecurity).Log.Severity,
      "info");
  // From here each logon misses one condition and keeps its high severity: an image outside the
  // system folder, a logon type other than 5, a logon process other than Advapi, and an ordinary
  // domain SID.
  EXPECT_EQ(parse(logon("S-1-5-18", "C:\\Temp\\services.exe"), kSecurity).Log.Severity, "high");
  EXPECT_EQ(parse(logon("S-1-5-18", services, "3"), kSecurity).Log.Severity, "high");
  EXPECT_EQ(parse(logon("S-1-5-18", services, "5", "User32"), kSecurity).Log.Severity, "high");
  EXPECT_EQ(parse(logon("S-1-5-21-9-9-9-1105", services), kSecurity).Log.Severity, "high");
  // Logoffs (4634) need neither the logon process nor the image; both are outside the tables of
  // first severity, so a logoff at level 2 shows the adjustment.
  std::string logoff =
      event("4634", data("TargetUserSid", "S-1-5-19") + data("LogonType", "5"), "2");
  EXPECT_EQ(parse(logoff, kSecurity).Log.Severity, "info");

  testing::LogCapture cap;
  // The SID that was high above becomes info once the list holds a wildcard entry for it:
  // "S-1-5-21-" matches the start, "-1105" the end, and the star covers 9-9-9.
  ParserLists lists{newPrivilegedAllowlist({"S-1-5-21-*-1105"}, cap.logger()), {}};
  EXPECT_EQ(parse(logon("S-1-5-21-9-9-9-1105", services), kSecurity, lists).Log.Severity, "info");
}

TEST(ParseWinEvent, ExplicitCredentialsAdjustment) {
  // The subject is the local system account in each event, so the image path is all that decides
  // between info and critical.
  auto creds = [](std::string_view proc) {
    return event("4648", data("SubjectUserSid", "S-1-5-18") + data("ProcessName", proc));
  };
  testing::LogCapture cap;
  // The allowlist stays empty here, so a difference between the two columns can come only from the
  // trusted path.
  ParserLists temp_trusted{{}, loadTrustedPaths({"C:\\Temp\\"}, cap.logger())};
  struct Case {
    std::string proc;
    std::string plain;
    std::string with_trusted_temp;
  };
  // The rule needs both a known image name and a system or trusted folder. svchost.exe in C:\Temp
  // is critical until that folder is trusted, cmd.exe stays critical even in System32, and a bare
  // svchost.exe or an empty path has no folder to check, so trusting C:\Temp does not help it.
  const Case cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", "info", "info"},
      {"C:\\Windows\\SysWOW64\\taskhostw.exe", "info", "info"},
      {"C:\\Program Files\\x\\lsass.exe", "info", "info"},
      {"C:\\Temp\\svchost.exe", "critical", "info"},
      {"C:\\Windows\\System32\\cmd.exe", "critical", "critical"},
      {"svchost.exe", "critical", "critical"},
      {"", "critical", "critical"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(creds(c.proc), kSecurity).Log.Severity, c.plain) << c.proc;
    EXPECT_EQ(parse(creds(c.proc), kSecurity, temp_trusted).Log.Severity, c.with_trusted_temp)
        << c.proc;
  }
}

TEST(ParseWinEvent, PrivilegedLogonOfAllowlistedAccount) {
  testing::LogCapture cap;
  // RealShapedSamples shows this sample as svc_backup with high severity, so any info below is due
  // to the allowlist.
  const std::string xml = SampleEvent(Sample::kSecurity4672, 9, "2026-03-01T09:15:30Z");
  struct Case {
    std::vector<std::string> allow;
    std::string want;
  };
  // The account can be allowed by a wildcard over the domain part, by its full SID or by its name,
  // in either letter case. An entry that differs in the last number, 1106 instead of 1105, must
  // leave the severity alone.
  const Case cases[] = {
      {{}, "high"},
      {{"S-1-5-21-*-1105"}, "info"},
      {{"S-1-5-21-*-1106"}, "high"},
      {{"s-1-5-21-3623811015-3361044348-30300820-1105"}, "info"},
      {{"SVC_Backup"}, "info"},
      {{"svc_other"}, "high"},
  };
  for (const Case& c : cases) {
    ParserLists lists{newPrivilegedAllowlist(c.allow, cap.logger()), {}};
    EXPECT_EQ(parse(xml, kSecurity, lists).Log.Severity, c.want)
        << (c.allow.empty() ? "" : c.allow[0]);
  }
}

TEST(ParseWinEvent, SelfRestartOnlyForTheAgentsService) {
  auto self = parse(SampleEvent(Sample::kSystem7031, 3, "2026-03-01T09:15:30Z"), kSystem);
  EXPECT_EQ(self.Log.EventType, "windows_service_restart_self");
  EXPECT_EQ(self.Log.Severity, "info");
  EXPECT_EQ(raw(self.Log, "event_id"), "7031");

  // Another service's crash keeps the channel's usual type, and its severity comes from level 2.
  auto other = parse(event("7031", data("param1", "Print Spooler"), "2"), kSystem);
  EXPECT_EQ(other.Log.EventType, "windows_system");
  EXPECT_EQ(other.Log.Severity, "high");

  // The name counts even past the 1000 bytes the record keeps.
  auto late =
      parse(event("7031",
                  data("pad", std::string(1200, 'x')) + data("param1", "Corvane Security Agent"),
                  "2"),
            kSystem);
  // "pad=" and its 1200 letters already fill the message beyond its 1000 bytes, so the service
  // name is missing from the stored text. The check therefore has to run on the fields or on the
  // uncut message.
  EXPECT_EQ(late.Log.EventType, "windows_service_restart_self");
}

// A varied corpus of rendered events: every sample, the shapes exporters write, and events put
// together from the fields every rule reads with awkward values (entities, CDATA, stray bytes,
// control characters, long texts, padding, duplicates). Deterministic, so its records can be
// compared with the ones the parser gave when the golden file was written.
struct CorpusEvent {
  std::string xml;
  // Points into the channel table and is not owned.
  const Channel* channel;
  // Chooses which lists the event is parsed with: the configured ones or empty ones.
  bool configured_lists;
};

std::vector<CorpusEvent> variedCorpus() {
  // The seed and the order of the draws define the corpus. Adding, removing or moving a draw, or
  // changing the length of a list, shifts the events that follow, and the golden file then has to
  // be written again.
  testing::SeededRandom rnd(0x5eed'c0de'2026'0301);
  auto next = [&rnd](size_t n) { return rnd.Below(n); };
  auto pick = [&rnd](const auto& list) { return rnd.Pick(list); };

  std::string wide;
  // 100 characters of three bytes and 600 of two make 1500 bytes, more than a message can hold.
  // Mixing the widths makes a cut likely to fall inside a character.
  for (int i = 0; i < 700; i++) {
    wide += i % 7 == 0 ? "中" : "é";
  }
  // Some names differ only in letter case, such as SourceProcessGUID and SourceProcessGuid or
  // Image and image, so that one event can carry both. The empty name stands for data without one.
  const std::string names[] = {"User",
                               "TargetUserName",
                               "SubjectUserName",
                               "SubjectUserSid",
                               "TargetUserSid",
                               "ProcessId",
                               "IpAddress",
                               "SourceNetworkAddress",
                               "DestinationIp",
                               "CommandLine",
                               "SourceProcessGUID",
                               "SourceProcessGuid",
                               "Hashes",
                               "Image",
                               "ImageLoaded",
                               "ParentImage",
                               "ParentCommandLine",
                               "ProcessGuid",
                               "ParentProcessGuid",
                               "SourceImage",
                               "TargetImage",
                               "SourceUser",
                               "TargetUser",
                               "SourceProcessId",
                               "TargetProcessId",
                               "StartModule",
                               "StartFunction",
                               "GrantedAccess",
                               "TargetFilename",
                               "LogonType",
                               "LogonProcessName",
                               "ProcessName",
                               "image",
                               "commandline",
                               "Unlisted",
                               "param1",
                               ""};
  // Pasted into element text without escaping, so entities and CDATA are live markup here. Several
  // values are near misses of what a rule wants: "50" beside "5", a svchost.exe in C:\Temp, or a
  // longer sentence that merely contains the agent's service name.
  const std::string values[] = {"",
                                "-",
                                " - ",
                                "  ",
                                "\r\n\t",
                                "S-1-5-18",
                                "S-1-5-19",
                                " s-1-5-20 ",
                                "S-1-5-21-7-8-9-1105",
                                "S-1-5-21-1-2-3-500",
                                "SYSTEM",
                                "svc_backup",
                                "DOMINI\\svc_backup",
                                "5",
                                "50",
                                "3",
                                "Advapi",
                                "advapi ",
                                "NtLmSsp",
                                "C:\\Windows\\System32\\services.exe",
                                " c:\\windows\\system32\\SERVICES.EXE ",
                                "C:\\Windows\\System32\\svchost.exe",
                                "C:\\Temp\\svchost.exe",
                                "C:\\Tools\\Agent\\lsass.exe",
                                "C:/Windows/System32/taskhostw.exe",
                                "10.0.0.1",
                                "::1",
                                "0x1f",
                                "a &amp; b &lt;c&gt; &#233;",
                                "<![CDATA[x<y & z]]>",
                                "pre<![CDATA[mid]]>post",
                                "é 中 \xF0\x9F\x98\x80",
                                "x\xff\xfey",
                                "\xc3",
                                "a\x01"
                                "b\x1f",
                                "Corvane Security Agent",
                                "The Corvane Security Agent service terminated",
                                "%%1833",
                                "  padded value \t",
                                "\"quoted\" 'single'",
                                "line1\r\nline2",
                                "\xC2\xA0nbsp\xC2\xA0",
                                "\x7f"
                                "del\x7f",
                                "S-1-5-21-1105"};
  // Long enough to be cut somewhere: 3000 bytes exceed the command line's limit, and 1500 and 1200
  // exceed the message's. All stay under the 4096 bytes of a single field.
  const std::string rare_values[] = {std::string(3000, 'A'), wide, std::string(1200, 'x')};
  const std::string ids[] = {"4624", "4634", "4647", "4648", "4672",   "7031", "4625",
                             "4657", "4698", "4720", "4728", "4756",   "4702", "4722",
                             "4732", "1",    "10",   "4104", " 4624 ", "",     "abc"};
  const std::string logon_ids[] = {"4624", "4634", "4647", "4648", "4672"};
  // S-1-5-21-1105 is the edge case for the wildcard entry S-1-5-21-*-1105. The parts around the
  // star need 9 and 5 characters, but this SID has only 13, so both could match only by sharing
  // one hyphen. This list and the next ones are vectors so that one array of pointers can refer to
  // them all.
  const std::vector<std::string> sids = {"S-1-5-18",
                                         " s-1-5-19 ",
                                         "S-1-5-20",
                                         "S-1-5-21-7-8-9-1105",
                                         "S-1-5-21-1105",
                                         "S-1-5-21-1-2-3-500",
                                         "S-1-0-0",
                                         "-"};
  const std::vector<std::string> accounts = {
      "SYSTEM", "svc_backup", "DOMINI\\svc_backup", "WS-042$", "-"};
  const std::vector<std::string> logon_types = {"5", "50", "3", " 5"};
  const std::vector<std::string> logon_processes = {"Advapi", "advapi ", "User32"};
  const std::vector<std::string> images = {"C:\\Windows\\System32\\services.exe",
                                           " c:\\windows\\system32\\SERVICES.EXE ",
                                           "C:\\Windows\\System32\\svchost.exe",
                                           "C:\\Temp\\svchost.exe",
                                           "C:\\Tools\\Agent\\lsass.exe",
                                           "C:/Windows/System32/taskhostw.exe",
                                           "svchost.exe"};
  const std::string levels[] = {"0", "1", "2", "3", "4", "5", "", "10", " 2 "};
  const std::string providers[] = {"Microsoft-Windows-Security-Auditing",
                                   "Service Control Manager",
                                   "",
                                   "Prov &amp; Co",
                                   "Microsoft-Windows-Sysmon"};
  // Mixes fraction lengths, an offset and padding with times that cannot be used; an event with
  // one of those takes kReadAt, which describe() writes as "now".
  const std::string times[] = {"2026-03-01T09:15:30.1234567Z",
                               "2026-03-01T09:15:30Z",
                               "2026-03-01T10:15:30.5+01:00",
                               "2025-12-31T23:59:59.999999999Z",
                               " 2026-02-01T00:00:00.000000001Z ",
                               "yesterday",
                               "",
                               "1601-01-01T00:00:00.0000000Z"};
  // Draws that hit "-5", "12x" or the empty text give the record ID 0, while the largest 64-bit
  // value must survive.
  const std::string records[] = {"1", "4242", " 77 ", "18446744073709551615", "-5", "12x", ""};
  const std::string computers[] = {"WS-042.corp.example", "", "  dc01  ", "PC-\xc3\xa9"};
  const std::string users[] = {"", "S-1-5-18", "S-1-5-21-3623811015-3361044348-30300820-1013"};

  std::vector<CorpusEvent> out;
  uint64_t rec = 1000;
  for (Sample s : testing::AllSamples()) {
    for (const char* time : {"2026-03-01T09:15:30.1234567Z", "2026-03-01T09:15:30.123456789Z"}) {
      // The members in braces are evaluated left to right, so rec % 2 sees the counter after
      // rec++. Record 1000 leaves 1001 and gets the empty lists, record 1001 leaves 1002 and gets
      // the configured ones. Each sample is therefore seen once with each, as long as two times
      // are listed.
      out.push_back(
          {SampleEvent(s, rec++, time), FindChannel(testing::SampleChannel(s)), rec % 2 == 0});
    }
  }
  for (int i = 0; i < 220; i++) {
    // One quote character serves the whole event, and the names and values used in attributes
    // contain neither kind.
    const char q = next(2) == 0 ? '\'' : '"';
    std::string pfx;
    // About one event in eight has prefixed elements, and a third of those use a prefix with two
    // colons. The direct reader declines prefixed names, so these events exercise the tree.
    if (next(8) == 0) {
      pfx = next(3) == 0 ? "a:e:" : "e:";
    }
    const std::string sep = next(3) == 0 ? "\r\n\t" : "";
    // Starts with a space, so attributes can be joined to an element name or to one another as
    // they are.
    auto a = [&](std::string_view name, std::string_view value) {
      return " " + std::string(name) + "=" + q + std::string(value) + q;
    };
    // Attributes and body are inserted as given, so the result of one call can serve as the body
    // of another.
    auto el = [&](std::string_view name, std::string_view attrs, std::string_view body) {
      return sep + "<" + pfx + std::string(name) + std::string(attrs) + ">" + std::string(body) +
             "</" + pfx + std::string(name) + ">";
    };
    // Half of the events are aimed at the logon rules; names and values drawn freely would seldom
    // meet all the conditions of such a rule at once.
    const bool logon = next(2) == 0;
    std::string system;
    if (next(10) != 0) {
      system += sep + "<" + pfx + "Provider" + a("Name", pick(providers)) + "/>";
    }
    // Every draw in its own statement: argument order must not change the corpus.
    std::string qualifiers = next(5) == 0 ? a("Qualifiers", "16384") : "";
    std::string id = logon ? pick(logon_ids) : pick(ids);
    system += el("EventID", qualifiers, id);
    system += el("Level", "", pick(levels));
    system += sep + "<" + pfx + "TimeCreated" + a("SystemTime", pick(times)) + "/>";
    // Three times out of four the ID comes from the counter, which advances only then.
    system += el("EventRecordID", "", next(4) == 0 ? pick(records) : std::to_string(rec++));
    if (next(4) != 0) {
      system += sep + "<" + pfx + "Execution" + a("ProcessID", std::to_string(next(9000))) +
                a("ThreadID", "8") + "/>";
    }
    system += el("Computer", "", pick(computers));
    std::string user = pick(users);
    system += sep + "<" + pfx + "Security" + (user.empty() ? "" : a("UserID", user)) + "/>";

    std::string data;
    auto add = [&](const std::string& name, const std::string& value) {
      // Data without a name is written half the time with no attribute and half the time with an
      // empty one. The extra draw is made only for empty names, because && stops at the first
      // false operand.
      std::string attrs = name.empty() && next(2) == 0 ? "" : a("Name", name);
      // One field in twelve is written as an empty element. Its value is dropped, though the
      // caller has already drawn it.
      data += next(12) == 0 ? sep + "<" + pfx + "Data" + attrs + "/>" : el("Data", attrs, value);
    };
    if (logon) {
      // The fields of the logon rules, each present most of the time.
      const std::vector<std::string>* field_values[] = {
          &sids, &accounts, &sids, &accounts, &logon_types, &logon_processes, &images};
      // Runs parallel to field_values: index f pairs a name with the list its value is drawn from,
      // so both arrays must keep the same order and length.
      const char* field_names[] = {"SubjectUserSid",
                                   "SubjectUserName",
                                   "TargetUserSid",
                                   "TargetUserName",
                                   "LogonType",
                                   "LogonProcessName",
                                   "ProcessName"};
      for (size_t f = 0; f < std::size(field_names); f++) {
        // Each field is missing about one time in six, so the rules also meet logons that lack one
        // of their inputs.
        if (next(6) != 0) {
          add(field_names[f], pick(*field_values[f]));
        }
      }
    }
    // 60 to 79 fields are more than the 48 that FieldTable holds inline, so these events reach its
    // overflow vector. The usual event draws 0 to 11.
    size_t count = next(30) == 0 ? 60 + next(20) : next(12);  // now and then more than usual
    for (size_t d = count; d > 0; d--) {
      std::string name = pick(names);
      add(name, next(60) == 0 ? pick(rare_values) : pick(values));
    }
    std::string body = el("System", "", system);
    // The fields were drawn before this choice, so an event that ends up without EventData has
    // still used up their draws.
    switch (next(6)) {
      case 0:
        break;  // no event data at all
      case 1:
        // Puts a Data element named Image below UserData, where it is not a child of EventData.
        body += el("UserData", "", "<Thing><Data Name='Image'>C:\\x.exe</Data></Thing>");
        break;
      default:
        body += el("EventData", "", data);
    }
    std::string xml =
        "<" + pfx + "Event" +
        (pfx.empty() ? a("xmlns", "http://schemas.microsoft.com/win/2004/08/events/event")
                     : a("xmlns:e", "urn:e")) +
        ">" + body + sep + "</" + pfx + "Event>";
    // The text stays UTF-8 behind a declaration that says UTF-16. The byte-order mark also makes
    // the direct reader decline the event.
    if (next(30) == 0) {
      xml = "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?>" + xml;
    }
    // Half a document has lost its closing root tag, so it cannot parse. At one in forty, about
    // five or six of the 220 events are expected to be cut.
    if (next(40) == 0) {
      xml.resize(xml.size() / 2);  // cut short: not an event
    }
    // The channel is drawn without regard to the event, so event IDs also meet channels they would
    // not normally come from. Inside the braces the channel is drawn before the choice of lists.
    out.push_back({std::move(xml), &Channels()[next(Channels().size())], next(2) == 0});
  }
  return out;
}

// One line per event: what the parser made of it, as the record's JSON form. A time that does
// not parse leaves the time the event was read (kReadAt), written as "now".
std::string describe(const std::optional<ParsedEvent>& p) {
  if (!p) {
    return "dropped";
  }
  // Works on a copy, because the time may be replaced below and the caller's event must stay as
  // parsed.
  model::Log log = p->Log;
  bool now = log.Timestamp == kReadAt;
  if (now) {
    // Takes kReadAt itself out of the golden text. Such an event reads, for example, "4242 now
    // {...}" with the default time inside, and the marker keeps it apart from a record that has a
    // time of its own.
    log.Timestamp = base::Time();
  }
  return std::to_string(p->RecordID) + (now ? " now " : " ") + model::ToJSON(log);
}

TEST(ParseWinEvent, VariedCorpusGivesTheGoldenRecords) {
  const std::filesystem::path golden =
      std::filesystem::path(CORVANE_COLLECTOR_TESTDATA) / "winevent_corpus.golden";
  testing::LogCapture cap;
  const ParserLists none;
  // Entries chosen to match values that variedCorpus draws: the 1105 SIDs, svc_backup, the account
  // ending in 500 and the lsass.exe under C:\Tools\Agent.
  const ParserLists configured{
      newPrivilegedAllowlist({"S-1-5-21-*-1105", "svc_backup", "S-1-5-21-1-2-3-500"}, cap.logger()),
      loadTrustedPaths({"C:\\Tools\\Agent\\"}, cap.logger())};
  std::vector<std::string> got;
  for (const CorpusEvent& e : variedCorpus()) {
    auto p = parseWinEvent(e.xml, *e.channel, e.configured_lists ? configured : none, kReadAt);
    got.push_back(describe(p));
  }

  // A run that rewrites the golden file is marked as skipped: it has compared nothing and must not
  // look like a pass.
  if (testing::WriteGoldenIfAsked(golden, got)) {
    GTEST_SKIP() << "wrote " << golden;
  }
  std::vector<std::string> want = testing::ReadGolden(golden);
  // Has to stop the test on a mismatch, since the loop reads want at the indexes of got.
  ASSERT_EQ(got.size(), want.size());
  size_t dropped = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], want[i]) << "event " << i;
    dropped += got[i] == "dropped" ? 1 : 0;
  }
  EXPECT_GT(dropped, 0u) << "the corpus holds broken documents too";
  // Guards the corpus itself: if a tenth or more of it were dropped, matching the golden file
  // would say little about the fields of a record.
  EXPECT_LT(dropped, got.size() / 10);
}

// The table written and checked by hand beside the golden file: one row per rule, each the
// smallest event that shows it and what the record must hold.
TEST(ParseWinEvent, HandCheckedRuleTable) {
  // A row has seven cells, read by position: the rule, the channel path, the event ID, the level,
  // "none" or "configured" for the lists, the EventData items and the wanted fields.
  const std::filesystem::path table =
      std::filesystem::path(CORVANE_COLLECTOR_TESTDATA) / "winevent_rules.md";
  testing::LogCapture cap;
  const ParserLists none;
  const ParserLists configured{
      newPrivilegedAllowlist({"S-1-5-21-*-1105", "svc_backup"}, cap.logger()),
      loadTrustedPaths({"C:\\Tools\\Agent\\"}, cap.logger())};
  auto rows = testing::ReadTableRows(table);
  // A table with no rows would skip the loop and pass without checking anything.
  ASSERT_FALSE(rows.empty()) << table;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 7u) << "a row of " << row.size() << " cells in " << table;
    const std::string& rule = row[0];
    SCOPED_TRACE(rule);
    std::string event_data;
    for (const std::string& item : testing::TableItems(row[5])) {
      auto [name, value] = testing::TableItemPair(item);
      // The cell's text becomes XML as it stands, so a cell can use entities but has to escape a
      // plain & or <.
      event_data += data(name, value);
    }
    std::string xml = event(row[2], event_data, row[3]);
    ASSERT_NE(FindChannel(row[1]), nullptr) << row[1];
    // The choice of lists below treats whatever is not "none" as configured, so a misspelt cell
    // has to be caught here.
    ASSERT_TRUE(row[4] == "none" || row[4] == "configured") << row[4];
    auto p =
        parseWinEvent(xml, *FindChannel(row[1]), row[4] == "none" ? none : configured, kReadAt);
    ASSERT_TRUE(p.has_value());
    // Fields are looked up in the JSON form, so the table names them by their JSON keys.
    const nlohmann::json got = nlohmann::json::parse(model::ToJSON(p->Log));
    for (const std::string& item : testing::TableItems(row[6])) {
      auto [field, want] = testing::TableItemPair(item);
      // The suffix asks for a length instead of the text, and its 6 characters are then removed to
      // get the key. An item pairing message.bytes with 1000 checks that the message holds 1000
      // bytes without spelling them out.
      bool bytes = field.ends_with(".bytes");
      if (bytes) {
        field.resize(field.size() - 6);
      }
      const nlohmann::json* at = &got;
      std::string key = field;
      // "raw." sends the lookup into the raw_data object; the key is what follows those 4
      // characters. A record without raw data leaves the pointer null, which counts as absent
      // below.
      if (field.starts_with("raw.")) {
        at = got.contains("raw_data") ? &got["raw_data"] : nullptr;
        key = field.substr(4);
      }
      // A missing key is right only where the row says "<absent>". The reverse is caught as well:
      // a key that is present is compared with the literal "<absent>" and fails.
      if (at == nullptr || !at->contains(key)) {
        EXPECT_EQ(want, "<absent>") << field;
        continue;
      }
      // Requires a JSON string: on a number or an object get throws, so rows can name text fields
      // only.
      std::string value = (*at)[key].get<std::string>();
      EXPECT_EQ(bytes ? std::to_string(value.size()) : value, want) << field;
    }
  }
}

// The direct reader stands in for the XML library's tree on the events the event log renders;
// whatever it reads must come out as the tree walk gives it, and what it declines the tree
// reads.
std::string bothReaders(std::string_view xml, const Channel& ch, const ParserLists& lists) {
  // The first call takes the normal path, which may itself end in the tree. Agreement alone
  // therefore does not show that the direct reader ran, so callers also ask ReadsDirectly.
  auto direct = parseWinEvent(xml, ch, lists, kReadAt);
  auto tree = internal::parseWinEventTree(xml, ch, lists, kReadAt);
  std::string got = describe(direct);
  // Comparing the described form covers the record ID, the time and the JSON fields at once, and
  // two dropped events count as equal.
  EXPECT_EQ(got, describe(tree)) << xml.substr(0, 300);
  return got;
}

TEST(ParseWinEvent, DirectReaderTakesEveryRenderedSample) {
  for (Sample s : testing::AllSamples()) {
    std::string xml = SampleEvent(s, 42, "2026-03-01T09:15:30.1234567Z");
    // Without this check the comparison below could pass with the tree compared to itself.
    EXPECT_TRUE(internal::ReadsDirectly(xml)) << xml.substr(0, 200);
    bothReaders(xml, channel(testing::SampleChannel(s)), {});
  }
}

TEST(ParseWinEvent, DirectReaderAgreesWithTheTreeOnTheCorpus) {
  testing::LogCapture cap;
  const ParserLists configured{newPrivilegedAllowlist({"S-1-5-21-*-1105"}, cap.logger()),
                               loadTrustedPaths({"C:\\Tools\\Agent\\"}, cap.logger())};
  size_t direct = 0;
  for (const CorpusEvent& e : variedCorpus()) {
    // The lists need not match those of the golden test; what matters is that both readers get the
    // same ones.
    bothReaders(e.xml, *e.channel, e.configured_lists ? configured : ParserLists{});
    direct += internal::ReadsDirectly(e.xml) ? 1 : 0;
  }
  // Shows that at least part of the corpus really went through the direct reader.
  EXPECT_GT(direct, 0u);
}

TEST(ParseWinEvent, DirectReaderReadsOrDeclinesEachForm) {
  const std::string head =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='P'/><EventID>4624</EventID><TimeCreated "
      "SystemTime='2026-03-01T09:15:30Z'/><EventRecordID>7</EventRecordID></System>";
  // Places the given EventData after the fixed System part, so rows with data differ only in the
  // form under test.
  auto ev = [&](std::string_view event_data) {
    return head + "<EventData>" + std::string(event_data) + "</EventData></Event>";
  };
  struct Case {
    std::string name;
    std::string xml;
    bool direct;  // whether the direct reader takes it (the tree reads it otherwise)
  };
  // False means that the direct reader hands the event on, not that the event is bad. CDATA, a
  // document type or prefixed names are proper XML that the tree can read, while a mismatched end
  // tag or an open root is broken for both. Two rows rely on counted lengths: 9 is the length of
  // "</System>", taken off so that more System elements can follow, and 25 counts the bytes of the
  // Data element with its embedded NUL, which a plain literal would cut short.
  const Case cases[] = {
      {"named entities and character references",
       ev("<Data Name='CommandLine'>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#65;&#x42;"
          "&#xe9;&#x1F600;</Data>"),
       true},
      {"entities in attribute values", ev("<Data Name='a&amp;b'>v</Data>"), true},
      {"CR LF, CR and tabs in text and attributes",
       ev("<Data Name='x\r\ny\tz\rw'>l1\r\nl2\rl3\tl4</Data>"),
       true},
      {"double quotes and a quote of the other kind inside",
       ev("<Data Name=\"it's\">v</Data>"),
       true},
      {"spaces around = and before >, self-closing Data",
       ev("<Data  Name = 'x' >v</Data ><Data Name='y'/>"),
       true},
      {"text in pieces around comments and instructions",
       ev("<Data Name='x'> a <!-- c --> b <?pi x?>c</Data>"),
       true},
      {"white space only between comments", ev("<Data Name='x'> <!--c--> </Data>"), true},
      {"nested element inside Data", ev("<Data Name='x'>a<b>inner</b>c</Data>"), true},
      {"Data without a name, duplicate attributes",
       ev("<Data>v1</Data><Data Name='n' Name='m'>v2</Data>"),
       true},
      {"declaration, comments and white space around the root",
       "<?xml version='1.0' encoding='UTF-16'?>\r\n<!-- x -->" + ev("") + "\r\n<!-- y -->\r\n",
       true},
      {"later System elements replace earlier ones",
       head.substr(0, head.size() - 9) + "<EventID>4625</EventID><Provider/></System></Event>",
       true},
      {"unknown entity", ev("<Data Name='x'>&nbsp;</Data>"), false},
      {"upper-case X in a reference", ev("<Data Name='x'>&#X41;</Data>"), false},
      {"reference to NUL", ev("<Data Name='x'>&#0;</Data>"), false},
      {"reference to a surrogate", ev("<Data Name='x'>&#xD800;</Data>"), false},
      {"unterminated reference", ev("<Data Name='x'>&#65</Data>"), false},
      {"CDATA", ev("<Data Name='x'><![CDATA[a<b]]></Data>"), false},
      {"document type", "<!DOCTYPE Event>" + ev(""), false},
      {"prefixed names", ev("<e:Data Name='x'>v</e:Data>"), false},
      {"prefixed attribute", ev("<Data x:Name='x'>v</Data>"), false},
      {"names beyond ASCII", ev("<Dàta Name='x'>v</Dàta>"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + ev(""), false},
      {"text before the root", "junk" + ev(""), false},
      {"second root element", ev("") + "<Event/>", false},
      {"NUL inside", ev(std::string("<Data Name='x'>a\0b</Data>", 25)), false},
      {"mismatched end tag", ev("<Data Name='x'>v</Dat>"), false},
      {"end tag with a longer name", ev("<Data Name='x'>v</Data2></Data>"), false},
      {"attribute without a value", ev("<Data Name>v</Data>"), false},
      {"attributes run together", ev("<Data Name='x'Other='y'>v</Data>"), false},
      {"unclosed comment", ev("<!-- v"), false},
      {"root left open", head, false},
      {"root that is not Event", "<Other/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ReadsDirectly(c.xml), c.direct);
    // Run for declined forms too: whether the tree then yields a record or drops the event, the
    // normal path has to give the same answer.
    bothReaders(c.xml, kSecurity, {});
  }
}

TEST(PrivilegedAllowlist, EntriesAndWarnings) {
  struct Case {
    std::string entry;
    bool kept;
    std::string warning;
  };
  // A wildcard SID may hold one star, which has to leave enough in front of it and keep the last
  // number: S-1-5-*-500 passes, S-1-*-500 and S-1-5-21-* do not. Account names are given without a
  // domain, because Allows compares only the part after the last separator. A blank entry is
  // skipped without a warning.
  const Case cases[] = {
      {"S-1-5-21-*-1105", true, ""},
      {"S-1-5-*-500", true, ""},
      {"s-1-5-21-1-2-3-1000", true, ""},
      {"svc_backup", true, ""},
      {"   ", false, ""},
      {"S-1-*-500", false, "entrada d'allowlist ignorada: comodí massa ampli"},
      {"S-1-5-21-*", false, "entrada d'allowlist ignorada: comodí massa ampli"},
      {"S-1-*-*", false, "entrada d'allowlist ignorada: només s'admet un comodí"},
      {"DOMAIN\\user", false, "entrada d'allowlist ignorada: nom de compte invàlid"},
      {"a/b", false, "entrada d'allowlist ignorada: nom de compte invàlid"},
      {"two words", false, "entrada d'allowlist ignorada: nom de compte invàlid"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so the counts belong to that one entry.
    testing::LogCapture cap;
    auto list = newPrivilegedAllowlist({c.entry}, cap.logger());
    EXPECT_EQ(list.entries().size(), c.kept ? 1u : 0u) << c.entry;
    if (c.warning.empty()) {
      EXPECT_EQ(cap.Count({"level=WARN"}), 0u) << c.entry;
    } else {
      EXPECT_EQ(cap.Count({"level=WARN", c.warning}), 1u) << c.entry;
    }
    // The line with the number of loaded entries is expected only when something was kept; a list
    // that ends up empty does not write it.
    EXPECT_EQ(cap.Count({"allowlist de comptes privilegiats carregada", "entrades=1"}),
              c.kept ? 1u : 0u)
        << c.entry;
  }
  testing::LogCapture cap;
  // The warning about a broad wildcard also carries a hint with the accepted form.
  newPrivilegedAllowlist({"S-1-*-500"}, cap.logger());
  EXPECT_EQ(cap.Count({"pista=\"el comodí ha de substituir el domini i deixar el RID final, p. ex. "
                       "S-1-5-21-*-1105\""}),
            1u);
}

TEST(PrivilegedAllowlist, Allows) {
  testing::LogCapture cap;
  auto list =
      newPrivilegedAllowlist({"S-1-5-21-*-1105", "S-1-5-32-544", "svc_backup"}, cap.logger());
  struct Case {
    std::string sid;
    std::string name;
    bool want;
  };
  // The wildcard entry has to match the whole SID: 11050 starts with 1105 but does not end in
  // "-1105". Exact entries do not match as prefixes either, so 5445 and svc_backup2 are refused.
  // Names lose their domain before either kind of slash, along with padding and letter case. Empty
  // input matches nothing.
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1105", "", true},
      {" s-1-5-21-1-2-3-1105 ", "", true},
      {"S-1-5-21-1-2-3-11050", "", false},
      {"S-1-5-32-544", "", true},
      {"S-1-5-32-5445", "", false},
      {"", "svc_backup", true},
      {"", "DOMINI\\svc_backup", true},
      {"", "corp/SVC_BACKUP ", true},
      {"", "svc_backup2", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Allows(c.sid, c.name), c.want) << c.sid << "|" << c.name;
  }
  // An empty list allows nobody, not even the system account. System SIDs are judged apart from
  // this list, which is how FirstSeverity gets info for them with no lists configured.
  EXPECT_FALSE(PrivilegedAllowlist().Allows("S-1-5-18", "system"));
}

TEST(TrustedPaths, EntriesAndWarnings) {
  struct Case {
    std::string entry;
    std::string kept;  // empty: rejected or skipped
    bool warns;
  };
  const Case cases[] = {
      {"C:\\Program Files\\LaMevaApp\\", "c:\\program files\\lamevaapp\\", false},
      {" D:\\Tools\\Scanner ", "d:\\tools\\scanner\\", false},
      {"C:\\App", "", true},
      {"C:\\Apps1", "c:\\apps1\\", false},
      {"C:\\Apps", "", true},
      {"D:/tools/x", "", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    testing::LogCapture cap;
    auto paths = loadTrustedPaths({c.entry}, cap.logger());
    EXPECT_EQ(paths.empty() ? "" : paths[0], c.kept) << c.entry;
    EXPECT_EQ(cap.Count({"level=WARN", "ruta de confiança ignorada: massa ampla o mal formada"}),
              c.warns ? 1u : 0u)
        << c.entry;
    // As with the allowlist, the summary line appears only when a path was kept.
    EXPECT_EQ(cap.Count({"rutes de confiança addicionals carregades", "entrades=1"}),
              c.kept.empty() ? 0u : 1u);
  }
}

TEST(Channels, TableAndLookup) {
  auto chans = Channels();
  ASSERT_EQ(chans.size(), 5u);
  int total = 0;
  // The sum, the first row and the ten event IDs of the last row fix the table's content and
  // order, so a change to the table has to be repeated here.
  for (const Channel& c : chans) {
    total += c.Weight;
  }
  EXPECT_EQ(total, 14);
  EXPECT_EQ(chans[0].Path, "Microsoft-Windows-PowerShell/Operational");
  EXPECT_EQ(chans[4].EventIDs.size(), 10u);
  // Compares addresses: the lookup returns the table's own row, found despite the lower-case name.
  EXPECT_EQ(FindChannel("security"), &chans[1]);
  EXPECT_EQ(FindChannel("Windows PowerShell"), nullptr);
}

}  // namespace
}  // namespace corvane::collector
