#include "internal/version/version.h"

#ifndef CORVANE_BUILD_TIME
#define CORVANE_BUILD_TIME ""
#endif
#ifndef CORVANE_COMMIT
#define CORVANE_COMMIT ""
#endif

namespace corvane::version {

std::string_view BuildTime() { return CORVANE_BUILD_TIME; }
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
