/*
 * Hashes a byte range in one OpenSSL call and spells each byte as two digits, high half first:
 * 0xaf becomes "af".
 */
#include "internal/base/digest.h"

#include <openssl/evp.h>

namespace corvane::base {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace corvane::base
