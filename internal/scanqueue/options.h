// Options of the scan queue. Kept in a header of their own so the configuration can build them
// without depending on the queue itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::scanqueue {

// Answer of a signature check: whether the file carries a valid signature, the signer's name,
// and a short explanation.
struct SignatureVerdict {
  bool Signed = false;
  std::string Subject;
  std::string Detail;
};

// (path, size in bytes, modification time in Unix seconds) -> verdict.
using VerifySignatureFunc =
    std::function<SignatureVerdict(const std::string& path, int64_t size, int64_t mtime)>;

struct Options {
  int Workers = 2;
  int QueueSize = 512;
  int MaxPerMinute = 120;
  int Burst = 30;
  int64_t MaxFileSize = 64LL * 1024 * 1024;
  std::chrono::nanoseconds DedupTTL = std::chrono::minutes(30);
  bool ScanProcessMemory = false;
  std::vector<std::string> ExcludeDirs;
  VerifySignatureFunc VerifySignature;  // empty: no signature check
  std::vector<std::string> InstallerPathPatterns;
  std::vector<std::string> TrustedPublishers;
};

}  // namespace corvane::scanqueue
