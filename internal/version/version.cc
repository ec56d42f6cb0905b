#include "internal/version/version.h"

#include <cstddef>
#include <string>

#ifndef CORVANE_COMMIT
#define CORVANE_COMMIT ""
#endif

// The build writes the link time into this section of the linked program (cmake/LinkTime.cmake),
// padded with spaces; a program it did not stamp keeps the zeros. Volatile, so the compiler reads
// what is in the file instead of the zeros it saw.
extern "C" {
__attribute__((section(".corvane_link_time"), used)) volatile char corvane_link_time[64] = {};
}

namespace corvane::version {

std::string_view BuildTime() {
  static const std::string text = [] {
    std::string t;
    for (size_t i = 0; i < sizeof corvane_link_time && corvane_link_time[i] != '\0'; i++) {
      t.push_back(corvane_link_time[i]);
    }
    while (!t.empty() && t.back() == ' ') {
      t.pop_back();
    }
    return t;
  }();
  return text;
}
std::string_view Commit() { return CORVANE_COMMIT; }

std::string Text(std::string_view build_time, std::string_view commit) {
  std::string out(kVersion);
  if (!commit.empty()) {
    out += "+";
    out += commit;
  }
  if (!build_time.empty()) {
    out += " (";
    out += build_time;
    out += ")";
  }
  return out;
}

std::string Text() { return Text(BuildTime(), Commit()); }

std::string Full() { return "Corvane " + Text(); }

}  // namespace corvane::version
