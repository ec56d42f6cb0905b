/*
 * Checks the text forms of instants and durations in both directions against fixed values. The
 * expected instants are built with chrono calendar arithmetic, so they do not pass through the
 * code under test. The local-time cases set TZ to explicit POSIX rules, which makes their results
 * independent of the machine's own zone.
 */
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The cast to nanoseconds comes first, so the remaining parts add up at full precision.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return time_point_cast<nanoseconds>(sys_days(year(y) / month(mo) / day(d))) + hours(h) +
         minutes(mi) + seconds(s) + nanoseconds(ns);
}

// Switches the process's local zone for one test.
class LocalZone {
 public:
  // Members are initialised before the constructor body runs, so tzset is called once env_ has
  // been set up.
  explicit LocalZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

TEST(TimefmtTest, RFC3339NanoDropsTrailingZeros) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "2026-03-01T09:15:30Z"},
      {100000000, "2026-03-01T09:15:30.1Z"},
      {123456789, "2026-03-01T09:15:30.123456789Z"},
      {120000, "2026-03-01T09:15:30.00012Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(utc(2026, 3, 1, 9, 15, 30, c.ns)), c.want);
  }
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "1970-01-01T00:00:00Z");
  // Before the epoch and at both ends of what an instant holds.
  EXPECT_EQ(FormatRFC3339Nano(Time{} - std::chrono::nanoseconds(1)),
            "1969-12-31T23:59:59.999999999Z");
  // The lowest count ends in -854775808 ns within its second; flooring turns that into 1000000000
  // - 854775808 = 145224192.
  EXPECT_EQ(FormatRFC3339Nano(Time::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::max()), "2262-04-11T23:47:16.854775807Z");
  std::string out = "x";
  // The starting "x" must survive, since the Append form adds to the string and does not replace
  // it.
  AppendRFC3339Nano(out, utc(2026, 3, 1, 9, 15, 30, 5));
  EXPECT_EQ(out, "x2026-03-01T09:15:30.000000005Z");
}

TEST(TimefmtTest, ParseAcceptsFractionsAndOffsets) {
  struct Case {
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"2026-03-01T09:15:30Z", utc(2026, 3, 1, 9, 15, 30)},
      {"2026-03-01T09:15:30.1234567Z", utc(2026, 3, 1, 9, 15, 30, 123456700)},
      {"2026-03-01T10:15:30.5+01:00", utc(2026, 3, 1, 9, 15, 30, 500000000)},
      {"2026-03-01T04:15:30-05:00", utc(2026, 3, 1, 9, 15, 30)},
      {"2026-03-01T09:15:30.123456789123Z", utc(2026, 3, 1, 9, 15, 30, 123456789)},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // In turn: empty, no time of day, month 13, no zone, a point without digits, and text after the
  // zone.
  for (const char* bad : {"",
                          "2026-03-01",
                          "2026-13-01T00:00:00Z",
                          "2026-03-01T09:15:30",
                          "2026-03-01T09:15:30.Z",
                          "2026-03-01T09:15:30Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  // The zero FILETIME and far-future dates do not fit an instant.
  for (const char* far : {"1601-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(far);
    ASSERT_FALSE(r.ok()) << far;
    EXPECT_TRUE(r.error().Is(Code::kOutOfRange));
  }
}

TEST(TimefmtTest, RoundTripThroughText) {
  // Nine nonzero fraction digits on the last second of a year would expose lost precision or a
  // wrong carry.
  Time t = utc(2031, 12, 31, 23, 59, 59, 999999999);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
}

TEST(TimefmtTest, LocalMillisCarriesOffsetAndTruncates) {
  {
    // POSIX zone strings count westwards, so "CET-1" is one hour ahead of UTC. The 123999999 ns
    // must come out as .123, not rounded to .124.
    LocalZone zone("CET-1");
    EXPECT_EQ(FormatRFC3339MillisLocal(utc(2026, 3, 1, 9, 15, 30, 123999999)),
              "2026-03-01T10:15:30.123+01:00");
  }
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(FormatRFC3339MillisLocal(utc(2026, 3, 1, 9, 15, 30, 5000000)),
              "2026-03-01T09:15:30.005Z");
  }
  {
    // Three and a half hours behind UTC: 09:15:30 becomes 05:45:30, which checks the sign and the
    // minutes of the offset.
    LocalZone zone("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339MillisLocal(utc(2026, 3, 1, 9, 15, 30)),
              "2026-03-01T05:45:30.000-03:30");
  }
}

TEST(TimefmtTest, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Covers the change of unit at each size, zero fields kept between larger ones (65min), and a
  // sign written once in front. 4062 s is 3600 + 7 * 60 + 42.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {2500ms, "2.5s"},
      {1234ms, "1.234s"},
      {65min, "1h5m0s"},
      {4062s, "1h7m42s"},
      {5min, "5m0s"},
      {-90s, "-1m30s"},
      {hours(50), "50h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
