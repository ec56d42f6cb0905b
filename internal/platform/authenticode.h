// Verification of the signatures embedded in executable images (PE files), answering what the
// Windows trust provider answers: one status code per file, and the signer's display name when
// the file verified.
//
// The Linux implementation does the whole job itself with OpenSSL: the PE headers and the
// certificate table, every signature present (nested ones included), the image digest, the
// signer's signature, time stamps, the chain to the configured roots and, when asked, revocation
// against local revocation lists only. Nothing ever reaches the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace corvane::platform {

// Status codes, with the values Windows uses for them, so that callers map them the same way on
// every platform.
namespace trust {
inline constexpr uint32_t kOK = 0;
inline constexpr uint32_t kBadDigest = 0x80096010;           // image changed after signing
inline constexpr uint32_t kSubjectFormUnknown = 0x800B0003;  // not a signable image at all
inline constexpr uint32_t kNoSignature = 0x800B0100;
inline constexpr uint32_t kExpired = 0x800B0101;
inline constexpr uint32_t kUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kChaining = 0x800B010A;
inline constexpr uint32_t kRevoked = 0x800B010C;
inline constexpr uint32_t kRevocationFailure = 0x800B010E;  // no usable revocation list
inline constexpr uint32_t kWrongUsage = 0x800B0110;         // signer not meant for code signing
inline constexpr uint32_t kExplicitDistrust = 0x800B0111;
inline constexpr uint32_t kNoSignerCert = 0x80096002;
inline constexpr uint32_t kCertSignature = 0x80096004;  // a certificate's own signature is wrong
inline constexpr uint32_t kBasicConstraints = 0x80096019;
inline constexpr uint32_t kBadSignature = 0x80090006;  // the signer's signature is wrong
inline constexpr uint32_t kUnsupportedAlgorithm = 0x80090008;
inline constexpr uint32_t kBadEncoding = 0x8009310B;  // signature data that does not decode
inline constexpr uint32_t kBadImage = 0x800700C1;     // damaged or truncated PE headers
inline constexpr uint32_t kFileNotFound = 0x80070002;
inline constexpr uint32_t kAccessDenied = 0x80070005;
inline constexpr uint32_t kReadFault = 0x8007001E;
}  // namespace trust

// One signature read from the file: the primary one first, then those nested in it and those of
// further certificate-table entries, in the order they were found.
struct SignatureReport {
  uint32_t status = trust::kNoSignature;
  int depth = 0;                 // 0 for a certificate-table entry, n for nested n levels deep
  std::string signer;            // display name of the signing certificate, when it was found
  std::string digest_algorithm;  // of the image digest: "sha1", "sha256", "sha384", "sha512"
  bool timestamped = false;      // a time stamp verified; the chain was checked at its time
  base::Time timestamp;
  std::string reason;  // what went wrong, for people; empty when the signature verified
};

// The verdict on one file.
struct TrustReport {
  uint32_t status = trust::kNoSignature;
  // Display name of the signer of the signature that decided; set only when status is kOK.
  std::string signer;
  // Why the name could not be read, when a verified signer has an empty name.
  base::Error signer_error;
  std::string digest_algorithm;  // of the deciding signature; empty when there is none
  std::string reason;            // what went wrong, for people; empty when the file verified
  std::vector<SignatureReport> signatures;
  // Signatures beyond the reading limits (too many, or nested too deep) were left unread.
  bool truncated = false;
};

struct TrustOptions {
  // Check every certificate of each chain against the local revocation lists; a certificate
  // whose issuer has no valid list makes the verification fail.
  bool CheckRevocation = false;
};

// Checks the signatures of files. Safe for concurrent use.
class CodeTrust {
 public:
  virtual ~CodeTrust() = default;
  virtual TrustReport VerifyFile(const std::string& path, const TrustOptions& opts) const = 0;
};

// Where trust comes from.
struct TrustSources {
  // PEM bundles of trusted roots. Revocation lists ("X509 CRL" blocks) in them are the local
  // revocation lists. A bundle that does not exist is skipped.
  std::vector<std::filesystem::path> bundles;
  // Also trust the system's certificate bundle.
  bool system_bundle = true;
  // PEM bundles of certificates that are never trusted, wherever they appear in a chain. A
  // bundle that does not exist is skipped.
  std::vector<std::filesystem::path> distrusted;
};

// The verifier over those sources; `clock` gives the time certificates are checked at when a
// signature carries no time stamp, and must outlive it. Fails when a bundle that exists cannot
// be read or holds no certificate and no revocation list.
base::Result<std::unique_ptr<CodeTrust>> NewCodeTrust(const TrustSources& sources,
                                                      const base::Clock& clock);

}  // namespace corvane::platform
