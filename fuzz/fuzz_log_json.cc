// Spool lines are read back from disk: any bytes must decode or fail cleanly, and whatever
// decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto log = corvane::model::FromJSON(text);
  if (log.ok()) {
    std::string again = corvane::model::ToJSON(*log, true);
    auto back = corvane::model::FromJSON(again);
    if (!back.ok()) {
      __builtin_trap();
    }
  }
  return 0;
}
