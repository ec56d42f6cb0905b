// The local API's TLS certificate: the pair agent.crt / agent.key of the certificates folder when
// it loads (whatever its dates), otherwise a new self-signed one written there.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"

namespace corvane::api {

inline constexpr std::string_view kCertFile = "agent.crt";
inline constexpr std::string_view kKeyFile = "agent.key";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct Certificate {
  X509Ptr Cert;
  std::vector<X509Ptr> Chain;  // further certificates of agent.crt, in file order
  PKeyPtr Key;
};

struct CertificateOptions {
  std::filesystem::path Dir;  // the certificates folder
  std::string Hostname;       // a DNS name of a new certificate, besides "localhost"
  // The group that may read agent.crt and its folder (never agent.key); without such a group
  // they stay the owner's.
  std::string ReadGroup;
};

// Loads the pair from `opts.Dir`, or makes a new one: an ECDSA P-256 key, a random serial below
// 2^128, common name "corvane", valid from an hour before `clock`'s now for one year, for server
// authentication, not a certificate authority, for "localhost", the host name, 127.0.0.1 and ::1.
// The folder is created; the key is written as "EC PRIVATE KEY" readable by the owner only, then
// the certificate. Failures of generation, folder creation or writing are returned.
base::Result<Certificate> LoadOrGenerateCertificate(const CertificateOptions& opts,
                                                    const base::Clock& clock,
                                                    const base::Logger& log);

// The pair in `dir`, when both files read, parse and belong together.
base::Result<Certificate> LoadCertificate(const std::filesystem::path& dir);

// PEM text of a certificate.
std::string CertificatePEM(X509* cert);

}  // namespace corvane::api
