/*
 * Builds ZIP archives entirely in memory. Content goes through a raw deflate stream or is stored
 * as it is, and the archive is laid out as local headers with their data, then the central
 * directory, then the end record. Large streams come from compressing one block of a repeated byte
 * once and appending it many times, with the checksum combined arithmetically instead of read from
 * the inflated bytes. Such a stream then enters the archive as an entry's ready-made data.
 */
#include "internal/testing/zip_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "internal/base/strings.h"

namespace corvane::testing {

namespace {

constexpr size_t kChunk = 1 << 20;

// ZIP fields are little-endian, so the low byte goes first; bits above the 16th are dropped. With
// put32 on top, 0x04034b50 comes out as the bytes 50 4B 03 04.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

uint32_t crcOf(std::string_view data, uint32_t crc = 0) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Owns one zlib stream whose state carries over between calls of Run, so successive outputs join
// into a single deflate stream. Z_FINISH ends that stream and must be the last call.
class Deflater {
 public:
  Deflater() {
    // Negative window bits ask zlib for raw deflate without its header and trailer, which is the
    // form ZIP method 8 holds.
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string Run(std::string_view in, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) {
        throw std::runtime_error("deflate");
      }
      // A full buffer may mean that more output is pending, so the loop goes round again. If
      // nothing was left, deflate returns Z_BUF_ERROR with the buffer untouched, which adds no
      // bytes and ends a flush. Finishing goes on until Z_STREAM_END.
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

// For a size of 3 MiB + 5, the first chunk takes the prefix and fills up to 1 MiB, the repeated
// block is appended twice, and the tail holds the last 5 bytes.
RawDeflate DeflateRepeated(std::string_view prefix, char fill, uint64_t size) {
  if (prefix.size() >= kChunk || size < prefix.size()) {
    throw std::invalid_argument("DeflateRepeated: prefix too long for the size");
  }
  RawDeflate r;
  r.size = size;
  Deflater d;
  // After a full flush the stream is byte-aligned and what follows refers to nothing before it,
  // so one compressed block of `fill` decodes the same wherever it is repeated.
  std::string first(prefix);
  first.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, size)), fill);
  r.compressed = d.Run(first, Z_FULL_FLUSH);
  r.crc32 = crcOf(first);
  uint64_t left = size - first.size();
  if (left >= kChunk) {
    const std::string full(kChunk, fill);
    const uint32_t full_crc = crcOf(full);
    const std::string block = d.Run(full, Z_FULL_FLUSH);
    for (; left >= kChunk; left -= kChunk) {
      r.compressed += block;
      r.crc32 = static_cast<uint32_t>(crc32_combine(r.crc32, full_crc, kChunk));
    }
  }
  const std::string tail(static_cast<size_t>(left), fill);
  // Runs even when nothing is left, because the stream still needs its final block. An empty tail
  // has length 0 and leaves the combined checksum as it was.
  r.compressed += d.Run(tail, Z_FINISH);
  r.crc32 = static_cast<uint32_t>(crc32_combine(r.crc32, crcOf(tail), static_cast<z_off_t>(left)));
  return r;
}

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  // 2024-01-01 00:00 in MS-DOS form.
  constexpr uint32_t kDosTime = 0;
  constexpr uint32_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    std::string comp;
    uint32_t crc = 0;
    uint64_t usize = 0;
    uint32_t method = 0;
    // Raw data wins over the directory flag and over `data`. Otherwise a directory gets no
    // content, and a link's target is stored even when `deflate` is set.
    if (e.raw) {
      comp = e.raw->compressed;
      crc = e.raw->crc32;
      usize = e.raw->size;
      method = 8;
    } else if (!e.directory) {
      crc = crcOf(e.data);
      usize = e.data.size();
      if (e.deflate && !e.symlink) {
        Deflater d;
        comp = d.Run(e.data, Z_FINISH);
        method = 8;
      } else {
        comp = e.data;
      }
    }
    if (usize > 0xFFFFFFFFu || comp.size() > 0xFFFFFFFFu) {
      throw std::invalid_argument("BuildZip: entries above 4 GiB need ZIP64");
    }
    bool ascii = true;
    for (char c : e.name) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // Names in UTF-8 say so; other bytes stand for themselves (read as code page 437).
    const uint32_t flags = !ascii && base::ValidUTF8(e.name) ? 0x0800 : 0;
    uint32_t mode = e.directory ? 040755 : e.symlink ? 0120777 : 0100644;
    // The upper half holds the Unix mode and 0x10 is the MS-DOS directory bit: a directory gives
    // 0x41ED0010.
    uint32_t external = (mode << 16) | (e.directory ? 0x10 : 0);
    // Taken before the local header is written, so the central record points at the header and not
    // at the data.
    const uint32_t offset = static_cast<uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(comp.size()));
    put32(out, static_cast<uint32_t>(usize));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += comp;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made on Unix
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(comp.size()));
    put32(central, static_cast<uint32_t>(usize));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace corvane::testing
