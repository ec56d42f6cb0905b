/*
 * Converts instants and durations to text and parses RFC 3339 back, working in integers
 * throughout. The RFC 3339 formatters first split an instant into floored seconds and a nanosecond
 * part that is never negative, then lay out the calendar fields; the local form adds the zone
 * offset before that layout. The Append functions extend the caller's string, and their Format
 * counterparts wrap them. The local forms depend on the process's time zone through localtime_r.
 */
#include "internal/base/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace corvane::base {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Keeps the last two decimal digits: 7 gives "07" and 123 gives "23".
void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Date and time of day of `secs` seconds since the epoch, without zone.
void appendCivil(std::string& out, int64_t secs) {
  // floor rounds towards the past, so -1 second falls on 1969-12-31 and leaves a time of day of
  // 86399, that is 23:59:59.
  auto sd = floor<days>(std::chrono::sys_seconds(seconds(secs)));
  std::chrono::year_month_day ymd(sd);
  int64_t tod = secs - std::chrono::sys_seconds(sd).time_since_epoch().count();
  int year = static_cast<int>(ymd.year());
  // The sign is written apart so that the four-digit padding applies to the digits alone.
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  fmt::format_to(std::back_inserter(out), "{:04d}-", year);
  append2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  append2(out, static_cast<unsigned>(tod / 3600));
  out.push_back(':');
  append2(out, static_cast<unsigned>(tod / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<unsigned>(tod % 60));
}

// In integers: going back from whole seconds to nanoseconds would overflow near Time::min().
void splitSeconds(Time t, int64_t& secs, int64_t& nanos) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns / kPerSecond;
  nanos = ns % kPerSecond;
  // Integer division truncates towards zero: -1 ns gives 0 seconds and -1 ns, which becomes -1
  // second and 999999999 ns.
  if (nanos < 0) {
    nanos += kPerSecond;
    secs--;
  }
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the point when it is
// zero) and returns v / 10^prec.
uint64_t appendFrac(std::string& out, uint64_t v, int prec) {
  // Digits come out lowest first and are copied back in reverse. With v = 1500 and prec = 3 the
  // two zeros are skipped, ".5" is appended and 1 is returned. prec must not exceed the 16 places
  // here.
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) {
      digits[n++] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (n > 0) {
    out.push_back('.');
    while (n > 0) {
      out.push_back(digits[--n]);
    }
  }
  return v;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

void AppendRFC3339Nano(std::string& out, Time t) {
  int64_t secs = 0;
  int64_t nanos = 0;
  splitSeconds(t, secs, nanos);
  auto sd = floor<days>(std::chrono::sys_seconds(seconds(secs)));
  std::chrono::year_month_day ymd(sd);
  const int year = static_cast<int>(ymd.year());
  // put2 below writes two digits at a time and so needs a year of at most four digits without a
  // sign.
  if (year < 0 || year > 9999) {
    appendCivil(out, secs);
  } else {
    // The usual years written digit by digit into one buffer, appended once: this runs for
    // every record written out.
    const int64_t tod = secs - std::chrono::sys_seconds(sd).time_since_epoch().count();
    // The length of "2026-03-01T09:15:30". The array starts uninitialised, so the writes below
    // have to cover all 19 positions.
    char buf[19];
    auto put2 = [&buf](size_t at, unsigned v) {
      buf[at] = static_cast<char>('0' + v / 10);
      buf[at + 1] = static_cast<char>('0' + v % 10);
    };
    put2(0, static_cast<unsigned>(year / 100));
    put2(2, static_cast<unsigned>(year % 100));
    buf[4] = '-';
    put2(5, static_cast<unsigned>(ymd.month()));
    buf[7] = '-';
    put2(8, static_cast<unsigned>(ymd.day()));
    buf[10] = 'T';
    put2(11, static_cast<unsigned>(tod / 3600));
    buf[13] = ':';
    put2(14, static_cast<unsigned>(tod / 60 % 60));
    buf[16] = ':';
    put2(17, static_cast<unsigned>(tod % 60));
    out.append(buf, sizeof buf);
  }
  // Room for the point, nine digits and the 'Z'.
  char frac[11];
  size_t n = 0;
  if (nanos != 0) {
    frac[0] = '.';
    int64_t v = nanos;
    // Filling from the right keeps leading zeros: 120000 becomes ".000120000", which the trimming
    // below cuts to ".00012".
    for (int i = 9; i >= 1; i--) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n = 10;
    // Needs no lower bound, because nanos is not zero here and so some digit stops it.
    while (frac[n - 1] == '0') {
      n--;
    }
  }
  frac[n++] = 'Z';
  out.append(frac, n);
}

long LocalOffsetSeconds(Time t) {
  time_t tt = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // When the conversion fails the offset is 0, and AppendRFC3339MillisLocal then writes the time
  // in UTC with "Z".
  if (localtime_r(&tt, &tm) == nullptr) {
    return 0;
  }
  return tm.tm_gmtoff;
}

void AppendRFC3339MillisLocal(std::string& out, Time t) {
  int64_t secs = 0;
  int64_t nanos = 0;
  splitSeconds(t, secs, nanos);
  long off = LocalOffsetSeconds(t);
  // Adding the offset before the calendar split lets the date roll over: 23:30 UTC at +01:00
  // becomes 00:30 on the next day.
  appendCivil(out, secs + off);
  int64_t millis = nanos / 1000000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  append2(out, static_cast<unsigned>(millis % 100));
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so the magnitude is split: -12600 gives "03:30". Odd seconds in
  // an offset are dropped.
  long a = off < 0 ? -off : off;
  append2(out, static_cast<unsigned>(a / 3600));
  out.push_back(':');
  append2(out, static_cast<unsigned>(a / 60 % 60));
}

std::string FormatRFC3339MillisLocal(Time t) {
  std::string out;
  // The length of the form with a numeric offset, such as 2026-03-01T10:15:30.123+01:00.
  out.reserve(29);
  AppendRFC3339MillisLocal(out, t);
  return out;
}

std::string FormatLocal(Time t, const char* pattern) {
  time_t tt = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) {
    return {};
  }
  char buf[128];
  // strftime returns 0 when the result does not fit in the buffer, so an overlong pattern gives an
  // empty string.
  size_t n = strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf(Code::kInvalidArgument, "instant RFC 3339 invàlid: {:?}", s); };
  // Checks its own bounds, so it can be called before the length of the text is known.
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) {
      return false;
    }
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
        return false;
      }
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The size test stands ahead of the direct indexing. 20 is the 19 characters of date and time
  // plus at least one for the zone, which is required.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Second 60 is accepted for leap seconds. The fields are simply summed below, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) {
    return bad();
  }
  // An instant counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  if (y < 1678 || y > 2261) {
    return Errorf(Code::kOutOfRange, "instant fora de l'interval representable: {:?}", s);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are consumed but not counted, which truncates the fraction instead
      // of overflowing it.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        scale++;
      }
      pos++;
    }
    if (pos == start) {
      return bad();
    }
    // ".5" arrives as 5 with scale 1, and eight multiplications make it 500000000.
    for (; scale < 9; scale++) {
      nanos *= 10;
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad();
    }
    // The offset is local time minus UTC and is subtracted below: 10:15:30+01:00 gives 09:15:30
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  auto day = std::chrono::sys_days(ymd);
  Time t = std::chrono::time_point_cast<nanoseconds>(day) +
           seconds(h * 3600 + mi * 60 + se - offset) + nanoseconds(nanos);
  return t;
}

void AppendDuration(std::string& out, Duration d) {
  int64_t n = d.count();
  // Negating in unsigned arithmetic yields the magnitude even of the lowest int64_t, where -n
  // would overflow.
  uint64_t u =
      n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) {
    out.push_back('-');
  }
  if (u < 1000000000ULL) {
    if (u == 0) {
      out.append("0s");
      return;
    }
    // prec is the number of decimal places between a nanosecond and the chosen unit: 1500 ns with
    // prec 3 gives "1.5µs".
    int prec = 0;
    const char* unit = "ns";
    if (u < 1000ULL) {
      prec = 0;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = appendFrac(frac, u, prec);
    out.append(fmt::format("{}", whole));
    out.append(frac);
    out.append(unit);
    return;
  }
  std::string frac;
  uint64_t secs = appendFrac(frac, u, 9);
  uint64_t mins = secs / 60;
  uint64_t hours = mins / 60;
  if (hours > 0) {
    fmt::format_to(std::back_inserter(out), "{}h", hours);
  }
  // Tests the total minutes, not the remainder, so that 50 hours still prints its zero minutes:
  // "50h0m0s".
  if (mins > 0) {
    fmt::format_to(std::back_inserter(out), "{}m", mins % 60);
  }
  fmt::format_to(std::back_inserter(out), "{}", secs % 60);
  out.append(frac);
  out.push_back('s');
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace corvane::base
