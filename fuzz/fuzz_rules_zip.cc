// The external rules archive comes from outside: any bytes must extract into the staging folder
// or fail with an error, never crash, never write anywhere else.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "internal/rulesupdate/rulesupdate.h"

namespace {

const std::filesystem::path& stagingDir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/corvane-fuzz-rules-XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl)) / "external.new";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvane::rulesupdate::Collection yara = corvane::rulesupdate::YaraCollection();
  const std::filesystem::path& dir = stagingDir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto counts = corvane::rulesupdate::ExtractRules(archive, yara, dir);
  (void)counts;
  // Everything written lies directly in the staging folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.parent_path(), ec)) {
    if (e.path().parent_path() != dir && e.path() != dir) {
      abort();
    }
  }
  return 0;
}
