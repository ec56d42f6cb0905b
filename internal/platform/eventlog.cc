/*
 * Signals the end of a result set through an error code, and converts channel paths to file stems
 * and back.
 */
#include "internal/platform/eventlog.h"

namespace corvane::platform {

base::Error NoMoreItems() {
  return base::Error("no hi ha més elements (259)", base::Code::kOutOfRange);
}

// Compares the code alone, never the message text.
bool IsNoMoreItems(const base::Error& err) { return err.code() == base::Code::kOutOfRange; }

std::string ChannelFileStem(std::string_view channel) {
  std::string out;
  // Each slash adds one byte, so up to four fit.
  out.reserve(channel.size() + 4);
  for (char c : channel) {
    if (c == '/') {
      out += "%4";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ChannelFromFileStem(std::string_view stem) {
  std::string out;
  out.reserve(stem.size());
  for (size_t i = 0; i < stem.size(); i++) {
    // A "%" that ends the stem is copied unchanged.
    if (stem[i] == '%' && i + 1 < stem.size() && stem[i + 1] == '4') {
      out.push_back('/');
      i++;
    } else {
      out.push_back(stem[i]);
    }
  }
  return out;
}

}  // namespace corvane::platform
