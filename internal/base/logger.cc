/*
 * Formats log records as single lines of key=value pairs and writes them to a set of sinks. Log
 * drops records below the level, builds the whole line in a local string, then passes it to each
 * sink while holding the handler's mutex, so lines logged through one handler do not mix. With
 * returns a copy that uses the same handler and carries extra attributes as already encoded text.
 * Keys, messages and text values are quoted when they hold characters that could be mistaken for
 * the line's structure. The Append functions add to the caller's string and do not clear it.
 */
#include "internal/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::base {

namespace {

// Characters that are not printable: controls, format characters, separators other than the
// ASCII space, private use and non-characters. Unassigned code points count as printable.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) {
    return false;
  }
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted by lo and free of overlaps, because the loop below stops at the first range
  // that starts after r.
  static constexpr Range kNotPrint[] = {
      {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNotPrint) {
    if (r < range.lo) {
      break;
    }
    if (r <= range.hi) {
      return false;
    }
  }
  return (r & 0xFFFE) != 0xFFFE;  // U+xFFFE and U+xFFFF are non-characters in every plane
}

// Covers spaces beyond ASCII; LogTextNeedsQuoting tests the ASCII space itself.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      // Each continue resumes the outer loop, not the switch, which works because i has already
      // moved past this byte.
      switch (c) {
        case '"':
          out.append("\\\"");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t n = 0;
    // The loop advances by n, so it depends on DecodeRune setting n to at least 1.
    char32_t r = DecodeRune(s.substr(i), n);
    // U+FFFD with length 1 marks a byte that is not valid UTF-8, so the raw byte is shown, as in
    // \xff. A real U+FFFD in the text takes three bytes and is copied as it is.
    if (r == 0xFFFD && n == 1) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(r >> shift) & 0xF]);
      }
    } else {
      // Code points above U+FFFF need eight digits: U+E0001 becomes \U000e0001.
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) {
        out.push_back(kHex[(r >> shift) & 0xF]);
      }
    }
    i += n;
  }
  out.push_back('"');
}

template <typename T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion fits and its
  // error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // A level that matches none of the cases is written as INFO.
  return "INFO";
}

bool LogTextNeedsQuoting(std::string_view s) {
  // Quoting the empty string makes it show as key="" instead of a bare key= with nothing after it.
  if (s.empty()) {
    return true;
  }
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash alone does not force quotes: C:\temp is written as it is, but once something
      // else forces quoting, appendQuoted doubles it.
      if (c != '\\' && (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F)) {
        return true;
      }
      i++;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), n);
    if ((r == 0xFFFD && n == 1) || isSpaceRune(r) || !isPrintRune(r)) {
      return true;
    }
    i += n;
  }
  return false;
}

void AppendLogText(std::string& out, std::string_view s) {
  if (LogTextNeedsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits, then laid out as %g with the exponent threshold 6.
  char buf[40];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // The longest such form is 24 characters, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus has to be skipped: e+03 is read from
  // 03, e-05 from -05.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  if (neg) {
    out.push_back('-');
  }
  // 999999 and 0.0001 stay in plain form, while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
  // No digits are cut: 1234567 gives 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      out.push_back('0');
    }
    appendInt(out, a);
    return;
  }
  int dp = exp + 1;  // digits before the point
  // For 0.00123, digits is 123 and dp is -2, so two zeros go between the point and the digits.
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
    return;
  }
  // Whole numbers: 1200 has digits 12 and dp 4, so two zeros are added and no point is written.
  // Zero has the single digit 0 and dp 1, and comes out as 0.
  if (static_cast<size_t>(dp) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
    return;
  }
  out.append(digits, 0, static_cast<size_t>(dp));
  out.push_back('.');
  out.append(digits, static_cast<size_t>(dp));
}

// Picks the format by the exact type held. The chain has no final else, so a type added to Value
// without a branch here would compile and write nothing after the equals sign.
void AppendLogValue(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendLogText(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendDuration(out, v);
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendRFC3339MillisLocal(out, v);
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendLogText(out, v.Message());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // The list is joined first and quoted as a whole, so two elements a and b give "[a b]"
          // in quotes because of the space, while a alone gives [a] without them.
          std::string joined = "[";
          for (size_t i = 0; i < v.size(); i++) {
            if (i > 0) {
              joined.push_back(' ');
            }
            joined.append(v[i]);
          }
          joined.push_back(']');
          AppendLogText(out, joined);
        }
      },
      value.get());
}

void AppendLogLine(std::string& out,
                   Time t,
                   Level level,
                   std::string_view msg,
                   std::string_view context,
                   std::span<const Attr> attrs) {
  out.append("time=");
  AppendRFC3339MillisLocal(out, t);
  out.append(" level=");
  out.append(LevelName(level));
  out.append(" msg=");
  AppendLogText(out, msg);
  // Copied without further encoding, so it must already be encoded and start with a space, which
  // is the form With builds.
  out.append(context);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendLogText(out, a.key);
    out.push_back('=');
    AppendLogValue(out, a.value);
  }
  out.push_back('\n');
}

void FdSink::Write(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line, so the loop goes on with the rest. A call interrupted
    // by a signal is retried; any other error drops what remains.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report a failing log stream
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Descriptor 2 is standard error.
Logger::Logger() : Logger({std::make_shared<FdSink>(2)}) {}

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks, Level min_level)
    : handler_(std::make_shared<Handler>()) {
  handler_->sinks = std::move(sinks);
  handler_->min_level = min_level;
}

// With no sinks, Log returns before formatting anything, even for errors.
Logger Logger::Discard() { return Logger({}, Level::kError); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // Attributes are encoded here once, so later records only copy the text, and it keeps the values
  // as they were at this call. Repeated calls add up in order, and the logger With is called on
  // stays unchanged.
  for (const Attr& a : attrs) {
    l.context_.push_back(' ');
    AppendLogText(l.context_, a.key);
    l.context_.push_back('=');
    AppendLogValue(l.context_, a.value);
  }
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Checked before any formatting, so a disabled record costs no string building.
  if (!Enabled(level) || handler_->sinks.empty()) {
    return;
  }
  std::string line;
  line.reserve(128 + context_.size());
  // The time is taken and the line built before the lock, which keeps the locked part short. Two
  // threads can therefore write their lines in a slightly different order from their timestamps.
  AppendLogLine(line, base::Now(), level, msg, context_, attrs);
  // Held across all the sinks, so each of them gets the lines in the same order; a slow sink
  // delays other threads that log through this handler.
  MutexLock lock(handler_->mu);
  for (const auto& sink : handler_->sinks) {
    sink->Write(line);
  }
}

}  // namespace corvane::base
