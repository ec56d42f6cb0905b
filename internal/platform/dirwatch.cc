#include "internal/platform/dirwatch.h"

namespace corvane::platform {

namespace {

void putU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// The length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when the
// first byte does not start one (overlong forms and surrogates are not valid).
size_t utf8Sequence(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xc0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

std::string utf16Name(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  while (!name.empty()) {
    uint32_t cp = 0;
    size_t n = utf8Sequence(name, cp);
    if (n == 0) {
      // A byte that is not UTF-8 travels as a lone low surrogate.
      putU16(out, static_cast<uint16_t>(0xdc00 + static_cast<unsigned char>(name[0])));
      name.remove_prefix(1);
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putU16(out, static_cast<uint16_t>(0xd800 + (cp >> 10)));
      putU16(out, static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      putU16(out, static_cast<uint16_t>(cp));
    }
    name.remove_prefix(n);
  }
  return out;
}

constexpr size_t kHeaderBytes = 12;

}  // namespace

bool ChangeBatchWriter::Append(uint32_t action, std::string_view name) {
  std::string utf16 = utf16Name(name);
  // Records start on 4-byte boundaries: the previous one is padded up to here.
  size_t start = (batch_.size() + 3) & ~size_t{3};
  if (start + kHeaderBytes + utf16.size() > limit_) {
    return false;
  }
  if (!batch_.empty()) {
    batch_.resize(start, '\0');
    putU32(batch_, last_, static_cast<uint32_t>(start - last_));
  }
  batch_.resize(start + kHeaderBytes, '\0');
  putU32(batch_, start, 0);
  putU32(batch_, start + 4, action);
  putU32(batch_, start + 8, static_cast<uint32_t>(utf16.size()));
  batch_ += utf16;
  last_ = start;
  return true;
}

void ChangeBatchWriter::Clear() {
  batch_.clear();
  last_ = 0;
}

}  // namespace corvane::platform
