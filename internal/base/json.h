// JSON encoding options the agent's files and messages need, on top of nlohmann::json.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::base::json {

struct DumpOptions {
  // Spaces per level; negative writes everything on one line.
  int Indent = -1;
  // Writes <, > and & as \u003c, \u003e and \u0026 (the form a browser cannot misread).
  bool EscapeHTML = false;
};

// Encodes `v`; invalid UTF-8 inside strings becomes U+FFFD instead of failing. Keys of
// nlohmann::json objects come out sorted, those of ordered_json in insertion order.
std::string Dump(const nlohmann::json& v, DumpOptions options = {});
std::string Dump(const nlohmann::ordered_json& v, DumpOptions options = {});

// Replaces <, > and & with their \u escapes. Only valid on encoded JSON, where those characters
// can appear inside strings alone.
void EscapeHTMLInPlace(std::string& encoded);

// The deepest nesting of arrays and objects a decoder accepts. Every document read from outside
// (spool lines, agent.json, raw data that reaches the gateway, API bodies) goes through the
// decoders below, which refuse deeper input with "JSON massa niat: més de 64 nivells" while
// parsing (code kOutOfRange), without recursion; whatever they return can then be copied, compared
// and encoded (which recurse once per level) safely.
inline constexpr int kMaxDepth = 64;

// Parses a JSON document keeping object members in input order; when a key repeats, the later
// value wins and takes the later position (so "later wins" also holds for lookups that fold
// letter case). Errors carry the parser's message.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, int max_depth = kMaxDepth);

// Parses into the sorted form; a repeated key keeps its later value.
Result<nlohmann::json> Parse(std::string_view text, int max_depth = kMaxDepth);

// Checks that `text` is one JSON document nested at most `max_depth` deep, without building it.
Error Validate(std::string_view text, int max_depth = kMaxDepth);

// JSON type name of `v` for error messages ("text", "number", "object"...).
template <typename J>
std::string_view TypeName(const J& v);

// Appends `s` as a JSON string: quotes, backslash escapes, control characters as \u00XX, invalid
// UTF-8 as U+FFFD, U+2028 and U+2029 escaped, and with `escape_html` also <, > and &.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html);

// Appends `v` the way AppendQuoted writes strings: object keys sorted (nlohmann::json keeps them
// so), no spaces, numbers in their shortest form.
void AppendValue(std::string& out, const nlohmann::json& v, bool escape_html);

// Reads the members of a decoded JSON object into typed fields, the way a record is filled from
// a file: a key matches whatever its letter case (the last matching member wins), null counts as
// absent, and a value of the wrong type is an error naming the key. Absent keys leave the output
// untouched, so defaults set beforehand survive. J is nlohmann::json or nlohmann::ordered_json.
template <typename J>
class BasicFieldReader {
 public:
  // `obj` must outlive the reader. A value that is not an object reads as an empty one.
  explicit BasicFieldReader(const J& obj) : obj_(obj) {}

  // The value of `key`, or null when absent or JSON null.
  const J* Find(std::string_view key) const;

  Error String(std::string_view key, std::string& out) const;
  Error Int(std::string_view key, int64_t& out) const;
  Error Int32(std::string_view key, int32_t& out) const;
  Error OptionalInt(std::string_view key, std::optional<int64_t>& out) const;
  Error Number(std::string_view key, double& out) const;
  Error Bool(std::string_view key, bool& out) const;
  Error OptionalBool(std::string_view key, std::optional<bool>& out) const;
  // A present list replaces `out` entirely.
  Error StringList(std::string_view key, std::vector<std::string>& out) const;

  // The same conversions for a value already found (list elements, nested objects).
  static Error AsString(const J& v, std::string_view what, std::string& out);
  static Error AsInt(const J& v, std::string_view what, int64_t min, int64_t max, int64_t& out);
  static Error AsNumber(const J& v, std::string_view what, double& out);
  static Error AsBool(const J& v, std::string_view what, bool& out);

 private:
  const J& obj_;
};

using FieldReader = BasicFieldReader<nlohmann::ordered_json>;
using SortedFieldReader = BasicFieldReader<nlohmann::json>;
extern template class BasicFieldReader<nlohmann::json>;
extern template class BasicFieldReader<nlohmann::ordered_json>;

}  // namespace corvane::base::json
