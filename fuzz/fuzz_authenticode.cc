// Executables come from anyone who can write a file: any bytes must give a verdict with a
// reason, never a crash, a hang or a read outside the image. Covers the PE headers, the
// certificate table, the PKCS#7 signatures (nested ones and time stamps included) and the
// Authenticode digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/linux/authenticode.h"
#include "internal/platform/linux/pe.h"

namespace {

const corvane::platform::OpenSSLCodeTrust& checker() {
  static const auto* t = [] {
    corvane::platform::TrustSources s;
    s.system_bundle = false;
    return corvane::platform::OpenSSLCodeTrust::New(s, corvane::base::SystemClock())->release();
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  corvane::platform::TrustOptions opts;
  opts.CheckRevocation = (size & 1) != 0;
  auto r = checker().VerifyImage(corvane::platform::pe::MemorySource(image), opts);
  if (r.status != 0 && r.reason.empty()) {
    __builtin_trap();
  }
  return 0;
}
