/*
 * Parses JSON text under a nesting limit, writes it back out, and reads typed fields from parsed
 * objects. Parsing runs the library's event parser into a handler: Builder assembles a value from
 * the events, while DepthChecker only counts levels. For output, Dump uses the library's
 * serializer, and AppendValue walks a value itself, sending keys and strings through AppendQuoted.
 * BasicFieldReader looks a key up with Find and hands the value to a type check that either fills
 * the caller's variable or returns an error and leaves it alone.
 */
#include "internal/base/json.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/base/strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::base::json {

namespace {

template <typename J>
std::string dumpImpl(const J& v, DumpOptions options) {
  // The `replace` handler turns invalid UTF-8 into U+FFFD where the library would otherwise throw;
  // the `false` leaves non-ASCII characters unescaped.
  std::string out = v.dump(options.Indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // Escaping the finished text is enough: in JSON, <, > and & can occur only inside strings, so no
  // structural character is touched.
  if (options.EscapeHTML) {
    EscapeHTMLInPlace(out);
  }
  return out;
}

// Builds a document from the parser's events, refusing nesting deeper than `max_depth` before it
// is built: copying, comparing and encoding a value recurse once per level, so an unbounded depth
// would reach the end of the stack later, far from the input. With ordered_json a repeated key
// moves to its last position with its last value; with json (sorted) the later value wins.
template <typename J>
class Builder : public nlohmann::json_sax<J> {
 public:
  using typename nlohmann::json_sax<J>::number_integer_t;
  using typename nlohmann::json_sax<J>::number_unsigned_t;
  using typename nlohmann::json_sax<J>::number_float_t;
  using typename nlohmann::json_sax<J>::string_t;
  using typename nlohmann::json_sax<J>::binary_t;

  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  // Scalar events all end in put(), which places the value in the innermost open container. A
  // callback that returns false stops the parser.
  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    // The key arrives before its value, so it waits in the frame of the object being filled until
    // put() uses it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return finish(); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return finish(); }
  bool parse_error(std::size_t,
                   const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = Error(ex.what(), Code::kInvalidArgument);
    return false;
  }

  J result;
  Error error;

 private:
  // One container still open, and for an object the key whose value comes next.
  struct Frame {
    J value;
    std::string key;
  };

  bool open(J container) {
    // The stack holds the containers already open. With a limit of 2, [[1]] passes, while [[[1]]]
    // is refused at its third bracket. With 0 only a bare scalar is accepted.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error = Errorf(Code::kOutOfRange, "JSON massa niat: més de {} nivells", max_depth_);
      return false;
    }
    stack_.push_back({std::move(container), {}});
    return true;
  }

  bool finish() {
    // Moved out before the pop destroys the frame; put() then attaches it to the parent, or makes
    // it the result if it was the outermost.
    J done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(J v) {
    // No open container means this is the whole document: a lone scalar or the finished outermost
    // container.
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      // Assigning to an existing key would keep its old position. Erasing first makes
      // {"a":1,"b":2,"a":3} come out as {"b":2,"a":3}.
      top.value.erase(top.key);
      top.value[top.key] = std::move(v);
    } else {
      top.value[top.key] = std::move(v);
    }
    return true;
  }

  const int max_depth_;
  std::vector<Frame> stack_;
};

// Counts the depth only: a document checked without being built.
class DepthChecker : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthChecker(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t,
                   const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = Error(ex.what(), Code::kInvalidArgument);
    return false;
  }

  Error error;

 private:
  bool open() {
    // The same comparison and message as in Builder, so Validate and the parsing functions refuse
    // the same depth.
    if (depth_ >= max_depth_) {
      error = Errorf(Code::kOutOfRange, "JSON massa niat: més de {} nivells", max_depth_);
      return false;
    }
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    return true;
  }

  const int max_depth_;
  // Containers open now; the parser pairs each end event with an earlier start, so it does not
  // fall below 0.
  int depth_ = 0;
};

template <typename J>
Result<J> parseBounded(std::string_view text, int max_depth) {
  Builder<J> builder(max_depth);
  // The last argument asks for strict parsing: text left over after the document is an error.
  bool ok = J::sax_parse(
      text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    // A syntax error and a refused depth both leave their own error in the builder; the general
    // text is only a fallback.
    return builder.error ? builder.error : Error("JSON invàlid", Code::kInvalidArgument);
  }
  // A member is not moved implicitly on return, so without std::move the whole document would be
  // copied.
  return std::move(builder.result);
}

}  // namespace

std::string Dump(const nlohmann::json& v, DumpOptions options) { return dumpImpl(v, options); }
std::string Dump(const nlohmann::ordered_json& v, DumpOptions options) {
  return dumpImpl(v, options);
}

void EscapeHTMLInPlace(std::string& s) {
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') {
      // One byte becomes six, hence five more: "<a>" grows from 3 bytes to 13. Counting first
      // allows a single allocation, and text without these characters is left as it is.
      extra += 5;
    }
  }
  if (extra == 0) {
    return;
  }
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
  s = std::move(out);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, int max_depth) {
  return parseBounded<nlohmann::ordered_json>(text, max_depth);
}

Result<nlohmann::json> Parse(std::string_view text, int max_depth) {
  return parseBounded<nlohmann::json>(text, max_depth);
}

Error Validate(std::string_view text, int max_depth) {
  DepthChecker checker(max_depth);
  bool ok = nlohmann::json::sax_parse(
      text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return checker.error ? checker.error : Error("JSON invàlid", Code::kInvalidArgument);
  }
  return Error();
}

// Gives the Catalan type word used in error messages. Both JSON types share one value_t
// enumeration, so the same cases serve either.
template <typename J>
std::string_view TypeName(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "booleà";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "enter";
    case nlohmann::json::value_t::number_float:
      return "nombre";
    case nlohmann::json::value_t::string:
      return "text";
    case nlohmann::json::value_t::array:
      return "llista";
    case nlohmann::json::value_t::object:
      return "objecte";
    default:
      return "valor";
  }
}

namespace {

// The length of the leading run of `s` that a JSON string holds as it is: printable ASCII other
// than the quote and the backslash (and <, > and & with `html`). Most text is one such run; where
// the processor has SSE2 (every x86-64) sixteen bytes are checked at once.
// 1: a byte a JSON string holds as it is; 2: the same unless HTML characters are escaped.
constexpr std::array<uint8_t, 256> kPlain = [] {
  std::array<uint8_t, 256> t{};
  // 0x7f counts as plain too. Control characters and bytes from 0x80 keep 0, because they need an
  // escape or decoding.
  for (int c = 0x20; c < 0x80; c++) {
    t[c] = 1;
  }
  t['"'] = 0;
  t['\\'] = 0;
  t['<'] = t['>'] = t['&'] = 2;
  return t;
}();

#if defined(__SSE2__)
// The bytes of a block that end a plain run, as a bit mask.
unsigned specialMask(__m128i v, bool html) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Below 0x20 as signed bytes: control characters, and every byte beyond ASCII.
  __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                   _mm_cmplt_epi8(v, space));
  if (html) {
    special = _mm_or_si128(special,
                           _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  // Each matching byte is 0xff, and movemask collects the top bits with byte 0 in bit 0, so the
  // lowest set bit marks the first special byte.
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

size_t plainPrefix(std::string_view s, bool html) {
  size_t i = 0;
  const size_t n = s.size();
  const char* p = s.data();
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (unsigned mask =
              specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), html);
          mask != 0) {
        // The trailing zeros are the plain bytes before the first special one: a mask of 0b1000
        // adds 3 to `i`.
        return i + static_cast<size_t>(std::countr_zero(mask));
      }
    }
    if (i == n) {
      return n;
    }
    // The last bytes through one more block that overlaps the ones already seen.
    unsigned mask =
        specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), html) >>
        (i - (n - 16));
    // After the shift, bit 0 stands for byte `i`. With n = 20 and i = 16 the block starts at byte
    // 4, and shifting by 12 drops bytes 4 to 15, already known to be plain.
    return mask != 0 ? i + static_cast<size_t>(std::countr_zero(mask)) : n;
  }
#endif
  // With `html` a table value of 2 ends the run; without it `stop` is 0, which the test covers
  // anyway, so 2 counts as plain.
  const uint8_t stop = html ? 2 : 0;
  for (; i < n; i++) {
    const uint8_t k = kPlain[static_cast<unsigned char>(p[i])];
    if (k == 0 || k == stop) {
      break;
    }
  }
  return i;
}

// memcpy for the short runs between escapes, inline: a call, or the string instruction the
// compiler otherwise puts here, costs more than the copy. Whole words, overlapping at the end.
void copyShort(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) {
      __builtin_memcpy(dst + i, src + i, 16);
    }
    // For n = 20 the loop copies bytes 0 to 15 and this copies 4 to 19. The overlap rewrites equal
    // bytes, and nothing outside the n bytes is read or written. The two ranges themselves must
    // not overlap.
    __builtin_memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    // The same idea with two words: for n = 11, bytes 0 to 7 and then 3 to 10.
    __builtin_memcpy(dst, src, 8);
    __builtin_memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    __builtin_memcpy(dst, src, 4);
    __builtin_memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) {
      dst[i] = src[i];
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Escapes are written into a small buffer that goes out in one append, rather than one
  // append each: paths are full of backslashes.
  char buf[256];
  // Bytes waiting in `buf`. They come after everything already in `out`, so they must be flushed
  // before anything is appended to `out` directly.
  size_t n = 0;
  auto room = [&](size_t want) {
    if (n + want > sizeof buf) {
      out.append(buf, n);
      n = 0;
    }
  };
  // Room for the text and its two quotes; escapes may still make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  size_t plain = plainPrefix(s, escape_html);
  if (plain == s.size()) {
    // Nothing to escape, the usual case.
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  buf[n++] = '"';
  // The first round reuses the run measured above; later rounds measure again from the new start
  // of `s`.
  for (bool first = true;; first = false) {
    if (!first) {
      plain = plainPrefix(s, escape_html);
    }
    if (plain > 0) {
      if (n + plain <= sizeof buf) {
        copyShort(buf + n, s.data(), plain);
        n += plain;
      } else {
        // The run does not fit behind the waiting bytes, so those go out first to keep the order,
        // and the run skips the buffer.
        out.append(buf, n);
        n = 0;
        out.append(s.data(), plain);
      }
      s.remove_prefix(plain);
    }
    if (s.empty()) {
      break;
    }
    room(6);
    auto c = static_cast<unsigned char>(s[0]);
    // Plain bytes were consumed above, so an ASCII byte found here needs an escape.
    if (c < 0x80) {
      buf[n++] = '\\';
      switch (c) {
        case '"':
        case '\\':
          buf[n++] = static_cast<char>(c);
          break;
        case '\n':
          buf[n++] = 'n';
          break;
        case '\r':
          buf[n++] = 'r';
          break;
        case '\t':
          buf[n++] = 't';
          break;
        default:
          buf[n++] = 'u';
          buf[n++] = '0';
          buf[n++] = '0';
          buf[n++] = kHex[c >> 4];
          buf[n++] = kHex[c & 0xF];
      }
      s.remove_prefix(1);
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, len);
    std::string_view write = s.substr(0, len);
    // A genuine U+FFFD takes three bytes in UTF-8, so this value with a length of 1 is treated as
    // a byte that did not decode. A genuine one is copied unchanged.
    if (r == 0xFFFD && len == 1) {
      write = "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      write = r == 0x2028 ? "\\u2028" : "\\u2029";
    }
    std::memcpy(buf + n, write.data(), write.size());
    n += write.size();
    // The loop relies on `len` being at least 1 here; with 0 it would not advance.
    s.remove_prefix(len);
  }
  room(1);
  buf[n++] = '"';
  out.append(buf, n);
}

// Appends compact text without spaces, object keys in the sorted order of nlohmann::json. It calls
// itself once per nesting level, so the depth of `v` has to be bounded beforehand, as Parse does.
void AppendValue(std::string& out, const nlohmann::json& v, bool escape_html) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      // get_ref iterates over the stored map itself, without a copy.
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        AppendQuoted(out, key, escape_html);
        out.push_back(':');
        AppendValue(out, value, escape_html);
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        AppendValue(out, item, escape_html);
      }
      out.push_back(']');
      return;
    }
    case T::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), escape_html);
      return;
    default:  // numbers, booleans, null: the library's text is already the shortest form
      out.append(Dump(v, {.EscapeHTML = escape_html}));
  }
}

namespace {
template <typename J>
Error typeError(std::string_view what, std::string_view want, const J& v) {
  return Errorf(Code::kInvalidArgument,
                "camp \"{}\": s'esperava {} i s'ha trobat {}",
                what,
                want,
                TypeName(v));
}
}  // namespace

template <typename J>
const J* BasicFieldReader<J>::Find(std::string_view key) const {
  // A value that is not an object simply has no fields, so every lookup reports them as absent.
  if (!obj_.is_object()) {
    return nullptr;
  }
  const J* found = nullptr;
  // The scan does not stop at the first match, because keys differing only in case all match and
  // the last one wins. With {"Port":1,"port":null} the null wins, and the field counts as absent.
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) {
      found = &it.value();
    }
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

template <typename J>
Error BasicFieldReader<J>::AsString(const J& v, std::string_view what, std::string& out) {
  // Null leaves `out` as it was, so a default set by the caller survives. The other conversions
  // follow the same rule.
  if (v.is_null()) {
    return Error();
  }
  if (!v.is_string()) {
    return typeError(what, "un text", v);
  }
  out = v.template get_ref<const std::string&>();
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::AsInt(
    const J& v, std::string_view what, int64_t min, int64_t max, int64_t& out) {
  if (v.is_null()) {
    return Error();
  }
  // Tested first because is_number_integer() is also true for unsigned values, and reading one
  // above the int64_t maximum as signed would change it.
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    // The cast needs `max` to be 0 or more. The callers in this code pass a negative `min`, so an
    // unsigned value needs no check against it.
    if (u > static_cast<uint64_t>(max)) {
      return Errorf(
          Code::kInvalidArgument, "camp \"{}\": el nombre {} surt de l'interval", what, u);
    }
    out = static_cast<int64_t>(u);
    return Error();
  }
  if (v.is_number_integer()) {
    int64_t i = v.template get<int64_t>();
    if (i < min || i > max) {
      return Errorf(
          Code::kInvalidArgument, "camp \"{}\": el nombre {} surt de l'interval", what, i);
    }
    out = i;
    return Error();
  }
  // Any number stored as floating point is refused, even a whole one such as 3.0, and the message
  // shows its text.
  if (v.is_number_float()) {
    return Errorf(Code::kInvalidArgument,
                  "camp \"{}\": s'esperava un enter i s'ha trobat {}",
                  what,
                  v.dump());
  }
  return typeError(what, "un enter", v);
}

template <typename J>
Error BasicFieldReader<J>::AsNumber(const J& v, std::string_view what, double& out) {
  if (v.is_null()) {
    return Error();
  }
  if (!v.is_number()) {
    return typeError(what, "un nombre", v);
  }
  // Integers are accepted as well; beyond 2^53 the conversion to double may round.
  out = v.template get<double>();
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::AsBool(const J& v, std::string_view what, bool& out) {
  if (v.is_null()) {
    return Error();
  }
  if (!v.is_boolean()) {
    return typeError(what, "un booleà", v);
  }
  out = v.template get<bool>();
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::String(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  // An absent or null field is success and leaves `out` alone, so a caller that requires the field
  // has to check for it separately.
  return v == nullptr ? Error() : AsString(*v, key, out);
}

template <typename J>
Error BasicFieldReader<J>::Int(std::string_view key, int64_t& out) const {
  const auto* v = Find(key);
  // The full int64_t range is allowed, so the range error is left for unsigned values such as
  // 9223372036854775808.
  return v == nullptr ? Error()
                      : AsInt(*v,
                              key,
                              std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(),
                              out);
}

template <typename J>
Error BasicFieldReader<J>::Int32(std::string_view key, int32_t& out) const {
  const auto* v = Find(key);
  if (v == nullptr) {
    return Error();
  }
  // AsInt writes 64 bits, so a wider variable takes the value; the int32_t limits passed below
  // make the later cast exact.
  int64_t wide = out;
  if (Error err = AsInt(*v,
                        key,
                        std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(),
                        wide)) {
    return err;
  }
  out = static_cast<int32_t>(wide);
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::OptionalInt(std::string_view key, std::optional<int64_t>& out) const {
  const auto* v = Find(key);
  if (v == nullptr) {
    return Error();
  }
  // A local value keeps `out` untouched on error, so a failed read never looks like a field that
  // was set.
  int64_t i = 0;
  if (Error err = AsInt(
          *v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), i)) {
    return err;
  }
  out = i;
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::Number(std::string_view key, double& out) const {
  const auto* v = Find(key);
  return v == nullptr ? Error() : AsNumber(*v, key, out);
}

template <typename J>
Error BasicFieldReader<J>::Bool(std::string_view key, bool& out) const {
  const auto* v = Find(key);
  return v == nullptr ? Error() : AsBool(*v, key, out);
}

template <typename J>
Error BasicFieldReader<J>::OptionalBool(std::string_view key, std::optional<bool>& out) const {
  const auto* v = Find(key);
  if (v == nullptr) {
    return Error();
  }
  bool b = false;
  if (Error err = AsBool(*v, key, b)) {
    return err;
  }
  out = b;
  return Error();
}

template <typename J>
Error BasicFieldReader<J>::StringList(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = Find(key);
  if (v == nullptr) {
    return Error();
  }
  if (!v->is_array()) {
    return typeError(key, "una llista", *v);
  }
  // Built aside and moved into `out` at the end, so a bad item halfway leaves the caller's list
  // unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    // A null item leaves this empty, so ["a",null] gives "a" and an empty string.
    std::string s;
    if (Error err = AsString(item, key, s)) {
      return err;
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Error();
}

// The template bodies are defined here, so these instantiations provide the code for both JSON
// types; another type would need its own line.
template std::string_view TypeName(const nlohmann::json&);
template std::string_view TypeName(const nlohmann::ordered_json&);
template class BasicFieldReader<nlohmann::json>;
template class BasicFieldReader<nlohmann::ordered_json>;

}  // namespace corvane::base::json
