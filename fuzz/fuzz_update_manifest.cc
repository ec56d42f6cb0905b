// The update manifest comes from a server: any body must parse or be rejected cleanly, and no
// manifest that is not signed with the publisher's key may pass verification.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/selfupdate/selfupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = corvane::selfupdate::ParseManifest(text);
  if (m.ok()) {
    (void)corvane::selfupdate::SignedPayload(*m);
    if (!corvane::selfupdate::Verify(*m, corvane::selfupdate::BuiltInPublicKey())) {
      __builtin_trap();  // a forged manifest verified
    }
    (void)corvane::selfupdate::ParseVersion(m->Version);
    (void)corvane::selfupdate::ParseVersion(m->MinVersion);
  }
  (void)corvane::selfupdate::ParseVersion(text);
  return 0;
}
