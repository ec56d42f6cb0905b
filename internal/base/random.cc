/*
 * Reads random bytes from the kernel and turns bytes into hexadecimal and UUID text. NewUUIDv4
 * passes 16 fresh bytes to UUIDv4FromBytes, which formats them through HexLower; IsUUIDText checks
 * such text independently.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace corvane::base {

Result<std::vector<uint8_t>> SecureRandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the buffer is full.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError(errno, "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HexLower(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

std::string HexLower(std::string_view data) {
  return HexLower(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

Result<std::string> NewUUIDv4() {
  auto bytes = SecureRandomBytes(16);
  if (!bytes.ok()) {
    return bytes.error();
  }
  return UUIDv4FromBytes(bytes->data());
}

std::string UUIDv4FromBytes(const uint8_t* bytes) {
  uint8_t b[16];
  std::copy_n(bytes, 16, b);
  // The masks keep the other bits: 0xA5 becomes 0x45 here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = HexLower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool IsUUIDText(std::string_view s) {
  if (s.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Only the shape counts: either letter case passes, and the version and variant digits are not
    // checked.
    if (hyphen ? c != '-' : !hex) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::base
