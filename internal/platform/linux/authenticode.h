// The OpenSSL verifier behind NewCodeTrust, exposed for the fuzz target and for tests that hand
// it images held in memory.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/authenticode.h"
#include "internal/platform/linux/pe.h"

namespace corvane::platform {

class OpenSSLCodeTrust final : public CodeTrust {
 public:
  static base::Result<std::unique_ptr<OpenSSLCodeTrust>> New(const TrustSources& sources,
                                                             const base::Clock& clock);
  ~OpenSSLCodeTrust() override;

  TrustReport VerifyFile(const std::string& path, const TrustOptions& opts) const override;
  TrustReport VerifyImage(const pe::ByteSource& src, const TrustOptions& opts) const;

  // Limits on what is read of one file: signatures in all, and levels of nesting.
  static constexpr size_t kMaxSignatures = 32;
  static constexpr int kMaxNesting = 8;

 private:
  struct Signature;
  OpenSSLCodeTrust(X509_STORE* store, STACK_OF(X509) * distrusted, const base::Clock& clock);

  SignatureReport verify(const Signature& sig,
                         const std::vector<std::string>& digests,
                         const std::vector<const EVP_MD*>& mds,
                         const TrustOptions& opts) const;
  std::optional<base::Time> verifyTimestamp(PKCS7* p7,
                                            PKCS7_SIGNER_INFO* si,
                                            const TrustOptions& opts,
                                            std::string& note) const;
  // Status of the chain from `leaf` to a trusted root at `at`; `eku` is the extended key usage
  // the leaf needs when it lists any.
  uint32_t verifyChain(X509* leaf,
                       STACK_OF(X509) * untrusted,
                       base::Time at,
                       int eku,
                       const TrustOptions& opts,
                       std::string& reason) const;
  bool distrusted(X509* cert) const;

  X509_STORE* store_;
  STACK_OF(X509) * distrusted_;
  const base::Clock& clock_;
};

}  // namespace corvane::platform
