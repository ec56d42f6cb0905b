// Small text helpers shared by every component.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace corvane::base {

// Removes leading and trailing white space (ASCII and the Unicode spaces a config or registry
// value can carry).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// ASCII letters folded whatever the process's locale (std::tolower would follow it). Inline, as
// the collector's and the rule engine's per-record comparisons call them.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i] && LowerASCII(a[i]) != LowerASCII(b[i])) {
      return false;
    }
  }
  return true;
}
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);
// The first `needle` in `haystack` at or after `pos`, as std::string_view::find gives it: npos
// when there is none. Sixteen positions are tested at once for the needle's first two bytes
// (where the processor has SSE2), so markup, where the library's find stops at every '<' and a
// general search sets up tables on each call, is searched quickly for short needles.
size_t FindText(std::string_view haystack, std::string_view needle, size_t pos = 0);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// character. Bytes that are not part of a valid character count as single characters.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// The local part of a qualified XML name (after the prefix's ':'), so that a prefixed element or
// attribute reads as the plain one.
inline const char* XMLLocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

// Appends the UTF-8 form of code point `c` (at most U+10FFFF; callers replace surrogates and
// larger values first).
void AppendUTF8(std::string& out, char32_t c);

// Decodes one UTF-8 character at the start of `s`. Returns the code point and sets `size`
// (1 for an invalid byte, which gives U+FFFD).
char32_t DecodeRune(std::string_view s, size_t& size);

}  // namespace corvane::base
