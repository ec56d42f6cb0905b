// Content digests: SHA-256 of a text, as bytes or as lower-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::base {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest SHA256(std::string_view data);

// A digest of data handed over in pieces.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far; the hasher starts over afterwards.
  SHA256Digest Final();

 private:
  struct State;
  State* state_;
};
// The digest in 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace corvane::base
