/*
 * Checks the log line format and how Logger passes lines to its sinks. The format tests append
 * straight to a string through AppendLogLine, AppendLogText and AppendLogValue, under a fixed
 * instant and time zone, so the output can be compared byte for byte. The Logger tests run entries
 * through With, the level filter and an in-memory sink; the time is not under their control there,
 * so no exact timestamp is expected.
 */
#include "internal/base/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Copies each line, because the view given to Write doesn't own its text and may not outlive the
// call.
class CaptureSink final : public Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Pins the zone so that local times are predictable. POSIX TZ offsets count westward, so "CET-1"
// is one hour ahead of UTC, with no daylight saving: 09:15:30 UTC is expected as 10:15:30+01:00.
class LoggerFormatTest : public ::testing::Test {
 protected:
  // tz_ is built before this body runs; tzset then makes the C library read TZ again.
  LoggerFormatTest() : tz_("TZ", "CET-1") { tzset(); }
  ~LoggerFormatTest() override { tzset(); }

  static Time at() {
    using namespace std::chrono;
    // The digits below the millisecond must not reach the output: .123456789 is expected as .123.
    return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s +
           123456789ns;
  }

  std::string line(Level level,
                   std::string_view msg,
                   std::initializer_list<Attr> attrs,
                   std::string_view context = "") {
    // `context` goes in as already formatted text, so a non-empty one brings its own leading
    // space.
    std::string out;
    AppendLogLine(
        out, at(), level, msg, context, std::span<const Attr>(attrs.begin(), attrs.size()));
    return out;
  }

  std::string value(const Value& v) {
    std::string out;
    AppendLogValue(out, v);
    return out;
  }

 private:
  testing::ScopedEnv tz_;
};

TEST_F(LoggerFormatTest, LineStartsWithTimeLevelMessage) {
  EXPECT_EQ(line(Level::kInfo,
                 "mostra periòdica",
                 {{"cpu_percent", 1.25}, {"memory_mb", 48.5}, {"rules_version", Nil{}}},
                 " component=agent"),
            "time=2026-03-01T10:15:30.123+01:00 level=INFO msg=\"mostra periòdica\" "
            "component=agent cpu_percent=1.25 memory_mb=48.5 rules_version=<nil>\n");
  EXPECT_EQ(line(Level::kWarn, "failover", {{"endpoint", "gw:443"}}),
            "time=2026-03-01T10:15:30.123+01:00 level=WARN msg=failover endpoint=gw:443\n");
  EXPECT_EQ(line(Level::kError, "x", {}), "time=2026-03-01T10:15:30.123+01:00 level=ERROR msg=x\n");
}

TEST_F(LoggerFormatTest, TextQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"periòdica", "periòdica"},
      {"mostra periòdica", "\"mostra periòdica\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows\\System32", "C:\\Windows\\System32"},
      {"C:\\Program Files", "\"C:\\\\Program Files\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff"
       "byte",
       "\"bad\\xffbyte\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u200bwidth\""},
      {"<nil>", "<nil>"},
      {"descobrint...", "descobrint..."},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLogText(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(QuoteTest, AlwaysQuotesWithTheSameEscapes) {
  EXPECT_EQ(Quote("Acme Corp"), "\"Acme Corp\"");
  EXPECT_EQ(Quote("periòdica"), "\"periòdica\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("C:\\x \"y\"\n"), "\"C:\\\\x \\\"y\\\"\\n\"");
}

TEST_F(LoggerFormatTest, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and the next value is the largest
  // uint64_t, so both fail if integers pass through a narrower type. For doubles the exponent form
  // starts at 1e+06 and below 0.0001.
  const Case cases[] = {
      {42, "42"},
      {-5, "-5"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {1.5, "1.5"},
      {45.25, "45.25"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {100000.0, "100000"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {true, "true"},
      {false, "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value(c.v), c.want);
  }
}

TEST_F(LoggerFormatTest, DurationsInstantsErrorsAndAbsentValues) {
  EXPECT_EQ(value(65min), "1h5m0s");
  EXPECT_EQ(value(2500ms), "2.5s");
  EXPECT_EQ(value(at()), "2026-03-01T10:15:30.123+01:00");
  EXPECT_EQ(value(Error("llegint x: no such file")), "\"llegint x: no such file\"");
  EXPECT_EQ(value(Error("boom")), "boom");
  EXPECT_EQ(value(Error()), "<nil>");
  EXPECT_EQ(value(Nil{}), "<nil>");
  EXPECT_EQ(value(std::optional<int>()), "<nil>");
  EXPECT_EQ(value(std::optional<int>(3)), "3");
  // A list is written as one text, and the space between its items is what makes it quoted.
  EXPECT_EQ(value(std::vector<std::string>{"a", "b"}), "\"[a b]\"");
}

TEST(LoggerTest, WithAddsAttributesBeforeEntryAttributesAndFiltersDebug) {
  auto sink = std::make_shared<CaptureSink>();
  // No level is given, so the minimum is kInfo (0) and the Debug entry (-4) below is dropped.
  Logger root({sink});
  Logger log = root.With({{"component", "sender"}});
  log.Debug("amagat");
  log.Info("batch acceptat", {{"logs", 3}, {"endpoint", "[::1]:443"}});
  // Asserted rather than expected, because the next line reads element 0.
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& l = sink->lines[0];
  // The leading space and the final newline in the searched text show that nothing stands between
  // the level and the end of the line but these fields, in this order.
  EXPECT_NE(
      l.find(" level=INFO msg=\"batch acceptat\" component=sender logs=3 endpoint=[::1]:443\n"),
      std::string::npos)
      << l;
  EXPECT_TRUE(l.starts_with("time=")) << l;
}

TEST(LoggerTest, WritesEveryLineToEverySink) {
  auto a = std::make_shared<CaptureSink>();
  auto b = std::make_shared<CaptureSink>();
  Logger log({a, b});
  log.Warn("u");
  log.Error("dos");
  // Comparing whole vectors covers text, timestamps and order; the size check rules out two empty
  // sinks.
  EXPECT_EQ(a->lines, b->lines);
  EXPECT_EQ(a->lines.size(), 2u);
}

}  // namespace
}  // namespace corvane::base
