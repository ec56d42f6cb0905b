#include "internal/collector/eventxml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/strings.h"

namespace corvane::collector::internal {

namespace {

// base::TrimSpace, answered at once for the usual text that starts and ends with a visible
// ASCII character.
std::string_view trim(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) {
    return s;
  }
  return base::TrimSpace(s);
}

// Byte classes, looked up once per byte.
enum : uint8_t {
  kSpace = 1,        // the XML library's white space: space, tab, CR, LF
  kNameStart = 2,    // a name this reader takes starts with an ASCII letter or '_'
  kNameChar = 4,     // and goes on with those, digits, '-' and '.'
  kNameForeign = 8,  // ':' and bytes beyond ASCII: the library's names, left to it
  kTextDecode = 16,  // rewritten in character data: '&' and CR
  kAttrDecode = 32,  // rewritten in an attribute's value: '&', CR, LF and tab
};
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {' ', '\t', '\r', '\n'}) {
    t[static_cast<unsigned char>(c)] |= kSpace;
  }
  for (int c = 0; c < 256; c++) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (letter) {
      t[c] |= kNameStart | kNameChar;
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      t[c] |= kNameChar;
    }
    if (c == ':' || c >= 0x80) {
      t[c] |= kNameForeign;
    }
  }
  for (char c : {'&', '\r'}) {
    t[static_cast<unsigned char>(c)] |= kTextDecode | kAttrDecode;
  }
  for (char c : {'\n', '\t'}) {
    t[static_cast<unsigned char>(c)] |= kAttrDecode;
  }
  return t;
}();

bool is(char c, uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }
bool isSpace(char c) { return is(c, kSpace); }
bool isNameStart(char c) { return is(c, kNameStart); }

// The first `c` in [p, end), or null; `decode` tells whether a byte the library rewrites (of
// class `cls`: kTextDecode or kAttrDecode) comes before it, so one pass finds both the end of a
// value and whether it needs decoding. Inline and sixteen bytes at a time where the processor
// has SSE2: the spans between markup are short, where a call to memchr costs more than the search.
// Inlined into the reader's loops (GCC leaves them out of line otherwise).
#define CORVANE_INLINE inline __attribute__((always_inline))

CORVANE_INLINE const char* findEnd(
    const char* p, const char* end, char c, uint8_t cls, bool& decode) {
  decode = false;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i cr = _mm_set1_epi8('\r');
  // LF and tab count only in attributes: otherwise both compare with '&' again.
  const __m128i lf = _mm_set1_epi8(cls == kAttrDecode ? '\n' : '&');
  const __m128i tab = _mm_set1_epi8(cls == kAttrDecode ? '\t' : '&');
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
    auto special = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, tab)))));
    if (found != 0) {
      decode = decode || (special & ((found & (0U - found)) - 1)) != 0;  // before it
      return p + std::countr_zero(found);
    }
    decode = decode || special != 0;
  }
#endif
  for (; p != end; p++) {
    if (*p == c) {
      return p;
    }
    decode = decode || is(*p, cls);
  }
  return nullptr;
}

// Whether `s` is the literal `lit` (its length known when compiled, so no call is made).
template <size_t N>
bool eq(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

#if defined(__SSE2__)
// The bytes of `v` within [lo, hi] (both below 0x80).
__m128i inRange(__m128i v, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
#endif

// The end of the run of name characters (kNameChar) that starts at `p`; null when the character
// after it is one the library would take into the name (kNameForeign), so the name is left to it.
CORVANE_INLINE const char* nameEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i letter = inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    __m128i name = _mm_or_si128(_mm_or_si128(letter, inRange(v, '0', '9')),
                                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('.')))));
    if (auto other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFFU; other != 0) {
      // ':' and, as negative bytes, everything beyond ASCII.
      auto foreign = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmplt_epi8(v, _mm_setzero_si128()))));
      if ((foreign & other & (0U - other)) != 0) {
        return nullptr;
      }
      return p + std::countr_zero(other);
    }
  }
#endif
  while (p != end && is(*p, kNameChar)) {
    p++;
  }
  return p != end && is(*p, kNameForeign) ? nullptr : p;
}

constexpr size_t kMaxDepth = 32;

// Decodes the entity at the start of `s` (which starts with '&') into `out` and returns its
// length; 0 for anything but a named entity of XML or a character reference to a character
// other than NUL or a surrogate (the library leaves those undecoded, or decodes them into bytes
// that are not UTF-8).
size_t decodeEntity(std::string_view s, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (auto [name, c] : kNamed) {
    if (s.starts_with(name)) {
      out.push_back(c);
      return name.size();
    }
  }
  if (!s.starts_with("&#")) {
    return 0;
  }
  // The library reads hexadecimal only after a lower-case "x".
  const bool hex = s.size() > 2 && s[2] == 'x';
  size_t i = hex ? 3 : 2;
  const size_t first = i;
  uint32_t c = 0;
  for (; i < s.size() && i - first < 7; i++) {
    char d = s[i];
    if (d >= '0' && d <= '9') {
      c = c * (hex ? 16 : 10) + static_cast<uint32_t>(d - '0');
    } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
      c = c * 16 + static_cast<uint32_t>((d | ' ') - 'a' + 10);
    } else {
      break;
    }
  }
  if (i == first || i >= s.size() || s[i] != ';' || c == 0 || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  base::AppendUTF8(out, c);
  return i + 1;
}

// Reads one event the way the tree walk would, or gives up. Each step takes the position it
// starts at and returns the one after what it read, or null to give up; keeping the position in
// a local variable rather than a member lets it stay in a register.
class Reader {
 public:
  Reader(const char* end, EventParts& parts, TextArena& arena)
      : end_(end), parts_(parts), arena_(arena) {}  // NOLINT: leaves the stack unset

  bool Read(const char* p) {
    p = skipMarkup(p);
    if (p == nullptr || p == end_ || *p != '<') {
      return false;
    }
    p = startTag(p);
    while (p != nullptr && depth_ > 0) {
      bool decode = false;
      const char* lt = findEnd(p, end_, '<', kTextDecode, decode);
      if (lt == nullptr) {
        return false;  // an element left open
      }
      if (lt != p && !text(std::string_view(p, static_cast<size_t>(lt - p)), decode)) {
        return false;
      }
      if (end_ - lt < 2) {
        return false;
      }
      switch (lt[1]) {
        case '/':
          p = endTag(lt);
          break;
        case '?':
          p = skipPI(lt);
          break;
        case '!':
          p = skipComment(lt);
          break;
        default:
          if (const char* after = dataElement(lt)) {
            p = after;
          } else {
            p = startTag(lt);
          }
      }
    }
    if (p == nullptr) {
      return false;
    }
    // After the root: white space, comments and processing instructions only.
    p = skipMarkup(p);
    return p == end_;
  }

 private:
  // What an element is read for; the role follows from its name and its parent's role.
  enum class Role : uint8_t {
    kOther,
    kEvent,
    kSystem,
    kEventData,
    kProvider,
    kEventID,
    kRecordID,
    kLevel,
    kTimeCreated,
    kComputer,
    kSecurity,
    kExecution,
    kData,
  };
  // An open element; the stack is left unset until used.
  struct Open {
    const char* name;
    uint32_t size;
    Role role;
  };

  CORVANE_INLINE static Role roleOf(std::string_view name, size_t depth, Role parent) {
    if (depth == 0) {
      return eq(name, "Event") ? Role::kEvent : Role::kOther;
    }
    switch (parent) {
      case Role::kEvent:
        if (eq(name, "System")) {
          return Role::kSystem;
        }
        if (eq(name, "EventData")) {
          return Role::kEventData;
        }
        return Role::kOther;
      case Role::kSystem:
        switch (name.size()) {
          case 5:
            return eq(name, "Level") ? Role::kLevel : Role::kOther;
          case 7:
            return eq(name, "EventID") ? Role::kEventID : Role::kOther;
          case 8:
            if (eq(name, "Provider")) {
              return Role::kProvider;
            }
            if (eq(name, "Computer")) {
              return Role::kComputer;
            }
            return eq(name, "Security") ? Role::kSecurity : Role::kOther;
          case 9:
            return eq(name, "Execution") ? Role::kExecution : Role::kOther;
          case 11:
            return eq(name, "TimeCreated") ? Role::kTimeCreated : Role::kOther;
          case 13:
            return eq(name, "EventRecordID") ? Role::kRecordID : Role::kOther;
          default:
            return Role::kOther;
        }
      case Role::kEventData:
        return eq(name, "Data") ? Role::kData : Role::kOther;
      default:
        return Role::kOther;
    }
  }

  // Whether an attribute is the one a role reads.
  CORVANE_INLINE static bool wanted(Role r, std::string_view attr) {
    switch (r) {
      case Role::kProvider:
      case Role::kData:
        return eq(attr, "Name");
      case Role::kTimeCreated:
        return eq(attr, "SystemTime");
      case Role::kSecurity:
        return eq(attr, "UserID");
      case Role::kExecution:
        return eq(attr, "ProcessID");
      default:
        return false;
    }
  }

  CORVANE_INLINE static bool readsText(Role r) {
    return r == Role::kEventID || r == Role::kRecordID || r == Role::kLevel ||
           r == Role::kComputer || r == Role::kData;
  }

  CORVANE_INLINE const char* skipSpace(const char* p) const {
    while (p != end_ && isSpace(*p)) {
      p++;
    }
    return p;
  }

  // White space, comments and processing instructions outside the root element.
  CORVANE_INLINE const char* skipMarkup(const char* p) const {
    for (;;) {
      p = skipSpace(p);
      if (end_ - p < 2 || p[0] != '<') {
        return p;
      }
      if (p[1] == '?') {
        p = skipPI(p);
      } else if (p[1] == '!') {
        p = skipComment(p);
      } else {
        return p;
      }
      if (p == nullptr) {
        return nullptr;
      }
    }
  }

  // "<?target ...?>", declarations included: the library skips them wherever they are.
  const char* skipPI(const char* p) const {
    if (end_ - p < 3 || !isNameStart(p[2])) {
      return nullptr;
    }
    std::string_view rest(p + 2, static_cast<size_t>(end_ - (p + 2)));
    size_t close = rest.find("?>");
    return close == rest.npos ? nullptr : rest.data() + close + 2;
  }

  // "<!-- ... -->"; any other "<!" (CDATA, a document type) is left to the library.
  const char* skipComment(const char* p) const {
    std::string_view rest(p, static_cast<size_t>(end_ - p));
    if (!rest.starts_with("<!--")) {
      return nullptr;
    }
    size_t close = rest.find("-->", 4);
    return close == rest.npos ? nullptr : p + close + 3;
  }

  // The end of a name of this reader's kind that starts at `p`, ended by a character that is not
  // part of a name for the library either; null when there is none.
  CORVANE_INLINE const char* name(const char* p) const {
    if (p == end_ || !isNameStart(*p)) {
      return nullptr;
    }
    return nameEnd(p + 1, end_);
  }

  // Decodes an attribute's value as the library does: tab, line feed and carriage return become
  // a space (a CR LF pair one space), entities their characters. A null view when an entity is
  // not one this reader decodes. (Returned by value: in registers, where an output argument
  // made the caller wait for memory.)
  std::string_view attributeValue(std::string_view raw, bool decode) {
    if (!decode) {
      return raw;
    }
    std::string& s = arena_.emplace_front();
    s.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c == '&') {
        size_t n = decodeEntity(raw.substr(i), s);
        if (n == 0) {
          return {};
        }
        i += n;
        continue;
      }
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        i++;
      }
      s.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
      i++;
    }
    return s;
  }

  // Character data: line ends become a line feed, entities their characters. A null view as
  // attributeValue gives.
  std::string_view textValue(std::string_view raw, bool decode) {
    if (!decode) {
      return raw;
    }
    std::string& s = arena_.emplace_front();
    s.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c == '&') {
        size_t n = decodeEntity(raw.substr(i), s);
        if (n == 0) {
          return {};
        }
        i += n;
        continue;
      }
      if (c == '\r') {
        s.push_back('\n');
        i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
        continue;
      }
      s.push_back(c);
      i++;
    }
    return s;
  }

  // "<name attributes>" or "<name attributes/>" at `p`.
  CORVANE_INLINE const char* startTag(const char* p) {
    if (depth_ == 0 && seen_root_) {
      return nullptr;  // a second top-level element
    }
    const char* start = p + 1;
    p = name(start);
    if (p == nullptr || p == end_) {
      return nullptr;
    }
    const std::string_view n(start, static_cast<size_t>(p - start));
    const Role role = roleOf(n, depth_, depth_ == 0 ? Role::kOther : stack_[depth_ - 1].role);
    if (depth_ == 0) {
      if (role != Role::kEvent) {
        return nullptr;
      }
      seen_root_ = true;
    }
    std::string_view value;  // the first wanted attribute's value; empty when absent
    bool found = false;
    if (*p != '/' && *p != '>') {
      if (!isSpace(*p)) {
        return nullptr;
      }
      for (;;) {
        p = skipSpace(p);
        if (p == end_) {
          return nullptr;
        }
        if (*p == '/' || *p == '>') {
          break;
        }
        const char* attr_start = p;
        p = name(p);
        if (p == nullptr) {
          return nullptr;
        }
        const std::string_view attr(attr_start, static_cast<size_t>(p - attr_start));
        p = skipSpace(p);
        if (p == end_ || *p != '=') {
          return nullptr;
        }
        p = skipSpace(p + 1);
        if (p == end_ || (*p != '"' && *p != '\'')) {
          return nullptr;
        }
        const char quote = *p++;
        bool decode = false;
        const char* close = findEnd(p, end_, quote, kAttrDecode, decode);
        if (close == nullptr) {
          return nullptr;
        }
        if (!found && wanted(role, attr)) {
          value = attributeValue(std::string_view(p, static_cast<size_t>(close - p)), decode);
          if (value.data() == nullptr) {
            return nullptr;
          }
          found = true;
        }
        p = close + 1;
        // The library wants white space, "/" or ">" after a value.
        if (p == end_ || (!isSpace(*p) && *p != '/' && *p != '>')) {
          return nullptr;
        }
      }
    }
    bool self_closing = false;
    if (*p == '/') {
      if (end_ - p < 2 || p[1] != '>') {
        return nullptr;
      }
      p += 2;
      self_closing = true;
    } else {
      p++;  // ">"
    }

    switch (role) {
      case Role::kProvider:
        parts_.provider = value;
        break;
      case Role::kTimeCreated:
        parts_.system_time = trim(value);
        break;
      case Role::kSecurity:
        parts_.user_id = value;
        break;
      case Role::kExecution:
        parts_.process_id = value;
        break;
      case Role::kData:
        data_name_ = value;
        break;
      default:
        break;
    }
    if (readsText(role)) {
      text_ = {};
      joined_ = nullptr;
      text_depth_ = depth_ + 1;
    }
    if (self_closing) {
      closed(role);
      return p;
    }
    if (depth_ == kMaxDepth) {
      return nullptr;
    }
    stack_[depth_++] = {n.data(), static_cast<uint32_t>(n.size()), role};
    return p;
  }

  // The usual Data element, <Data Name='...'>text</Data>, read at once; null (nothing read) for
  // any other form, which the general steps then read.
  CORVANE_INLINE const char* dataElement(const char* p) {
    static constexpr std::string_view kOpen = "<Data Name=";
    static constexpr std::string_view kClose = "</Data>";
    if (stack_[depth_ - 1].role != Role::kEventData ||
        static_cast<size_t>(end_ - p) < kOpen.size() + 2 ||
        std::memcmp(p, kOpen.data(), kOpen.size()) != 0) {
      return nullptr;
    }
    p += kOpen.size();
    const char quote = *p++;
    if (quote != '"' && quote != '\'') {
      return nullptr;
    }
    bool decode = false;
    const char* close = findEnd(p, end_, quote, kAttrDecode, decode);
    if (close == nullptr || end_ - close < 2 || close[1] != '>') {
      return nullptr;
    }
    const std::string_view raw_name(p, static_cast<size_t>(close - p));
    p = close + 2;
    bool text_decode = false;
    const char* lt = findEnd(p, end_, '<', kTextDecode, text_decode);
    if (lt == nullptr || static_cast<size_t>(end_ - lt) < kClose.size() ||
        std::memcmp(lt, kClose.data(), kClose.size()) != 0) {
      return nullptr;
    }
    const std::string_view name = attributeValue(raw_name, decode);
    if (name.data() == nullptr) {
      return nullptr;
    }
    std::string_view text;
    const std::string_view raw(p, static_cast<size_t>(lt - p));
    // All white space: the library keeps no text.
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return !isSpace(c); })) {
      text = textValue(raw, text_decode);
      if (text.data() == nullptr) {
        return nullptr;
      }
    }
    parts_.AddData(name, text);
    return lt + kClose.size();
  }

  // "</name>" at `p`, closing the innermost open element.
  CORVANE_INLINE const char* endTag(const char* p) {
    const Open& open = stack_[depth_ - 1];
    p += 2;
    const size_t n = open.size;
    if (static_cast<size_t>(end_ - p) < n) {
      return nullptr;
    }
    // Compared in place: names are short, a call to memcmp costs more.
    for (size_t i = 0; i < n; i++) {
      if (p[i] != open.name[i]) {
        return nullptr;
      }
    }
    p += n;
    // A longer name, or one the library reads further, is another element's.
    if (p != end_ && is(*p, kNameChar | kNameForeign)) {
      return nullptr;
    }
    p = skipSpace(p);
    if (p == end_ || *p != '>') {
      return nullptr;
    }
    depth_--;
    closed(stack_[depth_].role);
    return p + 1;
  }

  // An element of `role` has ended: its text goes where it belongs.
  CORVANE_INLINE void closed(Role role) {
    if (!readsText(role)) {
      return;
    }
    std::string_view t = joined_ != nullptr ? std::string_view(*joined_) : text_;
    text_depth_ = 0;
    switch (role) {
      case Role::kEventID:
        parts_.event_id = trim(t);
        break;
      case Role::kRecordID:
        parts_.record_id = trim(t);
        break;
      case Role::kLevel:
        parts_.level = trim(t);
        break;
      case Role::kComputer:
        parts_.computer = t;
        break;
      case Role::kData:
        parts_.AddData(data_name_, t);
        break;
      default:
        break;
    }
  }

  // Character data between two tags. The library drops it when it is all white space; the
  // text of an element is what lies directly inside it, pieces joined.
  CORVANE_INLINE bool text(std::string_view raw, bool decode) {
    if (text_depth_ != depth_) {
      return true;
    }
    size_t i = 0;
    while (i < raw.size() && isSpace(raw[i])) {
      i++;
    }
    if (i == raw.size()) {
      return true;
    }
    std::string_view piece = textValue(raw, decode);
    if (piece.data() == nullptr) {
      return false;
    }
    if (joined_ != nullptr) {
      joined_->append(piece);
    } else if (text_.empty()) {
      text_ = piece;
    } else {
      joined_ = &arena_.emplace_front(text_);
      joined_->append(piece);
    }
    return true;
  }

  const char* const end_;
  EventParts& parts_;
  TextArena& arena_;
  size_t depth_ = 0;
  bool seen_root_ = false;
  // The text of the open element that reads one (at depth text_depth_; 0: none).
  size_t text_depth_ = 0;
  std::string_view text_;
  std::string* joined_ = nullptr;
  std::string_view data_name_;
  union {
    std::array<Open, kMaxDepth> stack_;  // the first depth_ are set
  };
};

}  // namespace

void EventParts::AddData(std::string_view name, std::string_view text) {
  std::string_view value = trim(text);
  if (value.empty() || value == "-") {
    return;
  }
  data.Add({name, value});
}

bool ReadEventDirect(std::string_view xml, EventParts& parts, TextArena& arena) {
  if (std::memchr(xml.data(), '\0', xml.size()) != nullptr) {
    return false;  // the library ends the document there
  }
  return Reader(xml.data() + xml.size(), parts, arena).Read(xml.data());
}

}  // namespace corvane::collector::internal
