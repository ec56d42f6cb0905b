/*
 * Checks the log history from the bottom up: splitting one line into pairs, turning main-log lines
 * into samples, turning detection-log lines into events and counts, and the caching reader on top.
 * The parser tests feed string streams, while the reader tests write real files to a temporary
 * directory and move a fake clock, so nothing waits for the cache lifetime to pass. Some lines are
 * literals and some come from the program's own log writers, which ties the parsers to the format
 * really written. Two tests change TZ, which is state of the whole process, and put it back when
 * their scope ends.
 */
#include "internal/loghistory/loghistory.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/logger.h"
#include "internal/base/textlog.h"
#include "internal/base/timefmt.h"
#include "internal/testing/testing.h"

namespace corvane::loghistory {
namespace {

using namespace std::chrono_literals;
using KV = std::map<std::string, std::string, std::less<>>;

// Runs the scope in another time zone.
class ScopedTZ {
 public:
  // The C library keeps the zone it read earlier, so changing TZ has no sure effect on local-time
  // conversions until tzset() reads it again.
  explicit ScopedTZ(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTZ() {
    // Ended by hand because members are destroyed only after the destructor's body: left to
    // itself, the override would still be in place when tzset() rereads the variable, and the
    // test's zone would leak into later tests.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

// The name becomes the last part of the test's name, so it must be unique in the table and hold
// only ASCII letters, digits and underscores.
struct SplitCase {
  std::string name;
  std::string line;
  KV want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SplitCase; without it a failing case would be shown as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class LogfmtTest : public ::testing::TestWithParam<SplitCase> {};

// Whole maps are compared, so a surplus key fails the case just as a missing one does.
TEST_P(LogfmtTest, Splits) { EXPECT_EQ(ParseLogfmtLine(GetParam().line), GetParam().want); }

// In the closing-quote case the raw string holds two backslashes before the quote. The first
// escapes the second, so the quote does end the value and q=1 is still found; a scanner that
// looked only at the character before the quote would run on and swallow it.
INSTANTIATE_TEST_SUITE_P(
    Table,
    LogfmtTest,
    ::testing::Values(
        SplitCase{"QuotedValueAndBareWord", R"(a=1 b="x y" c)", {{"a", "1"}, {"b", "x y"}}},
        SplitCase{"EscapedQuotesKeepBackslashes",
                  R"(msg="diu \"hola\"" n=2)",
                  {{"msg", R"(diu \"hola\")"}, {"n", "2"}}},
        SplitCase{"EscapedBackslashBeforeClosingQuote",
                  R"(p="C:\\" q=1)",
                  {{"p", R"(C:\\)"}, {"q", "1"}}},
        SplitCase{"UnterminatedQuoteRunsToTheEnd", R"(a="x y)", {{"a", "x y"}}},
        SplitCase{"TrailingBackslashInUnterminatedQuote", "a=\"x\\", {{"a", "x\\"}}},
        SplitCase{"EmptyValues", "a= b=\"\" c=3", {{"a", ""}, {"b", ""}, {"c", "3"}}},
        SplitCase{"ValueAtTheEnd", "a=", {{"a", ""}}},
        SplitCase{"LaterPairWins", "a=1 a=2", {{"a", "2"}}},
        SplitCase{"WordsWithoutValueAreSkipped", "  x y a=1   z", {{"a", "1"}}},
        SplitCase{"EqualsInsideBareValue", "a=b=c d=1", {{"a", "b=c"}, {"d", "1"}}},
        SplitCase{"EmptyKey", "=v a=1", {{"", "v"}, {"a", "1"}}},
        SplitCase{
            "NonASCII", R"(msg="mostra periòdica" ò=ç)", {{"msg", "mostra periòdica"}, {"ò", "ç"}}},
        SplitCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return i.param.name; });

// One line as the agent's logger writes it.
std::string sampleLine(base::Time t, std::initializer_list<base::Attr> attrs) {
  // The span only borrows the array behind the initializer list, which lives until the caller's
  // full expression ends; the text is complete by then. Callers join several results, so each one
  // has to end its own line.
  std::string out;
  base::AppendLogLine(out,
                      t,
                      base::Level::kInfo,
                      "mostra periòdica",
                      "",
                      std::span<const base::Attr>(attrs.begin(), attrs.size()));
  return out;
}

TEST(ResourceSamplesTest, ReadsTheLoggersOwnLines) {
  // Madrid is one hour ahead of UTC on 1 March, before summer time. The instant 09:15:30.123Z is
  // therefore written as 10:15:30.123+01:00, which gives the offset of 3600 seconds expected
  // below.
  ScopedTZ tz("Europe/Madrid");
  base::Time t = *base::ParseRFC3339("2026-03-01T09:15:30.123Z");
  // The first line is well formed but has another msg, so it must not add a third sample.
  std::string text =
      "time=2026-03-01T10:00:00.000+01:00 level=INFO msg=\"Corvane arrencant\" versio=2.28.0\n" +
      sampleLine(t,
                 {{"cpu_percent", 1.25},
                  {"memory_mb", 48.5},
                  {"rules_version", "2024.11"},
                  {"rules_count", 812},
                  {"quarantine_count", 3}}) +
      sampleLine(t + 5min,
                 {{"cpu_percent", 2.0},
                  {"memory_mb", 50.0},
                  {"rules_version", base::Nil{}},
                  {"rules_count", base::Nil{}},
                  {"quarantine_count", 0}});
  std::istringstream in(text);
  auto samples = ParseResourceSamples(in);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Time, t);
  EXPECT_EQ(samples[0].OffsetSeconds, 3600);
  EXPECT_EQ(samples[0].CPUPercent, 1.25);
  EXPECT_EQ(samples[0].MemoryMB, 48.5);
  EXPECT_EQ(samples[0].RulesVersion, "2024.11");
  EXPECT_EQ(samples[0].RulesCount, 812);
  EXPECT_EQ(samples[0].QuarantineCount, 3);
  // Without a rules updater the values are written "<nil>": a text, and an unreadable number.
  EXPECT_EQ(samples[1].RulesVersion, "<nil>");
  EXPECT_EQ(samples[1].RulesCount, 0);

  Summary s;
  s.ResourceSamples = samples;
  auto j = ToJSON(s);
  // Compared as text because the order of the members is part of the format. The time comes back
  // in the zone of the line, not in UTC, which is what the stored offset is for.
  EXPECT_EQ(j["resource_samples"][0].dump(),
            R"({"Time":"2026-03-01T10:15:30.123+01:00","CPUPercent":1.25,"MemoryMB":48.5,)"
            R"("RulesVersion":"2024.11","RulesCount":812,"QuarantineCount":3})");
}

TEST(ResourceSamplesTest, UnreadableTimesAreSkippedAndUnreadableNumbersAreZero) {
  // The first three lines give no sample. The fourth ends in \r\n and still has to yield 4 for
  // "+4", so the carriage return may not become part of the number. The last has no newline at all
  // and counts as a line too.
  std::istringstream in(
      "level=INFO msg=\"mostra periòdica\" cpu_percent=1\n"            // no time
      "time=ahir level=INFO msg=\"mostra periòdica\" cpu_percent=1\n"  // bad time
      "time=2026-03-01T10:00:00Z msg=mostra cpu_percent=1\n"           // other msg
      "time=2026-03-01T10:00:00Z msg=\"mostra periòdica\" cpu_percent=abc memory_mb=NaN "
      "rules_count=12x quarantine_count=+4\r\n"
      "time=2026-03-01T10:05:00-03:30 msg=\"mostra periòdica\" cpu_percent=+Inf memory_mb=1e2");
  auto samples = ParseResourceSamples(in);
  ASSERT_EQ(samples.size(), 2u);
  // "abc" is no number, but NaN, and +Inf in the next sample, are spellings a floating-point
  // parser may accept; they must also end up as 0, since JSON has no way to write them.
  EXPECT_EQ(samples[0].CPUPercent, 0);
  EXPECT_EQ(samples[0].MemoryMB, 0);
  EXPECT_EQ(samples[0].RulesCount, 0);
  EXPECT_EQ(samples[0].QuarantineCount, 4);
  EXPECT_EQ(samples[0].OffsetSeconds, 0);
  EXPECT_EQ(samples[1].CPUPercent, 0);
  EXPECT_EQ(samples[1].MemoryMB, 100);
  // The sign covers the minutes as well: -03:30 is -(10800 + 1800) = -12600 seconds.
  EXPECT_EQ(samples[1].OffsetSeconds, -(3 * 3600 + 1800));
  Summary s;
  s.ResourceSamples = samples;
  EXPECT_EQ(ToJSON(s)["resource_samples"][1]["Time"], "2026-03-01T10:05:00-03:30");
}

TEST(ResourceSamplesTest, ALineOverOneMebibyteEndsTheReadingWithEarlierSamplesKept) {
  std::string good = "time=2026-03-01T10:00:00Z msg=\"mostra periòdica\" cpu_percent=1\n";
  // The filler alone is as long as the limit, so with the text before it the line is surely over.
  std::string huge =
      "time=2026-03-01T10:01:00Z msg=\"mostra periòdica\" x=" + std::string(kMaxLineBytes, 'a') +
      "\n";
  std::istringstream in(good + good + huge + good);
  // Two and not three: the good line after the huge one is lost, because reading stops there
  // instead of skipping ahead.
  EXPECT_EQ(ParseResourceSamples(in).size(), 2u);

  // A line just under the limit is read like any other.
  std::string big = "time=2026-03-01T10:01:00Z msg=\"mostra periòdica\" cpu_percent=7 x=";
  // Fills the line to kMaxLineBytes - 1 bytes, so that it reaches exactly kMaxLineBytes once its
  // newline is added.
  big += std::string(kMaxLineBytes - 1 - big.size(), 'a') + "\n";
  std::istringstream in2(good + big + good);
  auto samples = ParseResourceSamples(in2);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].CPUPercent, 7);
}

TEST(EventsTest, TimesAreReadAsUTCWhateverTheZone) {
  // Tokyo is nine hours ahead of UTC, so a parser that went through local time would return
  // 01:15:30Z for the first line and fail.
  ScopedTZ tz("Asia/Tokyo");
  std::istringstream in(
      "2026-03-01 10:15:30  ACTUALITZA aplicant actualització v2.29.0\n"
      "2026-03-01 10:15:31  MAQUINA\n");
  auto events = ParseEvents(in);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Time, *base::ParseRFC3339("2026-03-01T10:15:30Z"));
  EXPECT_EQ(events[0].Kind, "ACTUALITZA");
  EXPECT_EQ(events[0].Message, "aplicant actualització v2.29.0");
  EXPECT_EQ(events[1].Kind, "MAQUINA");
  // A kind with nothing after it is still an event, with an empty message.
  EXPECT_EQ(events[1].Message, "");
}

TEST(EventsTest, BrokenLinesAreSkipped) {
  // Each of the first eleven lines breaks a single rule where possible, so that a loosened check
  // lets a second event through. The last uses 29 February of a leap year, which shows that the
  // day is checked against the year and not against a fixed table.
  std::istringstream in(
      "\n"
      "2026-03-01 10:15\n"                         // shorter than a time
      "2026-03-01 10:15:30\n"                      // nothing after the time
      "2026-03-01 10:15:30     \n"                 // only spaces after it
      "2026-13-01 10:15:30  MAQUINA a\n"           // no month 13
      "2026-02-30 10:15:30  MAQUINA a\n"           // no 30 February
      "2026-03-01 24:00:00  MAQUINA a\n"           // no hour 24
      "2026-03-01T10:15:30  MAQUINA a\n"           // a T instead of the space
      "x026-03-01 10:15:30  MAQUINA a\n"           // not a digit
      "  2026-03-01 10:15:30  MAQUINA a\n"         // indented
      "\xff\xfe garbage \x01\x02\n"                // not even text
      "2024-02-29 23:59:59   C2   connexió  \n");  // the one good line, trimmed
  auto events = ParseEvents(in);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "C2");
  EXPECT_EQ(events[0].Message, "connexió");
}

TEST(EventsTest, SummaryCountsRestartsUpdatesAndQuarantines) {
  // Both the kind and the wording decide. The update check without an applied update, the
  // detection without a quarantine and the unknown QUARANTENA text add nothing, and neither does
  // the last line, which has the update's wording under the kind C2.
  std::istringstream in(
      "2026-03-01 10:00:00  MAQUINA    host=PC01 agent_id=CRV-1 versio=v2.28.0 (Dusk Finch)\n"
      "2026-03-01 11:00:00  MAQUINA    host=PC01 agent_id=CRV-1 versio=v2.28.0 (Dusk Finch)\n"
      "2026-03-01 11:05:00  ACTUALITZA aplicant actualització a la v2.29.0\n"
      "2026-03-01 11:05:01  ACTUALITZA comprovant actualitzacions\n"
      "2026-03-01 11:06:00  MALWARE    C:\\x.exe: posat en quarantena automàticament (regla X)\n"
      "2026-03-01 11:06:01  MALWARE    C:\\y.exe: detectat\n"
      "2026-03-01 11:07:00  QUARANTENA fitxer restaurat: C:\\x.exe (regla original: X)\n"
      "2026-03-01 11:07:01  QUARANTENA restauració FALLIDA (abc): no trobat\n"
      "2026-03-01 11:07:02  QUARANTENA una altra cosa\n"
      "2026-03-01 11:08:00  C2         aplicant actualització (un altre tipus)\n");
  Summary s;
  SummarizeEvents(ParseEvents(in), s);
  EXPECT_EQ(s.RestartCount, 2);
  ASSERT_EQ(s.UpdatesApplied.size(), 1u);
  EXPECT_EQ(s.UpdatesApplied[0].Message, "aplicant actualització a la v2.29.0");
  EXPECT_EQ(s.Quarantine.Quarantined, 1);
  EXPECT_EQ(s.Quarantine.Restored, 1);
  EXPECT_EQ(s.Quarantine.RestoreFailed, 1);
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"resource_samples":null,"restart_count":2,"updates_applied":)"
            R"([{"Time":"2026-03-01T11:05:00Z","Message":"aplicant actualització a la v2.29.0"}],)"
            R"("quarantine":{"Quarantined":1,"Restored":1,"RestoreFailed":1}})");
}

// The order of the members matters: reader_ is built from paths inside dir_ and keeps a reference
// to clock_, so both must be declared before it and are destroyed after it.
class ReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path mainLog() const { return dir_ / "CORVANE_pc_a.log"; }
  std::filesystem::path detLog() const { return dir_ / "DETECCIONS_pc_a.txt"; }

  testing::TempDir dir_;
  testing::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  Reader reader_{mainLog(), detLog(), 5min, clock_};
};

// Empty lists are encoded as null, not as [], and the counters are written even when they are 0.
TEST_F(ReaderTest, MissingFilesGiveAnEmptySummary) {
  EXPECT_EQ(ToJSON(reader_.Summary()).dump(),
            R"({"resource_samples":null,"restart_count":0,"updates_applied":null,)"
            R"("quarantine":{"Quarantined":0,"Restored":0,"RestoreFailed":0}})");
}

TEST_F(ReaderTest, TheSummaryIsCachedForFiveMinutes) {
  testing::WriteFile(detLog(), "2026-03-01 10:00:00  MAQUINA    host=PC01\n");
  testing::WriteFile(mainLog(),
                     "time=2026-03-01T10:00:00Z level=INFO msg=\"mostra periòdica\" "
                     "cpu_percent=1\n");
  EXPECT_EQ(reader_.Summary().RestartCount, 1);

  testing::WriteFile(detLog(),
                     "2026-03-01 10:00:00  MAQUINA    host=PC01\n"
                     "2026-03-01 10:01:00  MAQUINA    host=PC01\n");
  // One second short of the lifetime the rewritten file must stay unseen.
  clock_.Advance(4min + 59s);
  auto cached = reader_.Summary();
  EXPECT_EQ(cached.RestartCount, 1);
  EXPECT_EQ(cached.ResourceSamples.size(), 1u);

  // Now the age is exactly 5 minutes. A summary is served only while it is younger than that, so
  // the boundary itself already causes a new reading.
  clock_.Advance(1s);
  EXPECT_EQ(reader_.Summary().RestartCount, 2);
}

TEST_F(ReaderTest, TheEncodedSummaryIsKeptWithTheSummary) {
  testing::WriteFile(detLog(), "2026-03-01 10:00:00  ACTUALITZA aplicant actualització <b>&\n");
  // This call does the reading; the Summary() call below then comes from the same cached reading,
  // since the clock has not moved, and the two can be compared.
  auto first = reader_.SummaryJSON();
  EXPECT_EQ(*first, base::json::Dump(ToJSON(reader_.Summary()), {.EscapeHTML = true}));
  EXPECT_NE(first->find("aplicant actualització \\u003cb\\u003e\\u0026"), std::string::npos)
      << *first;
  clock_.Advance(1min);
  // Comparing shared pointers compares addresses, so an equal text encoded a second time would
  // fail here.
  EXPECT_EQ(reader_.SummaryJSON(), first);  // the same encoding, not a new one
  testing::WriteFile(detLog(), "");
  clock_.Advance(5min);
  auto second = reader_.SummaryJSON();
  // The first text can still be read although the cache has replaced it, because the test holds
  // its own share of it.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(reader_.Summary().UpdatesApplied.size(), 0u);
}

TEST_F(ReaderTest, AClockSetBackReadsAgain) {
  testing::WriteFile(detLog(), "2026-03-01 10:00:00  MAQUINA    host=PC01\n");
  EXPECT_EQ(reader_.Summary().RestartCount, 1);
  testing::WriteFile(detLog(), "");
  // The age of the cached summary is now minus one hour. A bare "age below lifetime" check would
  // call that fresh and keep the old count until the clock had caught up, 1 hour and 5 minutes
  // later.
  clock_.Advance(-1h);
  EXPECT_EQ(reader_.Summary().RestartCount, 0);
}

// The detection log as its own writer makes it: the kind padded to 10 characters, local time.
TEST_F(ReaderTest, ReadsTheTextLogWritersLines) {
  base::Time t = *base::ParseRFC3339("2026-03-01T10:15:30Z");
  // FORÇA-BRUTA has 11 characters, one more than the padded width, so its message does not start
  // in the usual column; it must not disturb the lines around it. The times are not checked, as
  // they are written in whatever zone the test runs in.
  testing::WriteFile(detLog(),
                     base::FormatTextLogLine(t, "MAQUINA", "host=PC01") +
                         base::FormatTextLogLine(t, "FORÇA-BRUTA", "5 intents") +
                         base::FormatTextLogLine(t, "QUARANTENA", "fitxer restaurat: /tmp/x"));
  auto s = reader_.Summary();
  EXPECT_EQ(s.RestartCount, 1);
  EXPECT_EQ(s.Quarantine.Restored, 1);
}

}  // namespace
}  // namespace corvane::loghistory
