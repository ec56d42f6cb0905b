// agent.json is edited by people: any bytes must load or fail with an error, never crash; and
// a file that loads is rewritten by setConfigField into one that loads again, within the limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/config/config.h"

namespace {

std::filesystem::path file() {
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
         ("corvane-fuzz-config-" + std::to_string(::getpid()) + ".json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [cfg, err] = corvane::config::Parse(text, "agent.json");
  (void)cfg.ScanQueueOptions();
  if (err || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return 0;
  }
  static const std::filesystem::path path = file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (corvane::config::setConfigFieldAt(
          corvane::platform::RealFileSystem(), path, "agent_id", "CRV-1")
          .ok()) {
    auto [again, again_err] = corvane::config::Load(path);
    if (again_err || again.AgentID != "CRV-1") {
      __builtin_trap();
    }
  }
  return 0;
}
