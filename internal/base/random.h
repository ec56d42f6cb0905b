// Secure random bytes and the identifiers made from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::base {

// `n` bytes from the operating system's secure random source.
Result<std::vector<uint8_t>> SecureRandomBytes(size_t n);
// Lower-case hexadecimal text of `data`.
std::string HexLower(const uint8_t* data, size_t n);
std::string HexLower(std::string_view data);
// A random (version 4) UUID in its 36-character text form.
Result<std::string> NewUUIDv4();
// The version-4 UUID text made from the first 16 bytes of `bytes` (their version and variant
// bits set as a version-4 UUID has them): for identifiers derived from a digest.
std::string UUIDv4FromBytes(const uint8_t* bytes);
// Whether `s` is a UUID in its 36-character text form (hexadecimal digits in groups of 8-4-4-4-12
// joined by hyphens), as NewUUIDv4 writes it.
bool IsUUIDText(std::string_view s);

}  // namespace corvane::base
