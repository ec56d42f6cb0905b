// Spool files are read back from disk at every start: any bytes as a spool file must give
// batches of decodable records or be dropped, never crash or hang, and every batch has its id.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/logger.h"
#include "internal/spool/spool.h"

namespace {

const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::filesystem::path p = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                              ("corvane-fuzz-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path file = dir() / "1000000000000000001-0001.jsonl";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto spool = corvane::spool::Spool::New({.Dir = dir()},
                                          corvane::base::Logger::Discard(),
                                          corvane::platform::RealFileSystem(),
                                          corvane::base::SystemClock());
  if (!spool.ok()) {
    __builtin_trap();
  }
  (void)(*spool)->LatestState();
  for (const auto& b : (*spool)->Load(1)) {
    if (b.Logs.empty() || b.BatchID.size() != 36) {
      __builtin_trap();
    }
    (*spool)->Done(b.File);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return 0;
}
