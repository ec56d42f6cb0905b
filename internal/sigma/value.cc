// Values and their modifiers: compiling "field|modifiers: values" entries into patterns, and
// matching patterns against an event's fields.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/sigma/internal.h"
#include "internal/sigma/yaml.h"

namespace corvane::sigma::internal {

// Turns rule entries into conditions, evaluates a detection's condition tree against an event, and
// derives cheap preconditions from that same tree. CompileEntry interns field names through
// FieldNames, so conditions carry integer ids; a value's text becomes tokens, passes through its
// modifiers in written order, and classify picks the plainest operation for the result.
// MatchDetection walks the nodes down to MatchCond and matchPattern. NeedlesOf and EventIDsOf read
// the compiled patterns without an event, so a change to what a pattern or node means must be
// carried into those analyses too.
uint64_t FieldNames::hash(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a over the folded bytes
  // Folding here must agree with the EqualFoldASCII test in Find: two spellings that compare equal
  // have to start probing at the same slot, or a name could be interned twice.
  for (char c : s) {
    h ^= static_cast<unsigned char>(base::LowerASCII(c));
    h *= 1099511628211ULL;
  }
  return h;
}

// Doubles the table, starting at 64 slots, and puts every id back from names_. The size stays a
// power of two, so that & (n - 1) can stand for the modulo. Ids are positions in names_ and do not
// change; only the slots move.
void FieldNames::grow() {
  size_t n = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(n, -1);
  for (size_t id = 0; id < names_.size(); id++) {
    size_t at = hash(names_[id]) & (n - 1);
    while (slots_[at] >= 0) {
      at = (at + 1) & (n - 1);
    }
    slots_[at] = static_cast<int>(id);
  }
}

int FieldNames::Intern(std::string_view name) {
  if (int id = Find(name); id >= 0) {
    return id;
  }
  names_.push_back(base::ToLowerASCII(name));
  // Keeps the table at most half full: with 64 slots, the 32nd name gives (32 + 1) * 2 = 66 and
  // makes it grow. grow() also places the name just pushed, so the insertion below must not run
  // after it.
  if ((names_.size() + 1) * 2 > slots_.size()) {
    grow();
  } else {
    size_t n = slots_.size();
    size_t at = hash(name) & (n - 1);
    while (slots_[at] >= 0) {
      at = (at + 1) & (n - 1);
    }
    slots_[at] = static_cast<int>(names_.size() - 1);
  }
  return static_cast<int>(names_.size() - 1);
}

int FieldNames::Find(std::string_view name) const {
  if (slots_.empty()) {
    return -1;
  }
  size_t n = slots_.size();
  // Linear probing with wrap-around. The loop has no bound of its own: it ends because Intern
  // leaves free slots, and a free slot proves that the name is absent.
  for (size_t at = hash(name) & (n - 1);; at = (at + 1) & (n - 1)) {
    int id = slots_[at];
    if (id < 0) {
      return -1;
    }
    if (base::EqualFoldASCII(names_[static_cast<size_t>(id)], name)) {
      return id;
    }
  }
}

namespace {

// The dashes windash treats as one: - / and the en dash, em dash and horizontal bar.
constexpr std::string_view kDashForms[] = {
    "-", "/", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"};

// Length in bytes of the dash that starts at `i`, or 0. The last three forms take three bytes in
// UTF-8, so callers must advance by the result and not by one.
size_t dashAt(std::string_view s, size_t i) {
  for (std::string_view d : kDashForms) {
    if (s.substr(i, d.size()) == d) {
      return d.size();
    }
  }
  return 0;
}

// A value's text as pieces: wildcards and the backslash escapes of \*, \? and \\.
std::vector<Tok> parseWildcards(std::string_view v) {
  std::vector<Tok> out;
  auto lit = [&](char c) {
    if (out.empty() || out.back().kind != TokKind::kLit) {
      out.push_back({TokKind::kLit, {}});
    }
    out.back().lit.push_back(c);
  };
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '*' || v[i + 1] == '?' || v[i + 1] == '\\')) {
      lit(v[i + 1]);
      i++;
    } else if (c == '*') {
      if (out.empty() || out.back().kind != TokKind::kStar) {
        out.push_back({TokKind::kStar, {}});
      }
    } else if (c == '?') {
      out.push_back({TokKind::kOne, {}});
    } else {
      lit(c);
    }
  }
  return out;
}

// Merges neighbouring literals and repeated stars.
std::vector<Tok> normalize(std::vector<Tok> toks) {
  std::vector<Tok> out;
  for (Tok& t : toks) {
    // Empty literals go first, as one could otherwise sit between two stars and keep them from
    // merging; classify decides by the number of tokens.
    if (t.kind == TokKind::kLit && t.lit.empty()) {
      continue;
    }
    if (!out.empty() && t.kind == TokKind::kLit && out.back().kind == TokKind::kLit) {
      out.back().lit += t.lit;
    } else if (!out.empty() && t.kind == TokKind::kStar && out.back().kind == TokKind::kStar) {
      continue;
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Chooses the simplest operation that means the same as the tokens, so that glob runs only for
// shapes the plain string tests can't express. `*.exe` is a star and a literal and becomes kSuffix
// with ".exe"; `a*b` stays a kGlob. No tokens at all means equality with the empty text.
Pattern classify(std::vector<Tok> toks, bool cased) {
  toks = normalize(std::move(toks));
  if (!cased) {
    // Uncased patterns are compared with the field's `low` text in matchPattern, so their literals
    // are lowered here. This has to come after the modifiers: base64 and UTF-16 must encode the
    // original spelling.
    for (Tok& t : toks) {
      if (t.kind == TokKind::kLit) {
        t.lit = base::ToLowerASCII(t.lit);
      }
    }
  }
  Pattern p;
  p.cased = cased;
  auto is = [&](size_t i, TokKind k) { return toks[i].kind == k; };
  const size_t n = toks.size();
  if (n == 0) {
    p.op = Op::kEqual;
  } else if (n == 1 && is(0, TokKind::kLit)) {
    p.op = Op::kEqual;
    p.lit = toks[0].lit;
  } else if (n == 1 && is(0, TokKind::kStar)) {
    p.op = Op::kAny;
  } else if (n == 2 && is(0, TokKind::kLit) && is(1, TokKind::kStar)) {
    p.op = Op::kPrefix;
    p.lit = toks[0].lit;
  } else if (n == 2 && is(0, TokKind::kStar) && is(1, TokKind::kLit)) {
    p.op = Op::kSuffix;
    p.lit = toks[1].lit;
  } else if (n == 3 && is(0, TokKind::kStar) && is(1, TokKind::kLit) && is(2, TokKind::kStar)) {
    p.op = Op::kContains;
    p.lit = toks[1].lit;
  } else {
    p.op = Op::kGlob;
    p.toks = std::move(toks);
  }
  return p;
}

std::string toUTF16(std::string_view s, bool big_endian) {
  std::string out;
  auto put = [&](uint16_t u) {
    char lo = static_cast<char>(u & 0xff);
    char hi = static_cast<char>(u >> 8);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = base::DecodeRune(s.substr(i), n);
    i += n;
    // Above the 16-bit range a character takes two units, a surrogate pair. U+1F600 leaves 0xF600
    // after the subtraction, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (r >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (r & 0x3ff)));
    } else {
      put(static_cast<uint16_t>(r));
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=", so the
  // length stays a multiple of four: "M" becomes "TQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) {
      v |= uint32_t(uint8_t(in[i + 1])) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The three forms a text takes inside a longer base64 text, by its offset modulo 3, without the
// characters that depend on its neighbours.
std::vector<std::string> base64Offsets(std::string_view v) {
  static constexpr size_t kStart[] = {0, 2, 3};
  static constexpr int kEnd[] = {0, -3, -2};
  std::vector<std::string> out;
  for (size_t i = 0; i < 3; i++) {
    // The spaces stand in for unknown bytes in front; kStart skips the characters they affect, and
    // kEnd drops the padding and the last character that would mix in following bytes. For "foo"
    // at i = 1, " foo" encodes to "IGZvbw=="; (3 + 1) % 3 = 1 cuts three from the end, and
    // starting at 2 leaves "Zvb".
    std::string b = base64(std::string(i, ' ') + std::string(v));
    int end = kEnd[(v.size() + i) % 3];
    size_t stop = end == 0 ? b.size() : b.size() - static_cast<size_t>(-end);
    out.push_back(stop > kStart[i] ? b.substr(kStart[i], stop - kStart[i]) : std::string());
  }
  return out;
}

// The whole text must be a number: "4688" and "0x1250" both give 4688, while "12 MB" fails.
// Infinity and NaN, which from_chars can parse, are refused, and so is a hex number beyond 64
// bits.
bool parseNumber(std::string_view s, double& out) {
  s = base::TrimSpace(s);
  if (s.empty()) {
    return false;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) {
      return false;
    }
    out = static_cast<double>(v);
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

bool twoDigits(std::string_view s, size_t at, int& v) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
    return false;
  }
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// A part of a date-time text such as "2019-03-02 08:51:00.008" or "2019-03-02T08:51:00Z".
bool timePart(std::string_view s, TimePart part, double& out) {
  s = base::TrimSpace(s);
  int y = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + std::min<size_t>(s.size(), 4), y);
  int mo = 0, d = 0, h = 0, mi = 0;
  // The order of these tests matters: the fixed positions of the dashes are read only once the
  // text is known to have ten characters.
  if (ec != std::errc() || p != s.data() + 4 || s.size() < 10 || s[4] != '-' || s[7] != '-' ||
      !twoDigits(s, 5, mo) || !twoDigits(s, 8, d)) {
    return false;
  }
  // The time is optional: a bare date still yields day, week, month and year, and only minute and
  // hour fail without it. Zones are not converted, so the hour is the one written in the text.
  bool has_time = s.size() >= 16 && (s[10] == 'T' || s[10] == ' ') && twoDigits(s, 11, h) &&
                  s[13] == ':' && twoDigits(s, 14, mi);
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days the calendar doesn't have, such as 2019-02-30.
  if (!ymd.ok()) {
    return false;
  }
  switch (part) {
    case TimePart::kMinute:
      if (!has_time) {
        return false;
      }
      out = mi;
      return true;
    case TimePart::kHour:
      if (!has_time) {
        return false;
      }
      out = h;
      return true;
    case TimePart::kDay:
      out = d;
      return true;
    case TimePart::kMonth:
      out = mo;
      return true;
    case TimePart::kYear:
      out = y;
      return true;
    case TimePart::kWeek: {
      sys_days sd{ymd};
      weekday wd{sd};
      // In ISO 8601 a week belongs to the year that holds its Thursday, so the date moves to the
      // Thursday of its own week first. Saturday 2019-03-02 has encoding 6 and moves by 3 - 5 = -2
      // to 28 February, 58 days after 1 January: 58 / 7 + 1 = week 9.
      sys_days thursday = sd + days{3 - static_cast<int>(wd.iso_encoding() - 1)};
      year_month_day ty{thursday};
      sys_days jan1{ty.year() / January / 1};
      out = static_cast<double>((thursday - jan1).count() / 7 + 1);
      return true;
    }
    case TimePart::kNone:
      return false;
  }
  return false;
}

bool compare(double a, Cmp cmp, double b) {
  switch (cmp) {
    case Cmp::kEq:
      return a == b;
    case Cmp::kLt:
      return a < b;
    case Cmp::kLte:
      return a <= b;
    case Cmp::kGt:
      return a > b;
    case Cmp::kGte:
      return a >= b;
  }
  return false;
}

// Also takes an address in brackets or with a zone index. An IPv4 address fills the first four
// bytes of `out` and leaves the rest zero, so callers need `v6` to know how many bytes count.
bool parseIP(std::string_view s, std::array<uint8_t, 16>& out, bool& v6) {
  std::string t(base::TrimSpace(s));
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') {
    t = t.substr(1, t.size() - 2);
  }
  if (auto pct = t.find('%'); pct != std::string::npos) {
    t.resize(pct);  // zone index
  }
  out.fill(0);
  if (inet_pton(AF_INET, t.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), out.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

bool inNet(const Pattern& p, std::string_view value) {
  std::array<uint8_t, 16> ip{};
  bool v6 = false;
  if (!parseIP(value, ip, v6)) {
    return false;
  }
  const uint8_t* bytes = ip.data();
  if (v6 && !p.v6) {
    // An IPv4 address written in its IPv6-mapped form.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped, 12) != 0) {
      return false;
    }
    bytes = ip.data() + 12;
  } else if (v6 != p.v6) {
    return false;
  }
  int bits = p.bits;
  // Compares whole bytes, then the leading bits of the last one: for /20 the masks are 0xff, 0xff
  // and 0xf0. Both sides are masked, so a network written with host bits set still works. With /0
  // the loop doesn't run and any address that got this far matches.
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (p.net[i] & mask)) {
      return false;
    }
  }
  return true;
}

// One token at `at`; its length in `len`.
bool tokAt(const Tok& t, std::string_view s, size_t at, size_t& len) {
  switch (t.kind) {
    case TokKind::kLit:
      if (s.substr(at, t.lit.size()) == t.lit) {
        len = t.lit.size();
        return true;
      }
      return false;
    // A ? takes one whole character, however many bytes it has in UTF-8, and fails at the end of
    // the text. The length is at least 1, so that a match moves forward.
    case TokKind::kOne: {
      if (at >= s.size()) {
        return false;
      }
      size_t n = 0;
      base::DecodeRune(s.substr(at), n);
      len = n == 0 ? 1 : n;
      return true;
    }
    case TokKind::kDash:
      len = dashAt(s, at);
      return len > 0;
    // glob takes stars out itself before it calls this.
    case TokKind::kStar:
      return false;
  }
  return false;
}

// Wildcard matching anchored at both ends; a star restarts one byte further on mismatch, which
// is exact because every other token matches at most one way at a position.
bool glob(const std::vector<Tok>& toks, std::string_view s) {
  size_t ti = 0, si = 0;
  // Only the last star is remembered, with the place where its text ends so far. Earlier stars
  // need no retry, since making one longer would only leave less text for the rest. For `a*bc` on
  // "abbc", "bc" fails at 1, star_si becomes 2, and "bc" then matches to the end.
  size_t star_ti = std::string::npos, star_si = 0;
  for (;;) {
    if (ti < toks.size() && toks[ti].kind == TokKind::kStar) {
      star_ti = ti++;
      star_si = si;
      continue;
    }
    if (ti == toks.size()) {
      // Tokens used up with text left over is not yet a failure: it falls through to the star.
      // `a*b` on "abab" first stops at the inner "b" and then goes on to the last one.
      if (si == s.size()) {
        return true;
      }
    } else if (size_t len = 0; tokAt(toks[ti], s, si, len)) {
      ti++;
      si += len;
      continue;
    }
    if (star_ti == std::string::npos || star_si >= s.size()) {
      return false;
    }
    ti = star_ti + 1;
    si = ++star_si;
  }
}

bool literalOp(Op op, std::string_view v, std::string_view lit) {
  switch (op) {
    case Op::kEqual:
      return v == lit;
    case Op::kPrefix:
      return v.starts_with(lit);
    case Op::kSuffix:
      return v.ends_with(lit);
    case Op::kContains:
      return v.find(lit) != std::string_view::npos;
    default:
      return false;
  }
}

bool matchPattern(const Pattern& p, const BoundField& f, const View& view) {
  // Must agree with classify: uncased literals are stored in lower case and go with f.low, cased
  // ones keep their spelling and go with f.raw. Regexes, networks and numbers below read f.raw
  // whatever this flag says.
  std::string_view v = p.cased ? f.raw : f.low;
  switch (p.op) {
    case Op::kEqual:
    case Op::kPrefix:
    case Op::kSuffix:
    case Op::kContains:
      return literalOp(p.op, v, p.lit);
    case Op::kAny:
      return true;
    case Op::kGlob:
      return glob(p.toks, v);
    case Op::kRegex:
      return RE2::PartialMatch(f.raw, *p.re);
    case Op::kCIDR:
      return inNet(p, f.raw);
    case Op::kNumber: {
      double n = 0;
      // A value that can't be read as a number or a date fails every comparison, kLt included.
      // Under neq, MatchCond turns that failure round.
      bool ok =
          p.time_part == TimePart::kNone ? parseNumber(f.raw, n) : timePart(f.raw, p.time_part, n);
      return ok && compare(n, p.cmp, p.num);
    }
    case Op::kFieldRef:
      // The other field's value plays the part of the literal: with endswith, this field must end
      // with what the referenced one holds.
      return view.AnyOf(p.ref, [&](const BoundField& other) {
        return literalOp(p.ref_op, v, p.cased ? other.raw : other.low);
      });
  }
  return false;
}

// Modifiers and what they are.
enum class Mod : uint8_t {
  kContains,
  kStartsWith,
  kEndsWith,
  kAll,
  kRe,
  kReI,
  kReM,
  kReS,
  kBase64,
  kBase64Offset,
  kUTF16LE,
  kUTF16BE,
  kUTF16,
  kWindash,
  kCIDR,
  kLt,
  kLte,
  kGt,
  kGte,
  kExists,
  kCased,
  kFieldRef,
  kExpand,
  kNeq,
  kMinute,
  kHour,
  kDay,
  kWeek,
  kMonth,
  kYear,
};

struct ModName {
  std::string_view name;
  Mod mod;
};
constexpr ModName kMods[] = {
    {"contains", Mod::kContains},
    {"startswith", Mod::kStartsWith},
    {"endswith", Mod::kEndsWith},
    {"all", Mod::kAll},
    {"re", Mod::kRe},
    {"i", Mod::kReI},
    {"m", Mod::kReM},
    {"s", Mod::kReS},
    {"base64", Mod::kBase64},
    {"base64offset", Mod::kBase64Offset},
    {"utf16le", Mod::kUTF16LE},
    {"wide", Mod::kUTF16LE},
    {"utf16be", Mod::kUTF16BE},
    {"utf16", Mod::kUTF16},
    {"windash", Mod::kWindash},
    {"cidr", Mod::kCIDR},
    {"lt", Mod::kLt},
    {"lte", Mod::kLte},
    {"gt", Mod::kGt},
    {"gte", Mod::kGte},
    {"exists", Mod::kExists},
    {"cased", Mod::kCased},
    {"fieldref", Mod::kFieldRef},
    {"expand", Mod::kExpand},
    {"neq", Mod::kNeq},
    {"minute", Mod::kMinute},
    {"hour", Mod::kHour},
    {"day", Mod::kDay},
    {"week", Mod::kWeek},
    {"month", Mod::kMonth},
    {"year", Mod::kYear},
};

// These modifiers rewrite a value's tokens and run through transform; CompileEntry reads the
// others as flags. One added to transform must be listed here too, or CompileEntry skips it.
bool isStringTransform(Mod m) {
  switch (m) {
    case Mod::kContains:
    case Mod::kStartsWith:
    case Mod::kEndsWith:
    case Mod::kBase64:
    case Mod::kBase64Offset:
    case Mod::kUTF16LE:
    case Mod::kUTF16BE:
    case Mod::kUTF16:
    case Mod::kWindash:
      return true;
    default:
      return false;
  }
}

base::Error refuse(std::string msg) { return base::Error(std::move(msg)); }

// Splits a value at its placeholders (%name%, unless the % is escaped) and expands them with the
// configured values; every combination is one form.
base::Result<std::vector<std::string>> expandPlaceholders(std::string_view v, const Options& opts) {
  std::vector<std::string> forms = {""};
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '%') {
      for (std::string& f : forms) {
        f.push_back('%');
      }
      i++;
      continue;
    }
    if (v[i] == '%') {
      size_t end = v.find('%', i + 1);
      // A % without a partner, or the empty name in %%, is ordinary text and is copied below.
      if (end != std::string_view::npos && end > i + 1) {
        std::string name(v.substr(i + 1, end - i - 1));
        auto it = opts.Placeholders.find(name);
        if (it == opts.Placeholders.end() || it->second.empty()) {
          return refuse("marcador de posició sense valors configurats: %" + name + "%");
        }
        std::vector<std::string> next;
        for (const std::string& f : forms) {
          for (const std::string& val : it->second) {
            next.push_back(f + val);
            // Checked while the product grows, so that a few placeholders can't build a huge list
            // first: one with 3 values and one with 4 already give 12 forms.
            if (next.size() > opts.Limits.MaxValuesPerSearch) {
              return refuse("el marcador de posició %" + name + "% dona massa valors");
            }
          }
        }
        forms = std::move(next);
        i = end;
        continue;
      }
    }
    for (std::string& f : forms) {
      f.push_back(v[i]);
    }
  }
  return forms;
}

base::Result<Pattern> compileRegex(const std::string& text, bool i, bool m, bool s) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!i);
  o.set_dot_nl(s);
  // RE2 reads its one_line option only in POSIX syntax, so multi-line mode is asked for inside the
  // expression.
  std::string src = m ? "(?m)" + text : text;
  auto re = std::make_shared<RE2>(src, o);
  if (!re->ok()) {
    // RE2 has already refused the text here. The searches only choose a clearer message, so a
    // false hit can't reject an expression that compiled.
    if (text.find("(?=") != std::string::npos || text.find("(?!") != std::string::npos ||
        text.find("(?<=") != std::string::npos || text.find("(?<!") != std::string::npos) {
      return refuse(
          "l'expressió regular fa servir una cerca envoltant (look-around), que RE2 no "
          "pot executar: " +
          text);
    }
    for (size_t k = 0; k + 1 < text.size(); k++) {
      if (text[k] == '\\' && text[k + 1] >= '1' && text[k + 1] <= '9') {
        return refuse(
            "l'expressió regular fa servir una referència enrere, que RE2 no pot "
            "executar: " +
            text);
      }
      // Steps over the escaped character, so that in \\1 the second backslash doesn't begin a new
      // escape and the 1 counts as a plain digit.
      if (text[k] == '\\') {
        k++;
      }
    }
    return refuse("expressió regular que RE2 no pot executar (" + re->error() + "): " + text);
  }
  Pattern p;
  p.op = Op::kRegex;
  p.cased = true;
  p.re = std::move(re);
  return p;
}

// One string modifier applied to one form of a value; base64offset gives three.
base::Result<std::vector<std::vector<Tok>>> transform(Mod m,
                                                      std::vector<Tok> toks,
                                                      const std::string& key_text) {
  switch (m) {
    case Mod::kContains:
    case Mod::kStartsWith:
    case Mod::kEndsWith:
      // Stars are added only where none stands yet: `*abc` with contains becomes `*abc*`. They are
      // ordinary tokens that later modifiers see, so base64offset|contains works while
      // contains|base64 is refused below.
      if (m != Mod::kEndsWith && (toks.empty() || toks.back().kind != TokKind::kStar)) {
        toks.push_back({TokKind::kStar, {}});
      }
      if (m != Mod::kStartsWith && (toks.empty() || toks.front().kind != TokKind::kStar)) {
        toks.insert(toks.begin(), {TokKind::kStar, {}});
      }
      break;
    // Replaces dashes anywhere in a literal, not just in front: "cmd /c" becomes "cmd ", a dash
    // token and "c", which also matches "cmd -c". classify has no plain operation for a dash
    // token, so such a pattern becomes a kGlob.
    case Mod::kWindash: {
      std::vector<Tok> out;
      for (Tok& tk : toks) {
        if (tk.kind != TokKind::kLit) {
          out.push_back(std::move(tk));
          continue;
        }
        std::string cur;
        for (size_t i = 0; i < tk.lit.size();) {
          if (size_t n = dashAt(tk.lit, i); n > 0) {
            if (!cur.empty()) {
              out.push_back({TokKind::kLit, std::move(cur)});
              cur.clear();
            }
            out.push_back({TokKind::kDash, {}});
            i += n;
          } else {
            cur.push_back(tk.lit[i++]);
          }
        }
        if (!cur.empty()) {
          out.push_back({TokKind::kLit, std::move(cur)});
        }
      }
      toks = std::move(out);
      break;
    }
    case Mod::kUTF16LE:
    case Mod::kUTF16BE:
    case Mod::kUTF16: {
      bool first = true;
      for (Tok& tk : toks) {
        // tokAt reads ? and dashes as UTF-8, which would not fit the bytes of UTF-16 text.
        if (tk.kind == TokKind::kOne || tk.kind == TokKind::kDash) {
          return refuse("utf16 no admet el comodí ? ni windash: " + key_text);
        }
        if (tk.kind == TokKind::kLit) {
          std::string enc = toUTF16(tk.lit, m == Mod::kUTF16BE);
          // utf16 is little-endian with a byte order mark, which belongs at the start of the text;
          // literals after a star don't get another.
          if (m == Mod::kUTF16 && first) {
            enc = std::string("\xFF\xFE", 2) + enc;
          }
          tk.lit = std::move(enc);
          first = false;
        }
      }
      break;
    }
    case Mod::kBase64:
    case Mod::kBase64Offset: {
      // Joins neighbouring literals first, so that only a real wildcard or a dash token leads to
      // the refusal. Base64 characters depend on neighbouring bytes and on their offset, so text
      // with an unknown gap can't be encoded.
      std::vector<Tok> norm = normalize(std::move(toks));
      if (norm.size() > 1 || (norm.size() == 1 && norm[0].kind != TokKind::kLit)) {
        return refuse("base64 d'un valor amb comodins: " + key_text);
      }
      std::string plain = norm.empty() ? std::string() : norm[0].lit;
      if (m == Mod::kBase64) {
        return std::vector<std::vector<Tok>>{{{TokKind::kLit, base64(plain)}}};
      }
      std::vector<std::vector<Tok>> out;
      for (std::string& off : base64Offsets(plain)) {
        out.push_back({{TokKind::kLit, std::move(off)}});
      }
      return out;
    }
    default:
      break;
  }
  return std::vector<std::vector<Tok>>{std::move(toks)};
}

}  // namespace

base::Result<FieldCond> CompileEntry(
    std::string_view key, const Y& value, FieldNames& names, const Options& opts, size_t& budget) {
  // Field name and modifiers.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t bar = key.find('|', start);
    parts.push_back(
        key.substr(start, bar == std::string_view::npos ? key.size() - start : bar - start));
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 1;
  }
  std::string_view field = base::TrimSpace(parts[0]);
  std::vector<Mod> mods;
  for (size_t i = 1; i < parts.size(); i++) {
    std::string name = base::ToLowerASCII(base::TrimSpace(parts[i]));
    auto it = std::find_if(
        std::begin(kMods), std::end(kMods), [&](const ModName& m) { return m.name == name; });
    if (it == std::end(kMods)) {
      return refuse("modificador desconegut: " + std::string(parts[i]));
    }
    mods.push_back(it->mod);
  }
  auto has = [&](Mod m) { return std::find(mods.begin(), mods.end(), m) != mods.end(); };

  FieldCond c;
  // -1 marks a keyword entry, written without a field name; MatchCond then tries all fields of the
  // event.
  c.field = field.empty() ? -1 : names.Intern(field);
  c.all = has(Mod::kAll);
  c.negate = has(Mod::kNeq);
  const bool cased = has(Mod::kCased);
  const bool re = has(Mod::kRe);
  const bool cidr = has(Mod::kCIDR);
  const bool fieldref = has(Mod::kFieldRef);
  const bool expand = has(Mod::kExpand);
  Cmp cmp = Cmp::kEq;
  // Counted as well as recorded: the loop keeps the last hit, so lt together with gt would
  // otherwise pass as gt.
  int ncmp = 0;
  for (auto [m, k] : {std::pair{Mod::kLt, Cmp::kLt},
                      std::pair{Mod::kLte, Cmp::kLte},
                      std::pair{Mod::kGt, Cmp::kGt},
                      std::pair{Mod::kGte, Cmp::kGte}}) {
    if (has(m)) {
      cmp = k;
      ncmp++;
    }
  }
  TimePart tp = TimePart::kNone;
  int ntime = 0;
  for (auto [m, k] : {std::pair{Mod::kMinute, TimePart::kMinute},
                      std::pair{Mod::kHour, TimePart::kHour},
                      std::pair{Mod::kDay, TimePart::kDay},
                      std::pair{Mod::kWeek, TimePart::kWeek},
                      std::pair{Mod::kMonth, TimePart::kMonth},
                      std::pair{Mod::kYear, TimePart::kYear}}) {
    if (has(m)) {
      tp = k;
      ntime++;
    }
  }
  int nplace = int(has(Mod::kContains)) + int(has(Mod::kStartsWith)) + int(has(Mod::kEndsWith));
  // Placement modifiers are kept out of this flag because fieldref accepts them, as its kind of
  // comparison, but accepts no encoding.
  bool transforms = std::any_of(mods.begin(), mods.end(), [](Mod m) {
    return isStringTransform(m) && m != Mod::kContains && m != Mod::kStartsWith &&
           m != Mod::kEndsWith;
  });
  const std::string key_text(key);
  auto combo = [&]() { return refuse("combinació de modificadors no admesa: " + key_text); };
  if (ncmp > 1 || ntime > 1 || nplace > 1) {
    return combo();
  }
  if ((has(Mod::kReI) || has(Mod::kReM) || has(Mod::kReS)) && !re) {
    return refuse("els modificadors i, m i s només valen darrere de re: " + key_text);
  }
  if (re && (transforms || nplace > 0 || cidr || fieldref || ncmp > 0 || ntime > 0 || expand)) {
    return combo();
  }
  if (cidr && (transforms || nplace > 0 || fieldref || ncmp > 0 || ntime > 0 || expand)) {
    return combo();
  }
  // A comparison and a time part may go together: hour|gte with 18 tests the hour against 18, and
  // hour alone tests equality, as cmp stays kEq.
  if ((ncmp > 0 || ntime > 0) && (transforms || nplace > 0 || fieldref || expand)) {
    return combo();
  }
  if (fieldref && (transforms || expand)) {
    return combo();
  }
  if (c.field < 0 && (fieldref || has(Mod::kExists))) {
    return combo();
  }

  if (has(Mod::kExists)) {
    if (mods.size() != 1 || !value.IsScalar()) {
      return refuse("exists vol sol i un valor true o false: " + key_text);
    }
    std::string v = base::ToLowerASCII(value.text);
    if (v != "true" && v != "false" && v != "yes" && v != "no") {
      return refuse("exists vol un valor true o false: " + key_text);
    }
    c.kind = FieldCond::Kind::kExists;
    c.exists = v == "true" || v == "yes";
    return c;
  }
  if (value.IsNull()) {
    if (!mods.empty() || c.field < 0) {
      return refuse("un valor null no admet modificadors: " + key_text);
    }
    c.kind = FieldCond::Kind::kNull;
    return c;
  }

  std::vector<const Y*> values;
  if (value.IsSeq()) {
    for (const Y& item : value.items) {
      values.push_back(&item);
    }
  } else {
    values.push_back(&value);
  }
  if (values.empty()) {
    return refuse("llista de valors buida: " + key_text);
  }

  for (const Y* item : values) {
    if (item->IsNull()) {
      return refuse("null no pot formar part d'una llista de valors: " + key_text);
    }
    if (!item->IsScalar()) {
      return refuse("valor que no és un text ni un nombre: " + key_text);
    }
    // The caller owns the budget and it is lowered through the reference, so several entries can
    // draw on the same one. Each value costs one here, and its extra forms are charged at the end
    // of the round.
    if (budget == 0) {
      return refuse("massa valors en una selecció (el màxim és " +
                    std::to_string(opts.Limits.MaxValuesPerSearch) + ")");
    }
    budget--;
    const std::string& text = item->text;
    std::vector<Pattern> group;
    if (re) {
      auto p = compileRegex(text, has(Mod::kReI), has(Mod::kReM), has(Mod::kReS));
      if (!p.ok()) {
        return p.error();
      }
      group.push_back(std::move(*p));
    } else if (cidr) {
      Pattern p;
      p.op = Op::kCIDR;
      auto slash = text.find('/');
      std::string addr = text.substr(0, slash);
      int bits = -1;
      if (!parseIP(addr, p.net, p.v6)) {
        return refuse("xarxa CIDR no vàlida: " + text);
      }
      int max = p.v6 ? 128 : 32;
      // An address without a prefix length is a network of one host, /32 or /128.
      if (slash == std::string::npos) {
        bits = max;
      } else {
        std::string_view b = std::string_view(text).substr(slash + 1);
        auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
        if (ec != std::errc() || ptr != b.data() + b.size() || bits < 0 || bits > max) {
          return refuse("xarxa CIDR no vàlida: " + text);
        }
      }
      p.bits = bits;
      group.push_back(p);
    } else if (ncmp > 0 || ntime > 0) {
      Pattern p;
      p.op = Op::kNumber;
      p.cmp = cmp;
      p.time_part = tp;
      if (!parseNumber(text, p.num)) {
        return refuse("valor no numèric amb un modificador numèric: " + key_text + ": " + text);
      }
      group.push_back(p);
    } else if (fieldref) {
      Pattern p;
      p.op = Op::kFieldRef;
      p.cased = cased;
      p.ref = names.Intern(text);
      // Placement becomes the comparison between the two fields. There is no literal to put stars
      // around, so transform isn't used for it.
      p.ref_op = has(Mod::kContains)     ? Op::kContains
                 : has(Mod::kStartsWith) ? Op::kPrefix
                 : has(Mod::kEndsWith)   ? Op::kSuffix
                                         : Op::kEqual;
      group.push_back(p);
    } else {
      // Placeholders are filled in before wildcards are parsed, so a star in a configured value
      // acts like one written in the rule.
      std::vector<std::string> texts = {text};
      if (expand) {
        auto ex = expandPlaceholders(text, opts);
        if (!ex.ok()) {
          return ex.error();
        }
        texts = std::move(*ex);
      }
      // Keywords match anywhere in a value.
      const bool keyword = c.field < 0 && nplace == 0;
      for (const std::string& t : texts) {
        std::vector<std::vector<Tok>> forms = {parseWildcards(t)};
        // Modifiers run as written, each on the results of the one before:
        // utf16le|base64offset|contains widens the text, makes three forms of it, then puts stars
        // around each.
        for (Mod m : mods) {
          if (!isStringTransform(m)) {
            continue;
          }
          std::vector<std::vector<Tok>> next;
          for (std::vector<Tok>& toks : forms) {
            auto t = transform(m, std::move(toks), key_text);
            if (!t.ok()) {
              return t.error();
            }
            for (std::vector<Tok>& f : *t) {
              next.push_back(std::move(f));
            }
          }
          forms = std::move(next);
        }
        for (std::vector<Tok>& toks : forms) {
          if (keyword) {
            if (toks.empty() || toks.front().kind != TokKind::kStar) {
              toks.insert(toks.begin(), {TokKind::kStar, {}});
            }
            // back() is valid even for an empty value, since the step above has just put a star
            // in.
            if (toks.back().kind != TokKind::kStar) {
              toks.push_back({TokKind::kStar, {}});
            }
          }
          group.push_back(classify(std::move(toks), cased));
        }
      }
    }
    // The first form is already paid for, so a value with base64offset costs 1 + 2 = 3.
    if (group.size() > 1) {
      if (budget < group.size() - 1) {
        return refuse("massa valors en una selecció (el màxim és " +
                      std::to_string(opts.Limits.MaxValuesPerSearch) + ")");
      }
      budget -= group.size() - 1;
    }
    c.groups.push_back(std::move(group));
  }
  return c;
}

bool MatchCond(const FieldCond& c, const View& v) {
  switch (c.kind) {
    case FieldCond::Kind::kExists:
      return v.Has(c.field) == c.exists;
    case FieldCond::Kind::kNull:
      // Holds when the field is missing as well as when it has only empty values.
      return !v.AnyOf(c.field, [](const BoundField& f) { return !f.raw.empty(); });
    case FieldCond::Kind::kValues:
      break;
  }
  // Groups are tested independently of each other, so under `all` two keywords may be found in two
  // different fields.
  auto groupMatches = [&](const std::vector<Pattern>& group) {
    for (const Pattern& p : group) {
      if (c.field < 0) {
        for (const BoundField& f : v.fields) {
          if (matchPattern(p, f, v)) {
            return true;
          }
        }
      } else if (v.AnyOf(c.field, [&](const BoundField& f) { return matchPattern(p, f, v); })) {
        return true;
      }
    }
    return false;
  };
  bool r;
  if (c.all) {
    r = std::all_of(c.groups.begin(), c.groups.end(), groupMatches);
  } else {
    r = std::any_of(c.groups.begin(), c.groups.end(), groupMatches);
  }
  // neq turns the whole result round: without `all`, no value may match; with it, one value that
  // fails is enough. An entry for which nothing matches therefore holds.
  return c.negate ? !r : r;
}

bool EvalNode(const Node& n, const Detection& d, const View& v) {
  switch (n.kind) {
    case Node::Kind::kTrue:
      return true;
    case Node::Kind::kRef: {
      const Search& s = d.searches[static_cast<size_t>(n.ref)];
      // Alternatives are joined by OR, the entries inside one by AND. searchNeedles and searchIDs
      // rely on the same layout and must change with it.
      for (const auto& alt : s.alts) {
        if (std::all_of(
                alt.begin(), alt.end(), [&](const FieldCond& c) { return MatchCond(c, v); })) {
          return true;
        }
      }
      return false;
    }
    case Node::Kind::kNot:
      // Reads the first child only, so a kNot node must have one.
      return !EvalNode(n.kids[0], d, v);
    case Node::Kind::kAnd:
      for (const Node& k : n.kids) {
        if (!EvalNode(k, d, v)) {
          return false;
        }
      }
      return true;
    case Node::Kind::kOr:
      for (const Node& k : n.kids) {
        if (EvalNode(k, d, v)) {
          return true;
        }
      }
      return false;
  }
  return false;
}

bool MatchDetection(const Detection& d, const View& v) { return EvalNode(d.root, d, v); }

namespace {

// Needles shorter than this would let nearly every event through.
constexpr size_t kMinNeedle = 3;
constexpr size_t kMaxNeedle = 32;

using NeedleSet = std::optional<std::vector<Needle>>;

// An all-digit text counts as 1, below any other needle from patternNeedle, which has at least
// kMinNeedle bytes; "powershell" counts 10.
size_t strength(const std::string& s) {
  bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? 1 : std::min(s.size(), kMaxNeedle);
}

// Higher is better: the weakest needle decides, fewer needles break ties.
std::pair<size_t, size_t> score(const std::vector<Needle>& set) {
  size_t weakest = kMaxNeedle + 1;
  for (const Needle& n : set) {
    weakest = std::min(weakest, strength(n.text));
  }
  // Taking the size from the largest size_t makes a smaller set score higher. {"cmd",
  // "powershell"} scores 3 for its weakest needle and loses to {"rundll32"} with 8.
  return {weakest, static_cast<size_t>(-1) - set.size()};
}

// Fits only conditions that must both hold: each set is then necessary by itself, so either will
// do, and a missing one gives way to the other. On equal scores the first stays.
NeedleSet better(NeedleSet a, NeedleSet b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return score(*a) >= score(*b) ? a : b;
}

// Gives a piece of text that a matching value must contain, or nothing if the operation offers
// none here, as with regexes, networks and numbers. A glob gives its longest literal:
// `*update*.exe` yields "update".
std::optional<std::string> patternNeedle(const Pattern& p) {
  std::string lit;
  switch (p.op) {
    case Op::kEqual:
    case Op::kPrefix:
    case Op::kSuffix:
    case Op::kContains:
      lit = p.lit;
      break;
    case Op::kGlob:
      for (const Tok& t : p.toks) {
        if (t.kind == TokKind::kLit && t.lit.size() > lit.size()) {
          lit = t.lit;
        }
      }
      break;
    default:
      return std::nullopt;
  }
  if (lit.size() < kMinNeedle) {
    return std::nullopt;
  }
  if (lit.size() > kMaxNeedle) {
    // Any part of a required text is itself required, so cutting loses no match. The end is kept:
    // of 40 bytes, the first 8 go.
    lit = lit.substr(lit.size() - kMaxNeedle);
  }
  // Needles are in lower case throughout; classify has already lowered the uncased literals. For a
  // cased pattern this lets through more than the pattern accepts, and matching still decides.
  return p.cased ? base::ToLowerASCII(lit) : lit;
}

// Returns a set of which at least one needle is present whenever the entry matches, or nullopt if
// there is none. exists, null and neq entries can hold without any given text, so they have no
// set.
NeedleSet condNeedles(const FieldCond& c) {
  if (c.kind != FieldCond::Kind::kValues || c.negate) {
    return std::nullopt;
  }
  std::vector<NeedleSet> groups;
  for (const auto& group : c.groups) {
    std::vector<Needle> set;
    for (const Pattern& p : group) {
      auto n = patternNeedle(p);
      // A form without a needle could match with none of the others present, so it voids the set
      // of its whole group.
      if (!n) {
        set.clear();
        break;
      }
      set.push_back({std::move(*n), c.field});
    }
    groups.push_back(set.empty() ? NeedleSet() : NeedleSet(std::move(set)));
  }
  // With `all` every group has to match, so the best single set is enough: of "-enc" and
  // "powershell" the second wins, 10 against 4. Otherwise any group may be the one that matches,
  // so the sets are joined, and one group without a set leaves none.
  if (c.all) {
    NeedleSet best;
    for (NeedleSet& g : groups) {
      best = better(best, std::move(g));
    }
    return best;
  }
  std::vector<Needle> all;
  for (NeedleSet& g : groups) {
    if (!g) {
      return std::nullopt;
    }
    all.insert(all.end(), g->begin(), g->end());
  }
  return all;
}

NeedleSet searchNeedles(const Search& s) {
  std::vector<Needle> all;
  for (const auto& alt : s.alts) {
    NeedleSet best;
    for (const FieldCond& c : alt) {
      // Each entry is required by its alternative, so the best one can speak for it. The search
      // may match through any alternative, which is why their sets are joined below.
      best = better(best, condNeedles(c));
    }
    if (!best) {
      return std::nullopt;
    }
    all.insert(all.end(), best->begin(), best->end());
  }
  if (all.empty()) {
    return std::nullopt;
  }
  return all;
}

// Carries the sets up the tree. Under kAnd a child without a set does no harm, as another can
// bound the node; under kOr it ends the attempt. kNot gives nothing, since it can hold just
// because the text is absent.
NeedleSet nodeNeedles(const Node& n, const Detection& d) {
  switch (n.kind) {
    case Node::Kind::kRef:
      return searchNeedles(d.searches[static_cast<size_t>(n.ref)]);
    case Node::Kind::kAnd: {
      NeedleSet best;
      for (const Node& k : n.kids) {
        best = better(best, nodeNeedles(k, d));
      }
      return best;
    }
    case Node::Kind::kOr: {
      std::vector<Needle> all;
      for (const Node& k : n.kids) {
        NeedleSet s = nodeNeedles(k, d);
        if (!s) {
          return std::nullopt;
        }
        all.insert(all.end(), s->begin(), s->end());
      }
      return all;
    }
    default:
      return std::nullopt;
  }
}

// Like unite, needs both lists in ascending order. searchIDs sorts them once, and the results stay
// sorted.
std::vector<int> intersect(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<int> unite(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Collects the event IDs under which a search can match, or nullopt if they can't be bounded. An
// empty set is not the same as nullopt: it says that no ID fits, as when one alternative asks for
// both 1 and 3.
EventIDs searchIDs(const Search& s, int eid) {
  std::vector<int> all;
  for (const auto& alt : s.alts) {
    EventIDs found;
    for (const FieldCond& c : alt) {
      // Leaving an entry out only makes the result wider, so whatever isn't a plain list of
      // alternative IDs is skipped. `all` with several values is no such list.
      if (c.field != eid || c.kind != FieldCond::Kind::kValues || c.negate ||
          (c.all && c.groups.size() > 1)) {
        continue;
      }
      std::vector<int> ids;
      bool plain = true;
      for (const auto& g : c.groups) {
        for (const Pattern& p : g) {
          int id = 0;
          auto [ptr, ec] = std::from_chars(p.lit.data(), p.lit.data() + p.lit.size(), id);
          // Only equality with a complete integer names an ID. 46* compiles to a prefix whose
          // literal also parses as a number, so the operation is checked as well.
          if (p.op != Op::kEqual || ec != std::errc() || ptr != p.lit.data() + p.lit.size()) {
            plain = false;
          }
          ids.push_back(id);
        }
      }
      if (plain) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        found = found ? intersect(*found, ids) : ids;
      }
    }
    if (!found) {
      return std::nullopt;
    }
    all = unite(all, *found);
  }
  if (s.alts.empty()) {
    return std::nullopt;
  }
  return all;
}

// Follows nodeNeedles, but kAnd can narrow further: {1, 3} and {3, 11} leave {3}, and children
// without a set are passed over. kOr needs a set from every child.
EventIDs nodeIDs(const Node& n, const Detection& d, int eid) {
  switch (n.kind) {
    case Node::Kind::kRef:
      return searchIDs(d.searches[static_cast<size_t>(n.ref)], eid);
    case Node::Kind::kAnd: {
      EventIDs r;
      for (const Node& k : n.kids) {
        EventIDs s = nodeIDs(k, d, eid);
        if (s) {
          r = r ? intersect(*r, *s) : *s;
        }
      }
      return r;
    }
    case Node::Kind::kOr: {
      std::vector<int> all;
      for (const Node& k : n.kids) {
        EventIDs s = nodeIDs(k, d, eid);
        if (!s) {
          return std::nullopt;
        }
        all = unite(all, *s);
      }
      return all;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// A missing set becomes an empty list, so an empty result means that no needle is guaranteed and
// the detection can't be ruled out by one.
std::vector<Needle> NeedlesOf(const Detection& d) {
  NeedleSet s = nodeNeedles(d.root, d);
  return s ? std::move(*s) : std::vector<Needle>();
}

EventIDs EventIDsOf(const Detection& d, int eventid_field) {
  // Without this test, -1 would equal the field of keyword entries in searchIDs, and numeric
  // keywords could be taken for event IDs.
  if (eventid_field < 0) {
    return std::nullopt;
  }
  return nodeIDs(d.root, d, eventid_field);
}

}  // namespace corvane::sigma::internal
