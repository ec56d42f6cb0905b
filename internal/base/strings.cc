/*
 * Works on text as raw bytes, either as ASCII, where bytes from 0x80 up pass through untouched, or
 * as UTF-8. DecodeRune is the base of the UTF-8 side: trimming, validation and repair step through
 * a string by the size it reports. They tell a decoding failure from a real U+FFFD by that size, 1
 * against 3. CutUTF8 looks only at continuation bits and FindText only compares bytes, so neither
 * needs valid input. Functions that return a view point into the caller's bytes, which must
 * outlive the result.
 */
#include "internal/base/strings.h"

#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::base {

// Empty input gives U+FFFD with size 0, so a loop that advances by size must test for the end
// itself. Every other failure gives size 1, and decoding can resume at the next byte.
char32_t DecodeRune(std::string_view s, size_t& size) {
  constexpr char32_t kError = 0xFFFD;
  size = 1;
  if (s.empty()) {
    size = 0;
    return kError;
  }
  // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    return c0;
  }
  // Checks the bound before reading, so a character cut off by the end of the input is an error
  // and not a read past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have a
  // one-byte form. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) {
      return kError;
    }
    size = 2;
    return static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F));
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) {
      return kError;
    }
    char32_t r = static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    // Refuses values that fit in fewer bytes (E0 9F BF would be 0x7FF) and surrogates (ED A0 80
    // would be 0xD800).
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) {
      return kError;
    }
    size = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) {
      return kError;
    }
    char32_t r = static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                       ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    // F0 8F BF BF would be 0xFFFF, which fits in three bytes, and F4 90 80 80 would be 0x110000,
    // past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) {
      return kError;
    }
    size = 4;
    return r;
  }
  return kError;
}

namespace {
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths. The zero-width U+200B lies just outside
      // and is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // ASCII ends, by far the usual, are answered without decoding.
  auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty()) {
    if (auto c = static_cast<unsigned char>(s.front()); c < 0x80) {
      if (!asciiSpace(c)) {
        break;
      }
      s.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s, n);
    if (!isUnicodeSpace(r) || (r == 0xFFFD && n == 1)) {
      break;
    }
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    if (auto c = static_cast<unsigned char>(s.back()); c < 0x80) {
      if (!asciiSpace(c)) {
        break;
      }
      s.remove_suffix(1);
      continue;
    }
    // Walk back to the start of the last character.
    size_t start = s.size() - 1;
    // Looks at no more than the last four bytes, the longest a character can be. For E3 80 80 it
    // goes back two bytes to E3.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(start), n);
    // The decoded character must reach exactly to the end. In C2 A0 80 the no-break space is
    // followed by a stray byte, so nothing is removed.
    if (start + n != s.size() || !isUnicodeSpace(r)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// An empty needle is found everywhere, even in an empty haystack.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    return true;
  }
  if (needle.size() > haystack.size()) {
    return false;
  }
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) {
      return true;
    }
  }
  return false;
}

namespace {
// Whether the needle's bytes after its first two follow at `at` (compared in place: most
// candidates differ at once, where a call to memcmp would cost more than the comparison).
bool restMatches(const char* at, std::string_view needle) {
  // Has no bound check: callers pass only positions where the whole needle still fits.
  for (size_t k = 2; k < needle.size(); k++) {
    if (at[k] != needle[k]) {
      return false;
    }
  }
  return true;
}
}  // namespace

size_t FindText(std::string_view haystack, std::string_view needle, size_t pos) {
  const size_t n = haystack.size();
  const size_t m = needle.size();
  // pos > n comes first, as n - pos would otherwise wrap round to a huge number.
  if (pos > n || n - pos < m) {
    return std::string_view::npos;
  }
  // The search below reads needle[1], so needles of zero or one byte go to the library.
  if (m < 2) {
    return haystack.find(needle, pos);
  }
  const char* h = haystack.data();
  const size_t last = n - m;  // the last position a match can start at
  size_t i = pos;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  // Loads at i and i + 1: sixteen bytes each, so i + 17 <= n.
  for (; i + 17 <= n && i <= last; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 1));
    // Bit k is set when h[i + k] and h[i + k + 1] equal the needle's first two bytes.
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    // Bits are taken from the lowest up, and hits & (hits - 1) clears the one just tried, so the
    // first match in the text wins.
    for (; hits != 0; hits &= hits - 1) {
      size_t at = i + static_cast<size_t>(std::countr_zero(hits));
      // From here the needle would run past the end, and the remaining candidates lie further on
      // still.
      if (at > last) {
        return std::string_view::npos;
      }
      if (restMatches(h + at, needle)) {
        return at;
      }
    }
  }
#endif
  // Finishes what is too short for a block, or does the whole search without SSE2. With n = 40 and
  // m = 5, blocks cover positions 0 to 31 and this loop 32 to 35.
  for (; i <= last; i++) {
    if (h[i] == needle[0] && h[i + 1] == needle[1] && restMatches(h + i, needle)) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), n);
    // The size separates a failure from a U+FFFD properly encoded in the text, which is valid.
    if (r == 0xFFFD && n == 1) {
      return false;
    }
    i += n;
  }
  return true;
}

// Each branch puts the high bits in the lead byte and six bits in each byte after it: 0xE9 becomes
// C3 A9. Nothing is checked here; a surrogate would come out as three bytes that DecodeRune
// refuses.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), n);
    if (r == 0xFFFD && n == 1) {
      // One replacement for each bad byte, so a euro sign missing its last byte (E2 82) becomes
      // two, and the result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) {
    return s;
  }
  // s[end] is the first byte left out; step back while it continues a character (at most the
  // three continuation bytes a character can have).
  size_t end = max_bytes;
  // s[end] exists because s is longer than max_bytes. For "a€b" and a limit of 3, end goes from 3
  // to 1, the euro sign's first byte, and "a" is returned.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; i++) {
    end--;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    end = max_bytes;  // not UTF-8 at all here: cut at the byte limit
  }
  return s.substr(0, end);
}

}  // namespace corvane::base
