// The installer's version resource is read before the installer runs: any image, and any
// version block, must parse or be rejected cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/peversion.h"

namespace {

void query(const corvane::platform::FileVersionInfo& info) {
  for (auto [lang, cp] : info.Translations()) {
    (void)info.Query("\\StringFileInfo\\" + std::to_string(lang) + std::to_string(cp) +
                     "\\ProductVersion");
  }
  (void)info.Query("\\");
  (void)info.Query("\\StringFileInfo\\040904b0\\ProductVersion");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto info = corvane::platform::ParseImageVersionInfo(bytes); info.ok()) {
    query(*info);
  }
  if (auto info = corvane::platform::FileVersionInfo::Parse(bytes); info.ok()) {
    query(*info);
  }
  return 0;
}
