/*
 * Picks out of a text log the messages of one kind. It rebuilds the padded kind column as the log
 * has it, then walks the file's lines and keeps the text behind each match.
 */
#include "internal/testing/textlog.h"

#include <algorithm>

#include "internal/testing/testing.h"

namespace corvane::testing {

namespace {

// "YYYY-MM-DD HH:MM:SS" and two spaces.
constexpr size_t kStampBytes = 21;
constexpr size_t kKindWidth = 10;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one.
size_t characters(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<std::string> TextLogEntries(const std::filesystem::path& file, std::string_view kind) {
  std::vector<std::string> out;
  const std::string text = ReadFile(file);
  std::string_view rest = text;
  // The min keeps the unsigned subtraction from wrapping; a kind of ten or more characters gets no
  // padding. "ALERT" gets five spaces plus the separator, so head is 11 bytes.
  const size_t pad = kKindWidth - std::min(kKindWidth, characters(kind));
  const std::string head = std::string(kind) + std::string(pad, ' ') + " ";
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read, and the loop ends after it.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The size test comes first because substr throws when its start lies past the end of the
    // line.
    if (line.size() >= kStampBytes && line.substr(kStampBytes).starts_with(head)) {
      out.emplace_back(line.substr(kStampBytes + head.size()));
    }
  }
  return out;
}

}  // namespace corvane::testing
