/*
 * Turns a platform code-signature check into a pass/fail result with a signer and a Catalan
 * message, and remembers results for a while. Verify looks in a mutex-guarded cache first; on a
 * miss, verifyUncached asks the trust backend and ResultFromReport translates its status.
 */
#include "internal/authenticode/authenticode.h"

#include <fmt/format.h>

namespace corvane::authenticode {

namespace trust = platform::trust;

Result ResultFromReport(const platform::TrustReport& report) {
  switch (report.status) {
    case trust::kOK:
      // An unreadable signer name doesn't fail the check: the result stays valid, with an empty
      // signer and the error in the message.
      if (report.signer_error) {
        return {
            true, "", fmt::format("signatura vàlida (signant no llegit: {})", report.signer_error)};
      }
      return {true, report.signer, "signatura vàlida"};
    case trust::kBadDigest:
      return {false, "", "signatura invàlida: el fitxer s'ha modificat després de signar-lo"};
    case trust::kSubjectFormUnknown:
    case trust::kNoSignature:
      return {false, "", "sense signatura digital"};
    case trust::kExpired:
      return {false, "", "certificat caducat"};
    case trust::kUntrustedRoot:
    case trust::kChaining:
      return {false, "", "cadena de certificats no de confiança"};
    case trust::kRevoked:
      return {false, "", "certificat REVOCAT"};
    case trust::kExplicitDistrust:
      return {false, "", "certificat explícitament no de confiança"};
    default:
      return {false, "", fmt::format("verificació fallida (0x{:X})", report.status)};
  }
}

platform::TrustSources DefaultTrustSources(const std::filesystem::path& certs_dir) {
  platform::TrustSources s;
  s.bundles = {certs_dir / "codesign-roots.pem"};
  s.system_bundle = true;
  s.distrusted = {certs_dir / "codesign-distrusted.pem"};
  return s;
}

std::unique_ptr<Verifier> Verifier::New(std::shared_ptr<const platform::CodeTrust> trust,
                                        bool check_revocation,
                                        const base::Clock& clock) {
  return std::unique_ptr<Verifier>(new Verifier(std::move(trust), check_revocation, clock));
}

Result Verifier::Verify(const std::string& path, int64_t size, int64_t mtime) {
  // Size and mtime are part of the key, so a file whose size or mtime changes misses the cache and
  // is verified again.
  std::string key = fmt::format("{}|{}|{}", path, size, mtime);
  {
    base::MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && clock_.Now() - it->second.at < kCacheTTL) {
      return it->second.res;
    }
  }
  // Runs without the lock, so a slow check doesn't block other callers. Two threads missing on the
  // same key may both verify; the later store wins.
  Result res = verifyUncached(path);
  base::MutexLock l(mu_);
  // Tested before inserting, so the map can hold kCacheMaxEntries + 1 entries; the next miss then
  // empties it entirely.
  if (cache_.size() > kCacheMaxEntries) {
    cache_.clear();
  }
  // Failures are cached too, and their age counts from the end of verification.
  cache_[key] = {res, clock_.Now()};
  return res;
}

Result Verifier::verifyUncached(const std::string& path) const {
  // Windows takes the path as UTF-16, which cannot carry a NUL; neither can a path here.
  if (path.find('\0') != std::string::npos) {
    return {false, "", "ruta invàlida: la ruta conté un caràcter nul"};
  }
  // A null backend yields a failed result, never a pass.
  if (!trust_) {
    return {false, "", "cap verificador de signatures"};
  }
  platform::TrustOptions opts;
  opts.CheckRevocation = check_revocation_;
  return ResultFromReport(trust_->VerifyFile(path, opts));
}

}  // namespace corvane::authenticode
