// Rendered events come from outside (event logs, exported files, forwarders): any bytes must
// parse or be rejected cleanly, and what parses must respect the record's limits and encode.
// The direct reader must give exactly what the XML library's tree gives: the same records, the
// same refusals.
#include <chrono>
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

void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// Both readers' records are the same, the time they were read included.
void sameRecord(const std::optional<corvane::collector::ParsedEvent>& a,
                const std::optional<corvane::collector::ParsedEvent>& b) {
  check(a.has_value() == b.has_value());
  if (!a) {
    return;
  }
  check(a->RecordID == b->RecordID);
  const corvane::model::Log& x = a->Log;
  const corvane::model::Log& y = b->Log;
  check(corvane::model::ToJSON(x) == corvane::model::ToJSON(y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto channels = corvane::collector::Channels();
  const auto& ch = channels[size % channels.size()];
  const corvane::base::Time read_at{std::chrono::seconds(1'767'225'600)};
  auto parsed = corvane::collector::parseWinEvent(text, ch, lists(), read_at);
  sameRecord(parsed, corvane::collector::internal::parseWinEventTree(text, ch, lists(), read_at));
  if (parsed) {
    const auto& log = parsed->Log;
    check(log.Message.size() <= corvane::collector::kMaxMessageBytes &&
          corvane::base::ValidUTF8(log.Message));
    std::string json = corvane::model::ToJSON(log);
    check(corvane::model::FromJSON(json).ok());
  }
  // The store splits the same bytes into documents.
  std::vector<corvane::platform::DocSpan> spans;
  uint64_t end =
      corvane::platform::FindEventDocuments(text, 0, corvane::platform::TextEncoding::kUTF8, spans);
  for (const auto& s : spans) {
    check(s.begin < s.end && s.end <= end);
  }
  return 0;
}
