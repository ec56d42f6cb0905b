// The log history reads the agent's text logs back; a log damaged on disk or edited by hand must
// give samples and events or skip lines, never crash. Every parser sees the same bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/base/json.h"
#include "internal/loghistory/loghistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::loghistory::ParseLogfmtLine(text);
  std::istringstream main(text);
  corvane::loghistory::Summary s;
  s.ResourceSamples = corvane::loghistory::ParseResourceSamples(main);
  std::istringstream det(text);
  corvane::loghistory::SummarizeEvents(corvane::loghistory::ParseEvents(det), s);
  // Encoded as the status encodes it (invalid UTF-8 replaced, never a failure).
  (void)corvane::base::json::Dump(corvane::loghistory::ToJSON(s), {.EscapeHTML = true});
  return 0;
}
