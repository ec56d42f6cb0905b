// A fast test for pure ASCII text. Most record and event text is ASCII; knowing it lets callers
// skip the character-by-character UTF-8 work that only other text needs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::base {

// True when every byte of `s` is below 0x80 (so `s` is also valid UTF-8). Reads eight bytes at a
// time; the last, partial word is read overlapping the one before it.
inline bool IsASCII(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  const size_t n = s.size();
  auto word = [p](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  if (n >= 8) {
    uint64_t acc = word(n - 8);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {  // four independent words a round
      acc |= word(i) | word(i + 8) | word(i + 16) | word(i + 24);
    }
    for (; i + 8 <= n; i += 8) {
      acc |= word(i);
    }
    return (acc & kHigh) == 0;
  }
  if (n >= 4) {
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080U) == 0;
  }
  unsigned acc = 0;
  for (size_t i = 0; i < n; i++) {
    acc |= static_cast<unsigned char>(p[i]);
  }
  return acc < 0x80;
}

// The number of leading bytes of `s` below 0x80. Reads eight bytes at a time.
inline size_t ASCIIPrefix(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      if (uint64_t high = w & kHigh; high != 0) {
        return i + static_cast<size_t>(std::countr_zero(high)) / 8;
      }
    }
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    i++;
  }
  return i;
}

}  // namespace corvane::base
