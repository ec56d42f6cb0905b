/*
 * Builds small PE images byte by byte, makes throw-away certificates and CRLs with OpenSSL, and
 * signs images with the osslsigncode program. BuildPE lays out sections and, when asked, a version
 * resource from BuildVersionInfo. TestPKI produces an Identity with its key and certificate both
 * in memory and as PEM files, which SignPE passes on by path. NestSignatures then rewrites the
 * signature of an already signed image. Certificate helpers throw on failure, while SignPE returns
 * an error.
 */
#include "internal/testing/pe_fixture.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "internal/base/context.h"
#include "internal/platform/exec.h"

namespace corvane::testing {

namespace {

namespace fs = std::filesystem;

// The put helpers write little-endian into bytes that must already exist; they never grow the
// string.
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}
void put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}
// Rounds up to a multiple of a, which must not be zero: 0x201 with 0x200 gives 0x400, while 0x200
// stays 0x200.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
void pad4(std::string& s) { s.resize(alignUp(s.size(), 4), '\0'); }

// Right for ASCII only, since each byte simply gets a zero high byte.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// One block of a version resource: header, key, value and children, each 32-bit aligned.
std::string versionBlock(std::string_view key,
                         bool text,
                         const std::string& value,
                         uint16_t value_length,
                         const std::vector<std::string>& children) {
  // Six bytes are held back for the total length, value length and type, written at the end once
  // the size is known.
  std::string b(6, '\0');
  b += utf16(key);
  b.append(2, '\0');
  pad4(b);
  b += value;
  for (const std::string& c : children) {
    pad4(b);
    b += c;
  }
  // The length includes padding between children but not padding after this block, which the
  // parent adds before the next child. It is a 16-bit field, so a block has to stay below 64 KiB.
  put16(b, 0, static_cast<uint16_t>(b.size()));
  put16(b, 2, value_length);
  put16(b, 4, text ? 1 : 0);
  return b;
}

}  // namespace

// Works from the inside out, because each block's length covers its finished children: strings,
// their table, StringFileInfo, then the root block with the fixed info as its value.
std::string BuildVersionInfo(const VersionStrings& req) {
  std::vector<std::string> strings;
  for (const auto& [name, value] : req.strings) {
    std::string v = utf16(value);
    v.append(2, '\0');
    // The count includes the terminator. "abc" is 4 in characters, or 8 when lengths_in_bytes asks
    // for the byte count.
    auto len = static_cast<uint16_t>(req.lengths_in_bytes ? v.size() : v.size() / 2);
    strings.push_back(versionBlock(name, true, v, len, {}));
  }
  // The key is eight hex digits: language 0x0409 with code page 0x04B0 gives "040904b0".
  std::string table_key = fmt::format("{:04x}{:04x}", req.language, req.code_page);
  std::string table = versionBlock(table_key, true, "", 0, strings);
  std::vector<std::string> children = {versionBlock("StringFileInfo", true, "", 0, {table})};
  if (req.translation) {
    std::string pair(4, '\0');
    put16(pair, 0, req.language);
    put16(pair, 2, req.code_page);
    children.push_back(versionBlock(
        "VarFileInfo", true, "", 0, {versionBlock("Translation", false, pair, 4, {})}));
  }
  std::string fixed(52, '\0');
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 4, 0x00010000);
  put32(fixed, 8, 0x00010002);  // file version 1.2.3.4
  put32(fixed, 12, 0x00030004);
  put32(fixed, 16, 0x00010002);  // product version 1.2.3.4
  put32(fixed, 20, 0x00030004);
  put32(fixed, 32, 0x00040004);  // VOS_NT_WINDOWS32
  put32(fixed, 36, 1);           // VFT_APP
  return versionBlock("VS_VERSION_INFO", false, fixed, 52, children);
}

// Lays out the sections first, fixing addresses and file offsets, then fills one zeroed buffer
// with headers and contents. At least one section is needed, from Sections or from the version
// resource, because the header reads sections[0]. RawVersion wins over Version when both are set.
std::string BuildPE(const PEOptions& opts) {
  constexpr size_t kFileAlign = 0x200;
  constexpr size_t kSectionAlign = 0x1000;
  constexpr size_t kPEOffset = 0x80;
  const size_t opt_size = opts.PE32Plus ? 240 : 224;

  std::vector<std::pair<std::string, std::string>> sections;  // name, contents
  for (size_t i = 0; i < opts.Sections.size(); i++) {
    sections.emplace_back(i == 0 ? ".text" : fmt::format(".text{}", i), opts.Sections[i]);
  }
  std::optional<std::string> vinfo = opts.RawVersion;
  if (!vinfo && opts.Version) {
    vinfo = BuildVersionInfo(*opts.Version);
  }
  // Without a version this index is one past the last section, so the comparisons with it below
  // never match.
  size_t rsrc_index = sections.size();
  if (vinfo) {
    sections.emplace_back(".rsrc", "");
  }

  // DOS area, signature and COFF header (24 bytes), optional header and 40 bytes per section.
  // PE32+ with one section ends at 128 + 24 + 240 + 40 = 432, rounded up to 0x200.
  size_t headers_end = kPEOffset + 24 + opt_size + 40 * sections.size();
  size_t size_of_headers = alignUp(headers_end, kFileAlign);
  std::vector<uint32_t> rvas, offsets;
  uint32_t rva = kSectionAlign;
  size_t off = size_of_headers;
  for (size_t i = 0; i < sections.size(); i++) {
    if (i == rsrc_index) {
      // Resource tree: type 16, name 1, the version language, one data entry, then the data.
      std::string r(0x58, '\0');
      // Each directory is 16 bytes plus one 8-byte entry, so they sit at 0, 0x18 and 0x30, the
      // data entry at 0x48 and the data at 0x58. The high bit in an offset marks a further
      // directory; 0x48 lacks it and is a leaf.
      put16(r, 14, 1);
      put32(r, 16, 16);
      put32(r, 20, 0x80000018);
      put16(r, 0x18 + 14, 1);
      put32(r, 0x18 + 16, 1);
      put32(r, 0x18 + 20, 0x80000030);
      put16(r, 0x30 + 14, 1);
      put32(r, 0x30 + 16, opts.Version ? opts.Version->language : 0x0409);
      put32(r, 0x30 + 20, 0x48);
      // A data entry holds an image address rather than an offset in the section, so the tree
      // can't be built before rva is known.
      put32(r, 0x48, rva + 0x58);
      put32(r, 0x48 + 4, static_cast<uint32_t>(vinfo->size()));
      r += *vinfo;
      sections[i].second = r;
    }
    rvas.push_back(rva);
    offsets.push_back(static_cast<uint32_t>(off));
    // An empty section still takes one page of addresses, so no two sections share an RVA, but it
    // takes no space in the file.
    rva += static_cast<uint32_t>(
        alignUp(std::max<size_t>(sections[i].second.size(), 1), kSectionAlign));
    off += alignUp(sections[i].second.size(), kFileAlign);
  }

  std::string img(off, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  put32(img, 0x3C, kPEOffset);
  std::memcpy(img.data() + kPEOffset, "PE\0\0", 4);
  size_t coff = kPEOffset + 4;
  put16(img, coff, opts.PE32Plus ? 0x8664 : 0x014C);
  put16(img, coff + 2, static_cast<uint16_t>(sections.size()));
  put16(img, coff + 16, static_cast<uint16_t>(opt_size));
  put16(img, coff + 18, opts.PE32Plus ? 0x0022 : 0x0102);
  size_t o = coff + 20;
  put16(img, o, opts.PE32Plus ? 0x20B : 0x10B);
  img[o + 2] = 14;  // linker version
  put32(img, o + 4, static_cast<uint32_t>(alignUp(sections[0].second.size(), kFileAlign)));
  put32(img, o + 16, kSectionAlign);  // entry point
  put32(img, o + 20, kSectionAlign);  // base of code
  // The image base is 8 bytes at offset 24 in PE32+ and 4 bytes at offset 28 in PE32. The fields
  // from 32 to 68 sit at the same place in both.
  if (opts.PE32Plus) {
    put64(img, o + 24, 0x140000000ULL);
  } else {
    put32(img, o + 28, 0x400000);
  }
  put32(img, o + 32, kSectionAlign);
  put32(img, o + 36, kFileAlign);
  put16(img, o + 40, 6);    // operating system version
  put16(img, o + 48, 6);    // subsystem version
  put32(img, o + 56, rva);  // size of image
  put32(img, o + 60, static_cast<uint32_t>(size_of_headers));
  put16(img, o + 68, 3);  // console
  size_t dirs;
  // The four stack and heap sizes are 8 bytes wide in PE32+ and 4 in PE32, which is why the data
  // directories start at 112 or 96.
  if (opts.PE32Plus) {
    put64(img, o + 72, 0x100000);
    put64(img, o + 80, 0x1000);
    put64(img, o + 88, 0x100000);
    put64(img, o + 96, 0x1000);
    put32(img, o + 108, 16);
    dirs = o + 112;
  } else {
    put32(img, o + 72, 0x100000);
    put32(img, o + 76, 0x1000);
    put32(img, o + 80, 0x100000);
    put32(img, o + 84, 0x1000);
    put32(img, o + 92, 16);
    dirs = o + 96;
  }
  if (vinfo) {
    // Directory entries are 8 bytes each, and the resource table is the one at index 2.
    put32(img, dirs + 2 * 8, rvas[rsrc_index]);
    put32(img, dirs + 2 * 8 + 4, static_cast<uint32_t>(sections[rsrc_index].second.size()));
  }
  size_t sh = o + opt_size;
  for (size_t i = 0; i < sections.size(); i++) {
    size_t s = sh + i * 40;
    // The name field is 8 bytes: longer names are cut, shorter ones keep the zero fill.
    std::memcpy(
        img.data() + s, sections[i].first.data(), std::min<size_t>(8, sections[i].first.size()));
    // The virtual size is the real length, at least 1 to agree with the page reserved above; the
    // raw size is rounded to the file alignment.
    put32(img, s + 8, static_cast<uint32_t>(std::max<size_t>(sections[i].second.size(), 1)));
    put32(img, s + 12, rvas[i]);
    put32(img, s + 16, static_cast<uint32_t>(alignUp(sections[i].second.size(), kFileAlign)));
    put32(img, s + 20, offsets[i]);
    put32(img, s + 36, i == rsrc_index ? 0x40000040 : 0x60000020);
    std::memcpy(img.data() + offsets[i], sections[i].second.data(), sections[i].second.size());
  }
  // The overlay follows the last section, and no header field counts it.
  return img + opts.Overlay;
}

// Signature and COFF header take 24 bytes and the checksum is 64 bytes into the optional header,
// in PE32 and PE32+ alike. For an image from BuildPE that is 0x80 + 88 = 0xD8.
size_t ChecksumOffset(const std::string& image) { return get32(image, 0x3C) + 24 + 64; }

// Finds the section table by the optional header size stored in the image, then reads the raw data
// offset of its first entry. The image must have at least one section.
size_t FirstSectionOffset(const std::string& image) {
  size_t pe = get32(image, 0x3C);
  size_t opt_size = static_cast<unsigned char>(image[pe + 20]) |
                    (static_cast<unsigned char>(image[pe + 21]) << 8);
  return get32(image, pe + 24 + opt_size + 20);
}

namespace {

// The shared_ptr frees the key, so copies of an Identity can share it.
std::shared_ptr<EVP_PKEY> newKey(KeyType type) {
  EVP_PKEY* k = type == KeyType::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (k == nullptr) {
    throw std::runtime_error("key generation failed");
  }
  return {k, EVP_PKEY_free};
}

// The offset counts from the current time; a negative one lies in the past.
void setTime(ASN1_TIME* t, std::chrono::seconds offset) {
  X509_time_adj_ex(t, 0, static_cast<long>(offset.count()), nullptr);
}

// The context lets OpenSSL derive values such as "hash" and "keyid:always" from the subject and
// issuer certificates. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    throw std::runtime_error("bad extension");
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

template <typename F>
void writePEM(const fs::path& path, F&& write) {
  BIO* b = BIO_new_file(path.c_str(), "w");
  if (b == nullptr || write(b) != 1) {
    // BIO_free accepts null, so this covers a failed open as well as a failed write.
    BIO_free(b);
    throw std::runtime_error("cannot write " + path.string());
  }
  BIO_free(b);
}

std::string certPEM(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so it is copied before the BIO is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

// A null issuer makes a self-signed certificate: the new certificate then supplies its own issuer
// name and signing key. Signing comes after the names, dates, key and extensions, since the
// signature covers them.
Identity TestPKI::make(const Identity* issuer, const CertRequest& req) {
  Identity id;
  id.name = req.common_name;
  id.key = newKey(req.key);
  id.serial = next_serial_++;
  X509* c = X509_new();
  id.cert.reset(c, X509_free);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), id.serial);
  X509_NAME* name = X509_get_subject_name(c);
  if (!req.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name,
                               "CN",
                               MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.common_name.c_str()),
                               -1,
                               -1,
                               0);
  }
  for (const auto& [field, value] : req.subject) {
    X509_NAME_add_entry_by_txt(name,
                               field.c_str(),
                               MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1,
                               -1,
                               0);
  }
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer_cert));
  setTime(X509_getm_notBefore(c), req.not_before);
  setTime(X509_getm_notAfter(c), req.not_after);
  X509_set_pubkey(c, id.key.get());
  // The hash is taken from the certificate's public key, so the key has to be set before this.
  addExt(c, signer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    addExt(c, signer_cert, NID_authority_key_identifier, "keyid:always");
  }
  if (req.ca) {
    addExt(c, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(c, signer_cert, NID_basic_constraints, "CA:FALSE");
    addExt(c, signer_cert, NID_key_usage, "critical,digitalSignature");
  }
  switch (req.usage) {
    case Usage::kCodeSigning:
      addExt(c, signer_cert, NID_ext_key_usage, "codeSigning");
      break;
    case Usage::kTimeStamping:
      addExt(c, signer_cert, NID_ext_key_usage, "critical,timeStamping");
      break;
    case Usage::kServerAuth:
      addExt(c, signer_cert, NID_ext_key_usage, "serverAuth");
      break;
    case Usage::kNone:
      break;
  }
  if (!req.alt_names.empty()) {
    addExt(c,
           signer_cert,
           NID_subject_alt_name,
           fmt::format("{}", fmt::join(req.alt_names, ",")).c_str());
  }
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : id.key.get();
  if (X509_sign(c, signing_key, EVP_sha256()) <= 0) {
    throw std::runtime_error("certificate signing failed");
  }
  // The serial keeps file names apart when one TestPKI makes several certificates with the same
  // common name.
  std::string base = fmt::format("{}-{}", id.serial, req.common_name.empty() ? "anon" : "id");
  id.cert_pem = dir_ / (base + ".crt.pem");
  id.key_pem = dir_ / (base + ".key.pem");
  writePEM(id.cert_pem, [&](BIO* b) { return PEM_write_bio_X509(b, c); });
  writePEM(id.key_pem, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return id;
}

// Forces the CA flag on a copy, whatever the request says. Issue leaves the flag alone, so an
// intermediate authority needs ca set in its request.
Identity TestPKI::Root(const CertRequest& req) {
  CertRequest s = req;
  s.ca = true;
  return make(nullptr, s);
}

Identity TestPKI::Issue(const Identity& issuer, const CertRequest& req) {
  return make(&issuer, req);
}

// Returns a signed PEM list. With no revoked identities the list is empty but still signed, and a
// negative valid_for makes one that has already expired.
std::string TestPKI::CRL(const Identity& issuer,
                         const std::vector<const Identity*>& revoked,
                         std::chrono::seconds valid_for) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
  ASN1_TIME* last = ASN1_TIME_new();
  ASN1_TIME* next = ASN1_TIME_new();
  // Starting an hour back keeps the list from being dated later than the moment a test checks it.
  setTime(last, -std::chrono::hours(1));
  setTime(next, valid_for);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const Identity* r : revoked) {
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, r->serial);
    X509_REVOKED_set_serialNumber(rev, serial);
    X509_REVOKED_set_revocationDate(rev, last);
    // The list takes ownership of rev here, while the serial was copied into it and is still ours
    // to free.
    X509_CRL_add0_revoked(crl, rev);
    ASN1_INTEGER_free(serial);
  }
  // Sorts the entries by serial, before signing because the signature covers their order.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.key.get(), EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_CRL_free(crl);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  return pem;
}

// Writes the certificates in the given order, then the extra PEM text, such as a list from CRL. An
// existing file of that name is replaced.
fs::path TestPKI::Bundle(const std::string& name,
                         const std::vector<const Identity*>& certs,
                         const std::vector<std::string>& extra_pem) {
  fs::path p = dir_ / name;
  std::ofstream out(p, std::ios::binary);
  for (const Identity* c : certs) {
    out << certPEM(c->cert.get());
  }
  for (const std::string& pem : extra_pem) {
    out << pem;
  }
  return p;
}

// Runs osslsigncode on `in` and moves the result to `out` only after it succeeds, so a failed
// signing leaves an existing `out` as it was.
base::Error SignPE(const fs::path& in, const fs::path& out, const SignOptions& opts) {
  if (opts.Signer == nullptr) {
    return base::Error("no signer");
  }
  fs::path certs = out.string() + ".certs.pem";
  {
    // The inner scope closes the file, and so flushes it, before the child process reads it. The
    // signer's certificate goes first.
    std::ofstream c(certs, std::ios::binary);
    c << certPEM(opts.Signer->cert.get());
    for (const Identity* e : opts.ExtraCerts) {
      c << certPEM(e->cert.get());
    }
  }
  std::vector<std::string> argv = {"osslsigncode",
                                   "sign",
                                   "-certs",
                                   certs.string(),
                                   "-key",
                                   opts.Signer->key_pem.string(),
                                   "-h",
                                   opts.Hash,
                                   "-n",
                                   "Corvane test"};
  if (opts.TSA != nullptr) {
    // TSATime fixes the timestamp for tests that need a given moment; otherwise it is the current
    // time.
    int64_t t = opts.TSATime.value_or(static_cast<int64_t>(std::time(nullptr)));
    argv.insert(argv.end(),
                {"-TSA-certs",
                 opts.TSA->cert_pem.string(),
                 "-TSA-key",
                 opts.TSA->key_pem.string(),
                 "-TSA-time",
                 std::to_string(t)});
  }
  if (opts.Nest) {
    argv.emplace_back("-nest");
  }
  fs::path tmp = out.string() + ".tmp";
  argv.insert(argv.end(), {"-in", in.string(), "-out", tmp.string()});
  auto res = platform::RealCommandRunner().Run(
      base::Context::Background(), argv, std::chrono::seconds(60));
  std::error_code ec;
  fs::remove(certs, ec);
  // Two failures are told apart: the command could not be run to its end, or it ran and exited
  // non-zero, in which case its output goes into the error.
  if (!res.ok()) {
    return res.error();
  }
  if (res->exit_code != 0) {
    fs::remove(tmp, ec);
    return base::Errorf("osslsigncode: exit {}: {}{}", res->exit_code, res->out, res->err);
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    return base::Errorf("rename: {}", ec.message());
  }
  return base::Error();
}

// Depth 1 with a width above 1 puts that many copies side by side in the outer signature.
// Otherwise width is ignored and the copies form a chain: depth 2 gives the outer signature, one
// inside it and one more inside that. Depth 0 adds none. The image must already be signed, with
// its certificate table last, because whatever follows the table's offset is replaced.
std::string NestSignatures(const std::string& signed_image, int depth, int width) {
  size_t pe = get32(signed_image, 0x3C);
  // The optional header magic 0x20B is stored little-endian, so 0x0B comes first.
  bool plus = static_cast<unsigned char>(signed_image[pe + 24]) == 0x0B &&
              static_cast<unsigned char>(signed_image[pe + 25]) == 0x02;
  // The certificate table is directory 4. Unlike the other directories it holds a file offset, not
  // an RVA, so it can index the image directly.
  size_t dir = pe + 24 + (plus ? 112 : 96) + 4 * 8;
  uint32_t table = get32(signed_image, dir);
  uint32_t len = get32(signed_image, table);
  // The entry's length includes its own 8-byte header, which is skipped here.
  std::string der = signed_image.substr(table + 8, len - 8);

  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> nested_obj(
      OBJ_txt2obj("1.3.6.1.4.1.311.2.4.1", 1), &ASN1_OBJECT_free);
  const ASN1_OBJECT* nested = nested_obj.get();
  auto encode = [](PKCS7* p7) {
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
  };
  auto copy = [&der]() {
    // d2i_PKCS7 advances the pointer it is given, so each call starts from a fresh one. The caller
    // frees the result.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  };
  // Nested signatures are values of one unsigned attribute of the signer.
  auto addNested = [&](PKCS7* p7, const std::vector<std::string>& inner) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    X509_ATTRIBUTE* a = nullptr;
    for (const std::string& der : inner) {
      const auto* data = reinterpret_cast<const unsigned char*>(der.data());
      auto len = static_cast<int>(der.size());
      // The first value creates the attribute and later ones join it, so inner must not be empty.
      if (a == nullptr) {
        a = X509_ATTRIBUTE_create_by_OBJ(nullptr, nested, V_ASN1_SEQUENCE, data, len);
      } else {
        X509_ATTRIBUTE_set1_data(a, V_ASN1_SEQUENCE, data, len);
      }
    }
    // Adds a copy to the signer, so the local attribute is freed afterwards.
    X509at_add1_attr(&si->unauth_attr, a);
    X509_ATTRIBUTE_free(a);
  };

  PKCS7* top = copy();
  if (depth == 1 && width > 1) {
    std::vector<std::string> copies;
    for (int i = 0; i < width; i++) {
      PKCS7* one = copy();
      copies.push_back(encode(one));
      PKCS7_free(one);
    }
    addNested(top, copies);
  } else {
    std::string inner;
    // Builds from the innermost level outwards: each round wraps the previous encoding in a fresh
    // copy, and the first has nothing to wrap.
    for (int level = 0; level < depth; level++) {
      PKCS7* p = copy();
      if (!inner.empty()) {
        addNested(p, {inner});
      }
      inner = encode(p);
      PKCS7_free(p);
    }
    if (!inner.empty()) {
      addNested(top, {inner});
    }
  }
  std::string sig = encode(top);
  PKCS7_free(top);

  std::string entry(8, '\0');
  // The entry's length leaves out the padding, while the directory size below includes it: a
  // 1001-byte signature gives length 1009 and size 1016. The table's offset stays the same, so
  // only its size is updated.
  put32(entry, 0, static_cast<uint32_t>(8 + sig.size()));
  put16(entry, 4, 0x0200);
  put16(entry, 6, 2);
  entry += sig;
  entry.resize(alignUp(entry.size(), 8), '\0');
  std::string out = signed_image.substr(0, table) + entry;
  put32(out, dir + 4, static_cast<uint32_t>(entry.size()));
  return out;
}

// Empty when the build defines no directory or the defined one does not exist, so callers have to
// check before use.
fs::path TestPackagesDir() {
#ifdef CORVANE_TEST_PACKAGES_DIR
  fs::path p = CORVANE_TEST_PACKAGES_DIR;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    return p;
  }
#endif
  return {};
}

}  // namespace corvane::testing
