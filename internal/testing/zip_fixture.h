// ZIP archives built in memory for tests, benchmarks and fuzz seeds, with the shapes real
// archives and hostile ones take: stored and deflated entries, directories, symbolic links, any
// name at all, and entries whose compressed data the caller supplies (a stream that inflates to
// gigabytes, declared as such).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// Compressed data prepared by the caller, with the sizes and checksum the headers declare.
struct RawDeflate {
  std::string compressed;  // a raw deflate stream
  uint32_t crc32 = 0;
  uint64_t size = 0;  // inflated size; below 4 GiB
};

struct ZipEntry {
  std::string name;
  std::string data;  // the content; for a link, its target
  bool deflate = true;
  bool symlink = false;
  bool directory = false;
  // Written instead of `data` when set.
  std::optional<RawDeflate> raw;
};

// The archive's bytes: local headers and data in the order given, then the central directory.
// Entries record Unix permissions (0644 files, 0755 directories, 0777 links).
std::string BuildZip(const std::vector<ZipEntry>& entries);

// A raw deflate stream that inflates to `prefix` followed by `fill` up to `size` bytes in all,
// built in blocks that repeat, so gigabytes cost little time and memory. `prefix` must be
// shorter than 1 MiB.
RawDeflate DeflateRepeated(std::string_view prefix, char fill, uint64_t size);

}  // namespace corvane::testing
