// Fixtures for code-signing tests and benchmarks: small PE images built in memory (with a
// version resource when asked), a throw-away certificate authority with signers, time-stamp
// authorities and revocation lists, and signing through Debian's osslsigncode.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace corvane::testing {

// The text resources of a version resource.
struct VersionStrings {
  uint16_t language = 0x0409;
  uint16_t code_page = 0x04B0;
  // Name and value pairs of the string table, in order ("ProductVersion", "1.2.3").
  std::vector<std::pair<std::string, std::string>> strings;
  bool translation = true;  // write "\VarFileInfo\Translation"
  // Write each text's length in bytes instead of characters, as some resource compilers do.
  bool lengths_in_bytes = false;
};

struct PEOptions {
  bool PE32Plus = true;
  // Raw contents of the code sections, one section each.
  std::vector<std::string> Sections = {std::string(4096, '\xCC')};
  std::optional<VersionStrings> Version;
  // The VS_VERSIONINFO bytes to store as the version resource instead of building them.
  std::optional<std::string> RawVersion;
  // Bytes after the last section (an installer's payload).
  std::string Overlay;
};

// A PE image that the loader would accept in shape; its code does nothing.
std::string BuildPE(const PEOptions& opts = {});
// Just the VS_VERSIONINFO block for `req`; its fixed information says version 1.2.3.4.
std::string BuildVersionInfo(const VersionStrings& req);

enum class KeyType { kEC, kRSA };
enum class Usage { kNone, kCodeSigning, kTimeStamping, kServerAuth };

// A certificate with its key, written as PEM files.
struct Identity {
  std::string name;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  long serial = 0;
};

struct CertRequest {
  std::string common_name;
  // Further subject attributes after the common name, as (short name, value): {"O", "Acme"}.
  std::vector<std::pair<std::string, std::string>> subject;
  bool ca = false;
  Usage usage = Usage::kCodeSigning;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
  KeyType key = KeyType::kEC;
  // Subject alternative names in OpenSSL's form: "IP:127.0.0.1", "DNS:localhost".
  std::vector<std::string> alt_names;
};

// A throw-away public-key infrastructure whose files live in `dir`.
class TestPKI {
 public:
  explicit TestPKI(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // A self-signed authority.
  Identity Root(const CertRequest& req);
  // A certificate issued by `issuer`.
  Identity Issue(const Identity& issuer, const CertRequest& req);
  // A revocation list by `issuer` naming `revoked`, valid from an hour ago for `valid_for`, as
  // PEM text.
  std::string CRL(const Identity& issuer,
                  const std::vector<const Identity*>& revoked,
                  std::chrono::seconds valid_for = std::chrono::hours(24 * 7));
  // A PEM bundle file holding the certificates and the PEM texts given.
  std::filesystem::path Bundle(const std::string& name,
                               const std::vector<const Identity*>& certs,
                               const std::vector<std::string>& extra_pem = {});

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Identity make(const Identity* issuer, const CertRequest& req);
  std::filesystem::path dir_;
  long next_serial_ = 1000;
};

struct SignOptions {
  const Identity* Signer = nullptr;
  std::vector<const Identity*> ExtraCerts;  // intermediates to carry in the signature
  std::string Hash = "sha256";
  // Time-stamp the signature with this authority, at this Unix time (now when unset).
  const Identity* TSA = nullptr;
  std::optional<int64_t> TSATime;
  // Add the signature nested in the file's existing one instead of replacing it.
  bool Nest = false;
};

// Signs the image at `in` into `out` with osslsigncode; nothing reaches the network (the time
// stamp, when asked for, is made by osslsigncode itself from the authority's key).
base::Error SignPE(const std::filesystem::path& in,
                   const std::filesystem::path& out,
                   const SignOptions& opts);

// The PE checksum field's file offset in `image`.
size_t ChecksumOffset(const std::string& image);
// The file offset of the first section's raw data.
size_t FirstSectionOffset(const std::string& image);

// Re-signs the first signature of a signed image so that it carries `depth` further signatures,
// each nested in the one before (a copy of the first), and returns the new image. `width`
// copies sit side by side at the first level instead when `depth` is 1.
std::string NestSignatures(const std::string& signed_image, int depth, int width = 1);

// Where the Debian packages the signature tests read were extracted; empty when that was not
// done (scripts/fetch-test-packages.sh).
std::filesystem::path TestPackagesDir();

}  // namespace corvane::testing
