// agent.json is edited by people: any bytes must load or fail with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [cfg, err] = corvane::config::Parse(text, "agent.json");
  (void)cfg.ScanQueueOptions();
  (void)err;
  return 0;
}
