#include "internal/base/json.h"

#include <limits>
#include <vector>

#include "internal/base/strings.h"

namespace corvane::base::json {

namespace {

template <typename J>
std::string dumpImpl(const J& v, DumpOptions options) {
  std::string out = v.dump(options.indent, ' ', false, nlohmann::json::error_handler_t::replace);
  if (options.escape_html) {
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

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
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
  struct Frame {
    J value;
    std::string key;
  };

  bool open(J container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error = Errorf(Code::kOutOfRange, "JSON massa niat: més de {} nivells", max_depth_);
      return false;
    }
    stack_.push_back({std::move(container), {}});
    return true;
  }

  bool finish() {
    J done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(J v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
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
  int depth_ = 0;
};

template <typename J>
Result<J> parseBounded(std::string_view text, int max_depth) {
  Builder<J> builder(max_depth);
  bool ok = J::sax_parse(
      text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return builder.error ? builder.error : Error("JSON invàlid", Code::kInvalidArgument);
  }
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

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), n);
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out.append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendValue(std::string& out, const nlohmann::json& v, bool escape_html) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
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
      out.append(Dump(v, {.escape_html = escape_html}));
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
  if (!obj_.is_object()) {
    return nullptr;
  }
  const J* found = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) {
      found = &it.value();
    }
  }
  return found == nullptr || found->is_null() ? nullptr : found;
}

template <typename J>
Error BasicFieldReader<J>::AsString(const J& v, std::string_view what, std::string& out) {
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
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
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
  return v == nullptr ? Error() : AsString(*v, key, out);
}

template <typename J>
Error BasicFieldReader<J>::Int(std::string_view key, int64_t& out) const {
  const auto* v = Find(key);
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
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    std::string s;
    if (Error err = AsString(item, key, s)) {
      return err;
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Error();
}

template std::string_view TypeName(const nlohmann::json&);
template std::string_view TypeName(const nlohmann::ordered_json&);
template class BasicFieldReader<nlohmann::json>;
template class BasicFieldReader<nlohmann::ordered_json>;

}  // namespace corvane::base::json
