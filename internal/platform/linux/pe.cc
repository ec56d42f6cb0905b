/*
 * Reads the structure of PE images from a byte source and computes their digests. ReadHeaders
 * comes first, and its Headers feed the rest: ReadCertificateTable follows the security directory,
 * ImageDigests needs both results to know which bytes to leave out, and VersionResource walks the
 * resource tree by virtual address. The functions share no state beyond these values. A
 * default-constructed Error means success, so each "if (Error err = ...)" branch is the failure
 * path.
 */
#include "internal/platform/linux/pe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::platform::pe {

namespace {

using base::Code;
using base::Error;
using base::Errorf;

constexpr size_t kMaxSections = 96;  // the Windows loader's own limit
constexpr size_t kMaxDirectories = 16;
constexpr size_t kReadChunk = 512 * 1024;
// Bounds one resource directory to 4096 entries of 8 bytes, 32 KiB, before its buffer is
// allocated.
constexpr size_t kMaxResourceEntries = 4096;
constexpr uint32_t kMaxVersionResource = 1u << 20;
constexpr uint32_t kResourceTypeVersion = 16;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit. The caller must have four readable bytes at p.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Padding in the certificate table is not covered by any digest, so it must hold nothing.
Error zeroFrom(const unsigned char* p, uint64_t from, uint64_t to) {
  // The range is half-open, and one whose start is at or past its end passes. ReadCertificateTable
  // relies on that when the last entry's length, rounded up to 8, runs beyond the table.
  for (uint64_t i = from; i < to; i++) {
    if (p[i] != 0) {
      return Error("la taula de certificats amaga dades fora de les signatures", Code::kDataLoss);
    }
  }
  return Error();
}

Error damaged(std::string what) {
  return Error("capçaleres PE malmeses: " + what, Code::kDataLoss);
}

}  // namespace

Error MemorySource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  // The subtraction is reached only once offset is known to lie within the data, so it cannot
  // wrap, whereas offset + n could for huge values.
  if (offset > data_.size() || n > data_.size() - offset) {
    return Error("lectura fora del fitxer", Code::kOutOfRange);
  }
  if (n > 0) {
    std::memcpy(buf, data_.data() + offset, n);
  }
  return Error();
}

base::Result<FileSource> FileSource::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return base::ErrnoError(errno, "open", path);
  }
  struct stat st {};
  // Asking the open descriptor rather than the path ties the type check and the size to the very
  // file that ReadAt will read, even if the path is replaced meanwhile. The size is taken once
  // here and bounds every later read.
  if (::fstat(fd.get(), &st) != 0) {
    return base::ErrnoError(errno, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(path + " no és un fitxer regular", Code::kInvalidArgument);
  }
  return FileSource(std::move(fd), static_cast<uint64_t>(st.st_size));
}

Error FileSource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > size_ || n > size_ - offset) {
    return Error("lectura fora del fitxer", Code::kOutOfRange);
  }
  auto* out = static_cast<char*>(buf);
  // pread may deliver fewer bytes than asked, so the loop advances until n is used up and retries
  // when a signal interrupts it. The range was checked against the size seen by Open, so a return
  // of 0 means the file has shrunk since.
  while (n > 0) {
    ssize_t r = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "read");
    }
    if (r == 0) {
      return Error("el fitxer s'ha escurçat mentre es llegia", Code::kDataLoss);
    }
    out += r;
    offset += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return Error();
}

// Headers are mapped at their file offsets, so there the address is the answer. Elsewhere the
// whole range must fit one section's raw data: with virtual address 0x1000, raw offset 0x400 and
// raw size 0x200, 16 bytes at 0x1010 give 0x410, while 16 bytes at 0x11F8 end at 0x1208 and give
// nullopt. The result is not compared with the file's size; readRVA does that.
std::optional<uint64_t> Headers::OffsetOf(uint32_t rva, uint32_t size) const {
  uint64_t end = static_cast<uint64_t>(rva) + size;
  if (end <= size_of_headers) {
    return rva;
  }
  for (const Section& s : sections) {
    if (rva >= s.virtual_address && end <= static_cast<uint64_t>(s.virtual_address) + s.raw_size) {
      return static_cast<uint64_t>(s.raw_offset) + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

base::Result<Headers> ReadHeaders(const ByteSource& src) {
  unsigned char dos[64];
  if (src.Size() < sizeof dos) {
    return Error("no és un fitxer PE: massa curt", Code::kInvalidArgument);
  }
  if (Error err = src.ReadAt(0, dos, sizeof dos)) {
    return err;
  }
  if (dos[0] != 'M' || dos[1] != 'Z') {
    return Error("no és un fitxer PE: falta la capçalera MZ", Code::kInvalidArgument);
  }
  // Held in 64 bits so that adding the header size cannot wrap, even for a field of 0xFFFFFFFF.
  uint64_t pe_offset = le32(dos + 0x3C);
  unsigned char coff[24];
  if (pe_offset + sizeof coff > src.Size()) {
    return Error("no és un fitxer PE: falta la signatura PE", Code::kInvalidArgument);
  }
  if (Error err = src.ReadAt(pe_offset, coff, sizeof coff)) {
    return err;
  }
  if (std::memcmp(coff, "PE\0\0", 4) != 0) {
    return Error("no és un fitxer PE: falta la signatura PE", Code::kInvalidArgument);
  }
  size_t nsections = le16(coff + 6);
  size_t opt_size = le16(coff + 20);
  if (nsections > kMaxSections) {
    return damaged(fmt::format("{} seccions", nsections));
  }
  Headers h;
  uint64_t opt = pe_offset + sizeof coff;
  // Two bytes are the least that hold the magic read below. The fuller length check has to wait
  // until the magic tells which layout applies.
  if (opt_size < 2 || opt + opt_size > src.Size()) {
    return damaged("capçalera opcional tallada");
  }
  std::vector<unsigned char> o(opt_size);
  if (Error err = src.ReadAt(opt, o.data(), o.size())) {
    return err;
  }
  uint16_t magic = le16(o.data());
  if (magic != 0x10b && magic != 0x20b) {
    return damaged(fmt::format("capçalera opcional desconeguda (0x{:X})", magic));
  }
  h.pe32plus = magic == 0x20b;
  // PE32+ has wider fields ahead of the directories, so their count sits at 108 instead of 92.
  // Requiring dirs_at bytes below also covers the reads at 60 and the CheckSum field at 64, whose
  // places are the same in both layouts.
  size_t count_at = h.pe32plus ? 108 : 92;
  size_t dirs_at = count_at + 4;
  if (opt_size < dirs_at) {
    return damaged("capçalera opcional massa curta");
  }
  h.checksum_offset = opt + 64;
  h.size_of_headers = le32(o.data() + 60);
  // The declared count is capped twice, by the 16 known directories and by the room left in the
  // optional header. A PE32+ header of 240 bytes has room for (240 - 112) / 8 = 16.
  size_t ndirs = std::min<size_t>(le32(o.data() + count_at), kMaxDirectories);
  ndirs = std::min(ndirs, (opt_size - dirs_at) / 8);
  for (size_t i = 0; i < ndirs; i++) {
    const unsigned char* d = o.data() + dirs_at + i * 8;
    h.directories.push_back({le32(d), le32(d + 4)});
  }
  if (ndirs > kSecurityDirectory) {
    h.security_entry_offset = opt + dirs_at + kSecurityDirectory * 8;
  }
  uint64_t table = opt + opt_size;
  if (table + nsections * 40 > src.Size()) {
    return damaged("taula de seccions tallada");
  }
  std::vector<unsigned char> st(nsections * 40);
  if (Error err = src.ReadAt(table, st.data(), st.size())) {
    return err;
  }
  for (size_t i = 0; i < nsections; i++) {
    const unsigned char* s = st.data() + i * 40;
    // The values follow the member order of Section, not the order in the file: virtual address,
    // virtual size, raw offset, raw size.
    h.sections.push_back({le32(s + 12), le32(s + 8), le32(s + 20), le32(s + 16)});
  }
  return h;
}

base::Result<CertificateTable> ReadCertificateTable(const ByteSource& src, const Headers& h) {
  CertificateTable t;
  DataDirectory d = h.Directory(kSecurityDirectory);
  // No entry in the headers, or an entry with a zero address or size, means an unsigned image.
  // That is a success with an empty table, whose offset of 0 tells ImageDigests to hash through to
  // the end of the file.
  if (h.security_entry_offset == 0 || d.address == 0 || d.size == 0) {
    return t;
  }
  uint64_t end = static_cast<uint64_t>(d.address) + d.size;
  if (end > src.Size()) {
    return Error(fmt::format("la taula de certificats ({} bytes a {}) passa del final del fitxer "
                             "({} bytes)",
                             d.size,
                             d.address,
                             src.Size()),
                 Code::kDataLoss);
  }
  // The table must start after its own directory entry. ImageDigests depends on this: otherwise
  // its range from the entry to the table would run backwards.
  if (d.address < h.security_entry_offset + 8) {
    return Error("la taula de certificats se solapa amb les capçaleres", Code::kDataLoss);
  }
  if (d.size > kMaxCertificateTable) {
    return Error(fmt::format("taula de certificats massa gran ({} bytes)", d.size),
                 Code::kResourceExhausted);
  }
  t.offset = d.address;
  t.size = d.size;
  std::string data(d.size, '\0');
  if (Error err = src.ReadAt(d.address, data.data(), data.size())) {
    return err;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t at = 0;
  while (at + 8 <= data.size()) {
    uint32_t len = le32(p + at);
    // Only a zero length after at least one entry ends the list; as the very first length it falls
    // through to the check below and is an error.
    if (len == 0 && at > 0) {
      break;  // zero padding after the last entry
    }
    if (len < 8 || at + len > data.size()) {
      return Error(fmt::format("entrada de la taula de certificats malmesa a {}", d.address + at),
                   Code::kDataLoss);
    }
    // Reached only when a further entry header follows the last one allowed, so a table with
    // exactly the maximum is not marked truncated.
    if (t.entries.size() == kMaxCertificateEntries) {
      t.truncated = true;
      break;
    }
    t.entries.push_back({le16(p + at + 4), le16(p + at + 6), d.address + at + 8, len - 8});
    // Entries start on 8-byte boundaries: a length of 13 moves on by 16, and the 3 bytes between
    // must be zero. The minimum covers a last entry whose padding was left off.
    uint64_t next = (static_cast<uint64_t>(len) + 7) & ~uint64_t{7};
    if (Error err = zeroFrom(p, at + len, std::min<uint64_t>(at + next, data.size()))) {
      return err;
    }
    at += next;
  }
  // Nothing but zeros may follow the entries: bytes there are covered by no signature.
  if (!t.truncated) {
    if (Error err = zeroFrom(p, at, data.size())) {
      return err;
    }
  }
  t.data = std::move(data);
  return t;
}

// Entry offsets count from the start of the file while data starts at the table, hence the
// subtraction: for a table at 0x5000, an entry at 0x5008 begins at position 8. The entry must come
// from this same table, and the view is valid only while the table's data stays in place.
std::string_view CertificateTable::Data(const CertificateEntry& e) const {
  return std::string_view(data).substr(e.offset - offset, e.length);
}

// Hashes the file as consecutive ranges with gaps for the excluded fields. With CheckSum at 0xD8
// and the security entry at 0x128, they are 0 to 0xD8, 0xDC to 0x128, and 0x130 to the table or
// the end of the file. The table must come from ReadCertificateTable on the same source and
// headers, since its offset and size are used as they stand. Results are raw digest bytes in the
// order of mds.
base::Result<std::vector<std::string>> ImageDigests(const ByteSource& src,
                                                    const Headers& h,
                                                    const CertificateTable& table,
                                                    const std::vector<const EVP_MD*>& mds) {
  struct Range {
    uint64_t from, to;
  };
  std::vector<Range> ranges;
  uint64_t size = src.Size();
  uint64_t body_end = table.offset != 0 ? table.offset : size;
  if (h.checksum_offset + 4 > body_end) {
    return damaged("capçaleres tallades");
  }
  ranges.push_back({0, h.checksum_offset});
  if (h.security_entry_offset != 0) {
    ranges.push_back({h.checksum_offset + 4, h.security_entry_offset});
    ranges.push_back({h.security_entry_offset + 8, body_end});
  } else {
    ranges.push_back({h.checksum_offset + 4, body_end});
  }
  // Bytes after the table belong to no signature, and anything appended to a signed image
  // must change its digest.
  if (table.offset != 0) {
    ranges.push_back({table.offset + table.size, size});
  }

  std::vector<std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>> ctxs;
  for (const EVP_MD* md : mds) {
    ctxs.emplace_back(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctxs.back() || EVP_DigestInit_ex(ctxs.back().get(), md, nullptr) != 1) {
      return Error("no s'ha pogut iniciar el resum", Code::kInternal);
    }
  }
  std::vector<unsigned char> buf(kReadChunk);
  for (const Range& r : ranges) {
    // Each chunk goes to every context before the next is read, so several algorithms cost one
    // read of the file. A range of 1200000 bytes takes two full chunks of 524288 and one of
    // 151424.
    for (uint64_t at = r.from; at < r.to;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), r.to - at));
      if (Error err = src.ReadAt(at, buf.data(), n)) {
        return err;
      }
      for (auto& c : ctxs) {
        EVP_DigestUpdate(c.get(), buf.data(), n);
      }
      at += n;
    }
  }
  std::vector<std::string> out;
  for (auto& c : ctxs) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c.get(), md, &len) != 1) {
      return Error("no s'ha pogut acabar el resum", Code::kInternal);
    }
    out.emplace_back(reinterpret_cast<const char*>(md), len);
  }
  return out;
}

namespace {

// Reads `n` bytes at virtual address `rva` of the image.
Error readRVA(const ByteSource& src, const Headers& h, uint32_t rva, void* buf, uint32_t n) {
  auto off = h.OffsetOf(rva, n);
  if (!off) {
    return damaged(fmt::format("recurs fora del fitxer (adreça 0x{:X})", rva));
  }
  // OffsetOf trusts the sizes given in the headers, which may claim more than the file holds, so
  // the end is compared with the real size here.
  if (*off + n > src.Size()) {
    return damaged(fmt::format("recurs fora del fitxer (adreça 0x{:X})", rva));
  }
  return src.ReadAt(*off, buf, n);
}

// The top bit of each 32-bit word is a flag and the other 31 bits are the value: a second word of
// 0x80000018 is a subdirectory at 0x18, and 0x18 alone is a data entry there.
struct ResourceEntry {
  uint32_t name;
  bool named;
  uint32_t offset;  // relative to the resource directory
  bool subdirectory;
};

base::Result<std::vector<ResourceEntry>> readResourceDirectory(const ByteSource& src,
                                                               const Headers& h,
                                                               const DataDirectory& root,
                                                               uint32_t offset) {
  unsigned char hdr[16];
  if (offset > root.size || root.size - offset < sizeof hdr) {
    return damaged("directori de recursos fora de lloc");
  }
  if (Error err = readRVA(src, h, root.address + offset, hdr, sizeof hdr)) {
    return err;
  }
  // Named and numbered entries are counted separately but stored as one run. The sum is taken in
  // size_t, as two 16-bit counts can exceed 65535. The test below divides the room left instead of
  // multiplying: in a root of 64 bytes, a directory at 16 has (64 - 16 - 16) / 8 = 4 places.
  size_t count = static_cast<size_t>(le16(hdr + 12)) + le16(hdr + 14);
  if (count > kMaxResourceEntries || (root.size - offset - sizeof hdr) / 8 < count) {
    return damaged("directori de recursos amb massa entrades");
  }
  std::vector<unsigned char> raw(count * 8);
  if (!raw.empty()) {
    if (Error err = readRVA(src,
                            h,
                            root.address + offset + static_cast<uint32_t>(sizeof hdr),
                            raw.data(),
                            static_cast<uint32_t>(raw.size()))) {
      return err;
    }
  }
  std::vector<ResourceEntry> out;
  for (size_t i = 0; i < count; i++) {
    uint32_t name = le32(raw.data() + i * 8);
    uint32_t data = le32(raw.data() + i * 8 + 4);
    out.push_back(
        {name & 0x7FFFFFFF, (name & 0x80000000) != 0, data & 0x7FFFFFFF, (data & 0x80000000) != 0});
  }
  return out;
}

}  // namespace

// Descends exactly three levels, type, name and language, to a data entry. The fixed depth means
// that directories pointing back at one another cannot make it loop. An absent type or an empty
// level gives nullopt, while an entry of the wrong kind is an error.
base::Result<std::optional<std::string>> VersionResource(const ByteSource& src, const Headers& h) {
  DataDirectory root = h.Directory(kResourceDirectory);
  if (root.address == 0 || root.size == 0) {
    return std::optional<std::string>();
  }
  auto types = readResourceDirectory(src, h, root, 0);
  if (!types.ok()) {
    return types.error();
  }
  auto type = std::find_if(types->begin(), types->end(), [](const ResourceEntry& e) {
    return !e.named && e.name == kResourceTypeVersion;
  });
  if (type == types->end()) {
    return std::optional<std::string>();
  }
  if (!type->subdirectory) {
    return damaged("entrada de recurs de versió sense directori");
  }
  auto names = readResourceDirectory(src, h, root, type->offset);
  if (!names.ok()) {
    return names.error();
  }
  if (names->empty()) {
    return std::optional<std::string>();
  }
  auto name = std::find_if(
      names->begin(), names->end(), [](const ResourceEntry& e) { return !e.named && e.name == 1; });
  if (name == names->end()) {
    name = names->begin();
  }
  if (!name->subdirectory) {
    return damaged("entrada de recurs de versió sense idiomes");
  }
  auto langs = readResourceDirectory(src, h, root, name->offset);
  if (!langs.ok()) {
    return langs.error();
  }
  if (langs->empty()) {
    return std::optional<std::string>();
  }
  const ResourceEntry& lang = langs->front();
  // Here the entry must be a leaf, and its 16-byte record must lie wholly inside the resource
  // directory. Testing the offset first keeps the subtraction from wrapping.
  if (lang.subdirectory || lang.offset > root.size || root.size - lang.offset < 16) {
    return damaged("entrada de dades del recurs de versió malmesa");
  }
  unsigned char entry[16];
  if (Error err = readRVA(src, h, root.address + lang.offset, entry, sizeof entry)) {
    return err;
  }
  // Unlike the directory offsets, this is an address in the image, so it is not added to
  // root.address.
  uint32_t rva = le32(entry);
  uint32_t size = le32(entry + 4);
  if (size > kMaxVersionResource) {
    return damaged(fmt::format("recurs de versió massa gran ({} bytes)", size));
  }
  // A size of 0 yields an empty string, not nullopt: the resource exists, and
  // FileVersionInfo::Parse then rejects it as cut short.
  std::string data(size, '\0');
  if (size > 0) {
    if (Error err = readRVA(src, h, rva, data.data(), size)) {
      return err;
    }
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace corvane::platform::pe
