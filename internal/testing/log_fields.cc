/*
 * Parses key=value log lines and filters a capture by message. WithMessage takes a copy of the
 * captured lines and runs LogField on each, so the capture itself is not changed.
 */
#include "internal/testing/log_fields.h"

namespace corvane::testing {

// An absent key and an empty value both give an empty string. With `a="x b=1" b=2` and key b the
// result is "2", because the quoted text is consumed as the value of a.
std::string LogField(std::string_view line, std::string_view key) {
  // Attributes are separated by single spaces; quoted values may contain spaces, so walk the
  // line value by value rather than searching for the key.
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) {
      return {};
    }
    std::string_view k = line.substr(i, eq - i);
    size_t j = eq + 1;
    std::string value;
    if (j < line.size() && line[j] == '"') {
      for (j++; j < line.size() && line[j] != '"'; j++) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          j++;
          switch (line[j]) {
            case 'n':
              value.push_back('\n');
              break;
            case 't':
              value.push_back('\t');
              break;
            case 'r':
              value.push_back('\r');
              break;
            default:
              value.push_back(line[j]);
          }
          continue;
        }
        value.push_back(line[j]);
      }
      j++;  // closing quote
    } else {
      // An unquoted value ends at a space, a newline or the end of the line.
      size_t end = line.find_first_of(" \n", j);
      if (end == std::string_view::npos) {
        end = line.size();
      }
      value = std::string(line.substr(j, end - j));
      j = end;
    }
    if (k == key) {
      return value;
    }
    i = j + 1;
  }
  return {};
}

// Keeps capture order; a line without msg matches only an empty `msg`.
std::vector<std::string> WithMessage(const LogCapture& log, std::string_view msg) {
  std::vector<std::string> out;
  for (auto& line : log.Lines()) {
    if (LogField(line, "msg") == msg) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace corvane::testing
