/*
 * Turns XML event texts into the bytes of an event log, built up in memory. BuildEvtx parses each
 * text, lets Encoder write its tree as binary XML tokens, wraps those in a record and appends it
 * to the last Chunk, opening another when the record does not fit. Names carry their own chunk
 * offset, so a record is valid only at the position it was encoded for. finishChunk fills in a
 * chunk's header after its last record is placed, and the file header holds the resulting chunk
 * count and next identifier.
 */
#include "internal/testing/evtx.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <pugixml.hpp>

#include "internal/testing/testing.h"

namespace corvane::testing {

namespace {

constexpr size_t kFileHeaderSize = 4096;
constexpr size_t kChunkSize = 65536;
constexpr size_t kChunkHeaderSize = 512;

// The put functions overwrite bytes that must already exist in `b`, with no bounds check; the add
// functions grow it. Both use the host's byte order, which has to be little-endian to match the
// format.
void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void add8(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
void add16(std::string& b, uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
void add32(std::string& b, uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

uint32_t crc(std::string_view a, std::string_view b = {}) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(a.data()), static_cast<uInt>(a.size()));
  c = crc32(c, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
  return static_cast<uint32_t>(c);
}

// Decodes UTF-8 by lead byte. A byte that starts no sequence, or whose sequence runs past the end,
// becomes U+FFFD and decoding resumes at the next byte. Continuation bytes are masked, not
// checked.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t n = 1;
    if (c0 < 0x80) {
      cp = c0;
    } else if ((c0 >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c0 >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c0 >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, split into 0x3D and 0x200, which gives 0xD83D
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Binary XML of one record. `base` is the chunk offset of the first byte of `out`, which inline
// names refer to.
class Encoder {
 public:
  Encoder(std::string& out, size_t base) : out_(out), base_(base) {}

  // For the root element of a chunk's first record, base_ is 512 + 24 + 4 = 540 and 7 bytes are
  // already written, so the stored offset is 540 + 7 + 4 = 551.
  void name(std::string_view n) {
    // Offset of the name structure, which follows right here (inline).
    add32(out_, static_cast<uint32_t>(base_ + out_.size() + 4));
    std::u16string u = utf16(n);
    uint32_t hash = 0;
    for (char16_t c : u) {
      hash = hash * 65599 + c;
    }
    add32(out_, 0);  // next name in the chunk's hash bucket: none
    add16(out_, static_cast<uint16_t>(hash & 0xFFFF));
    add16(out_, static_cast<uint16_t>(u.size()));
    out_.append(reinterpret_cast<const char*>(u.data()), u.size() * 2);
    add16(out_, 0);
  }

  // The length counts UTF-16 units and could wrap only above 65535 of them, which is more bytes
  // than a chunk holds, so BuildEvtx rejects such an event.
  void value(std::string_view text) {
    std::u16string u = utf16(text);
    add8(out_, 0x05);  // value
    add8(out_, 0x01);  // string
    add16(out_, static_cast<uint16_t>(u.size()));
    out_.append(reinterpret_cast<const char*>(u.data()), u.size() * 2);
  }

  // Recurses into child elements. Both size fields are written as 0 and patched once the bytes
  // they count exist.
  void element(const pugi::xml_node& node) {
    bool has_attrs = node.first_attribute() != nullptr;
    size_t start = out_.size();
    add8(out_, has_attrs ? 0x41 : 0x01);
    add16(out_, 0xFFFF);  // dependency identifier: none
    add32(out_, 0);       // size, filled below
    name(node.name());
    if (has_attrs) {
      size_t list_at = out_.size();
      add32(out_, 0);
      size_t list_start = out_.size();
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        // The 0x40 bit tells the reader that another attribute follows, so the last one must not
        // have it.
        add8(out_, a.next_attribute() ? 0x46 : 0x06);
        name(a.name());
        value(a.value());
      }
      put32(out_, list_at, static_cast<uint32_t>(out_.size() - list_start));
    }
    // Decides the closing token. Other kinds of children are not written, and the default parse
    // options drop whitespace-only text, so an element holding just spaces counts as empty.
    bool has_content = false;
    for (pugi::xml_node c : node.children()) {
      if (c.type() == pugi::node_element || c.type() == pugi::node_pcdata ||
          c.type() == pugi::node_cdata) {
        has_content = true;
      }
    }
    if (!has_content) {
      add8(out_, 0x03);  // close empty element
    } else {
      add8(out_, 0x02);  // close start element
      for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_element) {
          element(c);
        } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
          value(c.value());
        }
      }
      add8(out_, 0x04);  // end element
    }
    // The size field follows the token (1 byte) and the dependency identifier (2), hence start +
    // 3. It leaves out those 3 bytes and its own 4, hence minus 7.
    put32(out_, start + 3, static_cast<uint32_t>(out_.size() - start - 7));
  }

 private:
  std::string& out_;
  size_t base_;
};

struct Chunk {
  // Room for the header is reserved up front, so the string's length is also the chunk offset of
  // the next record.
  std::string bytes = std::string(kChunkHeaderSize, '\0');
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  size_t records = 0;
  size_t last_offset = 0;
};

// Call once per chunk and only with records in it: `records - 1` would wrap at zero, and a second
// call would take the padded length as the free offset.
void finishChunk(Chunk& c, uint64_t first_number) {
  size_t free_offset = c.bytes.size();
  c.bytes.resize(kChunkSize, '\0');
  std::string& b = c.bytes;
  std::memcpy(b.data(), "ElfChnk", 8);
  put64(b, 8, first_number);
  put64(b, 16, first_number + c.records - 1);
  put64(b, 24, c.first_id);
  put64(b, 32, c.last_id);
  put32(b, 40, 128);
  put32(b, 44, static_cast<uint32_t>(c.last_offset));
  put32(b, 48, static_cast<uint32_t>(free_offset));
  put32(b, 52, crc(std::string_view(b).substr(kChunkHeaderSize, free_offset - kChunkHeaderSize)));
  // Must come last, as it covers the fields set above. It steps over bytes 120 to 127, where the
  // result itself is stored.
  put32(b, 124, crc(std::string_view(b).substr(0, 120), std::string_view(b).substr(128, 384)));
}

}  // namespace

std::string BuildEvtx(const std::vector<std::string>& events, uint64_t first_identifier) {
  std::vector<Chunk> chunks(1);
  uint64_t id = first_identifier;
  for (const std::string& xml : events) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
      ADD_FAILURE() << "fixture XML does not parse: " << xml.substr(0, 200);
      continue;
    }
    // Builds the record for the end of `c` without changing `c`. The 24 header bytes are reserved
    // first and filled in last, when the size is known; that size includes its own copy in the
    // final 4 bytes.
    auto encode = [&](Chunk& c) {
      std::string rec(24, '\0');
      size_t offset = c.bytes.size();
      rec += std::string("\x0f\x01\x01\x00", 4);  // fragment header
      std::string body;
      Encoder enc(body, offset + rec.size());
      enc.element(doc.document_element());
      rec += body;
      add8(rec, 0x00);  // end of stream
      uint32_t size = static_cast<uint32_t>(rec.size() + 4);
      std::memcpy(rec.data(), "**\0\0", 4);
      put32(rec, 4, size);
      put64(rec, 8, id);
      put64(rec, 16, 0);  // written time: left zero, readers take TimeCreated
      add32(rec, size);
      return rec;
    };
    std::string rec = encode(chunks.back());
    if (chunks.back().bytes.size() + rec.size() > kChunkSize) {
      chunks.emplace_back();
      // Encoded again because the name offsets in the first attempt count from a position in the
      // previous chunk.
      rec = encode(chunks.back());
      if (chunks.back().bytes.size() + rec.size() > kChunkSize) {
        ADD_FAILURE() << "event too large for one chunk";
        // Drops the chunk just opened, so later events continue in the previous one; `id` is not
        // used up.
        chunks.pop_back();
        continue;
      }
    }
    Chunk& c = chunks.back();
    if (c.records == 0) {
      c.first_id = id;
    }
    c.last_id = id;
    c.last_offset = c.bytes.size();
    c.records++;
    c.bytes += rec;
    id++;
  }
  // Only the first chunk can be empty, when no event was stored; the result is then a file header
  // alone.
  size_t used = 0;
  for (const Chunk& c : chunks) {
    used += c.records > 0 ? 1 : 0;
  }
  std::string file(kFileHeaderSize, '\0');
  std::memcpy(file.data(), "ElfFile", 8);
  put64(file, 8, 0);
  put64(file, 16, used > 0 ? used - 1 : 0);
  put64(file, 24, id);
  put32(file, 32, 128);
  put16(file, 36, 1);
  put16(file, 38, 3);
  put16(file, 40, kFileHeaderSize);
  put16(file, 42, static_cast<uint16_t>(used));
  put32(file, 124, crc(std::string_view(file).substr(0, 120)));
  // Record numbers start at 1 whatever the identifiers do: with first_identifier 100 and chunks of
  // 3 and 2 records, the second chunk has numbers 4 to 5 and identifiers 103 to 104.
  uint64_t number = 1;
  for (Chunk& c : chunks) {
    if (c.records == 0) {
      continue;
    }
    finishChunk(c, number);
    number += c.records;
    file += c.bytes;
  }
  return file;
}

void WriteEvtx(const std::filesystem::path& path,
               const std::vector<std::string>& events,
               uint64_t first_identifier) {
  WriteFile(path, BuildEvtx(events, first_identifier));
}

}  // namespace corvane::testing
