// Request bodies of the local API come from any local program that holds a key: every byte
// string must decode or fail with an error, never crash, and nothing is read beyond a limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::api;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodeActionBody(body);
  (void)DecodeScanBody(body);
  (void)DecodeModeBody(body);
  (void)DecodeAPIKeyBody(body);
  (void)DecodeEnableBody(body);
  (void)DecodeKillBody(body);
  (void)DecodeRestoreBody(body);
  return 0;
}
