// A reader of PE images (executables, libraries, drivers, EFI programs) for what signature
// verification and version resources need: the headers, the section table, the data
// directories, the certificate table and the bytes an Authenticode digest covers.
//
// Every offset and size read from the file is checked against the file before use: the files
// come from anyone who can write to disk.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace corvane::platform::pe {

// Random access to the bytes of an image.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly `n` bytes at `offset`; an error when fewer are there.
  virtual base::Error ReadAt(uint64_t offset, void* buf, size_t n) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  base::Error ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  std::string_view data_;
};

// A file read with pread, never mapped: a file cut short while it is read gives an error, not a
// fault.
class FileSource final : public ByteSource {
 public:
  static base::Result<FileSource> Open(const std::string& path);
  uint64_t Size() const override { return size_; }
  base::Error ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  FileSource(base::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  base::UniqueFd fd_;
  uint64_t size_ = 0;
};

struct Section {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
};

struct DataDirectory {
  uint32_t address = 0;  // a virtual address, except for the certificate table: a file offset
  uint32_t size = 0;
};

inline constexpr int kResourceDirectory = 2;
inline constexpr int kSecurityDirectory = 4;

struct Headers {
  bool pe32plus = false;
  uint64_t checksum_offset = 0;  // file offset of the CheckSum field
  // File offset of the certificate table's entry among the data directories; 0 when the image
  // has too few directories to hold one.
  uint64_t security_entry_offset = 0;
  uint32_t size_of_headers = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;

  DataDirectory Directory(int index) const {
    return index < static_cast<int>(directories.size()) ? directories[index] : DataDirectory{};
  }
  // The file offset of `size` bytes at virtual address `rva`; nullopt when they do not lie in
  // the file's headers or in one section's raw data.
  std::optional<uint64_t> OffsetOf(uint32_t rva, uint32_t size) const;
};

// Error codes of ReadHeaders: kInvalidArgument when the bytes are not a PE image at all,
// kDataLoss when they are one whose headers are damaged or cut short.
base::Result<Headers> ReadHeaders(const ByteSource& src);

// One entry (WIN_CERTIFICATE) of the certificate table.
struct CertificateEntry {
  uint16_t revision = 0;
  uint16_t type = 0;    // 2: PKCS#7 SignedData
  uint64_t offset = 0;  // of the certificate data, after the entry's 8-byte header
  uint32_t length = 0;  // of the certificate data
};

inline constexpr uint16_t kCertTypePKCSSignedData = 2;
// Real signatures are a few kilobytes; a table far larger is not read.
inline constexpr uint32_t kMaxCertificateTable = 16u << 20;
inline constexpr size_t kMaxCertificateEntries = 16;

struct CertificateTable {
  uint64_t offset = 0;  // file offset of the table; 0 when the image has none
  uint32_t size = 0;
  std::vector<CertificateEntry> entries;
  // More entries than kMaxCertificateEntries were present; the rest was not read.
  bool truncated = false;
  std::string data;  // the whole table

  // The certificate data of one of this table's entries.
  std::string_view Data(const CertificateEntry& e) const;
};

// The certificate table the security directory points at. An image without one gives an empty
// table; a table that lies outside the file, is too large or whose entries do not fit gives an
// error (code kDataLoss, or kResourceExhausted for a table too large).
base::Result<CertificateTable> ReadCertificateTable(const ByteSource& src, const Headers& h);

// The Authenticode digests of the image with each of `mds`, in one pass over the file: every
// byte except the CheckSum field, the certificate table's directory entry and the certificate
// table itself.
base::Result<std::vector<std::string>> ImageDigests(const ByteSource& src,
                                                    const Headers& h,
                                                    const CertificateTable& table,
                                                    const std::vector<const EVP_MD*>& mds);

// The data of the first version resource (type 16) of the image: the first name (1 when
// present) and its first language. Nullopt when the image has none; an error when the
// resource directory is damaged.
base::Result<std::optional<std::string>> VersionResource(const ByteSource& src, const Headers& h);

}  // namespace corvane::platform::pe
