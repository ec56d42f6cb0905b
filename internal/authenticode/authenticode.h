// The Authenticode verifier: whether a file carries a valid embedded signature and who signed
// it, cached per path, size and modification time because a verification reads the whole file
// and walks certificate chains.
//
// The scan queue asks it before lowering a critical match, the LSASS detector before trusting
// a reader of LSASS memory, and the Sysmon deployer (with a verifier of its own, without
// revocation) before running a download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/platform/authenticode.h"

namespace corvane::authenticode {

// Outcome of one verification.
struct Result {
  bool Signed = false;  // true only when the file's embedded signature was accepted
  std::string Subject;  // the signer's display name; empty unless Signed, possibly even then
  std::string Detail;   // why, for people

  bool operator==(const Result&) const = default;
};

inline constexpr std::chrono::seconds kCacheTTL{1800};
inline constexpr size_t kCacheMaxEntries = 4096;

// The verdict texts, one per status code of the platform's checker.
Result ResultFromReport(const platform::TrustReport& report);

// Where the agent's roots, revocation lists and distrusted certificates are: the bundles under
// `certs_dir` ("codesign-roots.pem", "codesign-distrusted.pem") and the system's bundle.
platform::TrustSources DefaultTrustSources(const std::filesystem::path& certs_dir);

class Verifier {
 public:
  // `trust` checks the files (none: nothing is signed); `clock` ages the cache and must outlive
  // the verifier.
  static std::unique_ptr<Verifier> New(std::shared_ptr<const platform::CodeTrust> trust,
                                       bool check_revocation,
                                       const base::Clock& clock);

  // The verdict on the file at `path`, whose size in bytes and modification time in Unix
  // seconds the caller read (a changed file gets a new cache entry). Never fails: every problem
  // is a not-signed Result saying why. Safe for concurrent use; the cache's lock is never held
  // while a file is verified.
  Result Verify(const std::string& path, int64_t size, int64_t mtime) EXCLUDES(mu_);

  bool checkRevocation() const { return check_revocation_; }

 private:
  struct cacheEntry {
    Result res;
    base::Time at;
  };

  Verifier(std::shared_ptr<const platform::CodeTrust> trust,
           bool check_revocation,
           const base::Clock& clock)
      : trust_(std::move(trust)), check_revocation_(check_revocation), clock_(clock) {}

  Result verifyUncached(const std::string& path) const;

  const std::shared_ptr<const platform::CodeTrust> trust_;
  const bool check_revocation_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::unordered_map<std::string, cacheEntry> cache_ GUARDED_BY(mu_);
};

}  // namespace corvane::authenticode
