// Every JSON decoder reads outside input (spool lines, agent.json, raw data at the gateway, API
// bodies): any bytes must decode within the nesting limit or fail cleanly, the three decoders
// must agree, and whatever decodes can be encoded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = corvane::base::json;
  auto sorted = json::Parse(text);
  auto ordered = json::ParseOrdered(text);
  corvane::base::Error valid = json::Validate(text);
  if (sorted.ok() != ordered.ok() || sorted.ok() != valid.ok()) {
    __builtin_trap();
  }
  if (sorted.ok()) {
    std::string out;
    json::AppendValue(out, *sorted, true);
    (void)json::Dump(*ordered, {.Indent = 4});
    if (!json::Parse(out).ok()) {
      __builtin_trap();
    }
  }
  return 0;
}
