// Rendered events come from outside (event logs, exported files, forwarders): any bytes must
// parse or be rejected cleanly, and what parses must respect the record's limits and encode.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/collector/winevent.h"
#include "internal/model/model.h"
#include "internal/platform/eventfile.h"

namespace {

const corvane::collector::ParserLists& lists() {
  static const corvane::collector::ParserLists l = [] {
    auto log = corvane::base::Logger::Discard();
    return corvane::collector::ParserLists{
        corvane::collector::newPrivilegedAllowlist({"S-1-5-21-*-1105", "svc_backup"}, log),
        corvane::collector::loadTrustedPaths({"C:\\Tools\\Ours\\"}, log)};
  }();
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto channels = corvane::collector::Channels();
  const auto& ch = channels[size % channels.size()];
  auto parsed = corvane::collector::parseWinEvent(text, ch, lists());
  if (parsed) {
    const auto& log = parsed->Log;
    if (log.Message.size() > corvane::collector::kMaxMessageBytes ||
        !corvane::base::ValidUTF8(log.Message)) {
      __builtin_trap();
    }
    std::string json = corvane::model::ToJSON(log);
    if (!corvane::model::FromJSON(json).ok()) {
      __builtin_trap();
    }
  }
  // The store splits the same bytes into documents.
  std::vector<corvane::platform::DocSpan> spans;
  uint64_t end =
      corvane::platform::FindEventDocuments(text, 0, corvane::platform::TextEncoding::kUTF8, spans);
  for (const auto& s : spans) {
    if (s.begin >= s.end || s.end > end) {
      __builtin_trap();
    }
  }
  return 0;
}
