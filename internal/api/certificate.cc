#include "internal/api/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "internal/base/file.h"
#include "internal/platform/group.h"

namespace corvane::api {

namespace {

using base::Error;

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// The last OpenSSL error as text, emptying the queue.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(what);
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Subject alternative names built one by one, so a host name cannot change the list's syntax.
bool addSubjectAltNames(X509* x, const std::vector<std::string>& dns) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto add = [names](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr || value == nullptr) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(g, type, value);
    return sk_GENERAL_NAME_push(names, g) > 0;
  };
  bool ok = names != nullptr;
  for (const std::string& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ok = ok && s != nullptr && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) == 1 &&
         add(GEN_DNS, s);
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    ok = ok && add(GEN_IPADD, a2i_IPADDRESS(ip));
  }
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

time_t oneYearLater(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += 1;
  return timegm(&tm);
}

base::Result<Certificate> generateSelfSigned(const std::string& hostname, base::Time now) {
  Certificate c;
  c.Key.reset(EVP_EC_gen("P-256"));
  if (!c.Key) {
    return Error(sslError("generant la clau ECDSA"));
  }
  c.Cert.reset(X509_new());
  X509* x = c.Cert.get();
  if (x == nullptr || X509_set_version(x, 2) != 1) {
    return Error(sslError("creant el certificat"));
  }

  unsigned char serial[16];
  do {
    if (RAND_bytes(serial, sizeof serial) != 1) {
      return Error(sslError("generant el número de sèrie"));
    }
  } while (std::all_of(std::begin(serial), std::end(serial), [](unsigned char b) { return !b; }));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);

  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(x), secs - 3600) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x), oneYearLater(secs)) != nullptr;

  X509_NAME* name = X509_get_subject_name(x);
  ok =
      ok &&
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane"), -1, -1, 0) ==
          1 &&
      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, c.Key.get()) == 1;

  std::vector<std::string> dns = {"localhost"};
  if (!hostname.empty() && hostname != "localhost") {
    dns.push_back(hostname);
  }
  ok = ok && addExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
       addExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       addExtension(x, NID_ext_key_usage, "serverAuth") && addSubjectAltNames(x, dns) &&
       X509_sign(x, c.Key.get(), EVP_sha256()) > 0;
  if (!ok) {
    return Error(sslError("construint el certificat autofirmat"));
  }
  return c;
}

base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  // The SEC 1 form: "EC PRIVATE KEY".
  if (!b || PEM_write_bio_PrivateKey_traditional(
                b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error(sslError("codificant la clau"));
  }
  return bioText(b.get());
}

void share(const std::filesystem::path& path,
           const std::string& group,
           mode_t mode,
           const base::Logger& log) {
  if (Error err = platform::ShareWithGroup(path, group, mode)) {
    log.Warn("no s'ha pogut donar accés de lectura al grup",
             {{"path", path.string()}, {"grup", group}, {"err", err}});
  }
}

}  // namespace

std::string CertificatePEM(X509* cert) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) {
    return {};
  }
  return bioText(b.get());
}

base::Result<Certificate> LoadCertificate(const std::filesystem::path& dir) {
  auto crt = base::ReadFile(dir / kCertFile);
  if (!crt.ok()) {
    return crt.error();
  }
  auto key = base::ReadFile(dir / kKeyFile);
  if (!key.ok()) {
    return key.error();
  }
  Certificate c;
  BIOPtr cb(BIO_new_mem_buf(crt->data(), static_cast<int>(crt->size())));
  c.Cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!c.Cert) {
    return Error(sslError("llegint " + (dir / kCertFile).string()));
  }
  while (X509* more = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    c.Chain.emplace_back(more);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIOPtr kb(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  c.Key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!c.Key) {
    return Error(sslError("llegint " + (dir / kKeyFile).string()));
  }
  if (X509_check_private_key(c.Cert.get(), c.Key.get()) != 1) {
    return Error(sslError("la clau no correspon al certificat"));
  }
  return c;
}

base::Result<Certificate> LoadOrGenerateCertificate(const CertificateOptions& opts,
                                                    const base::Clock& clock,
                                                    const base::Logger& log) {
  const std::filesystem::path crt_path = opts.Dir / kCertFile;
  const std::filesystem::path key_path = opts.Dir / kKeyFile;
  if (auto loaded = LoadCertificate(opts.Dir); loaded.ok()) {
    // What an older version left is brought to the same rights as a new pair.
    struct stat st {};
    if (::lstat(key_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      share(key_path, /*group=*/"", 0600, log);  // no group: the owner alone
    }
    share(opts.Dir, opts.ReadGroup, 0750, log);
    share(crt_path, opts.ReadGroup, 0640, log);
    return loaded;
  }

  auto made = generateSelfSigned(opts.Hostname, clock.Now());
  if (!made.ok()) {
    return made.error();
  }
  if (Error err = base::MkdirAll(opts.Dir, 0700)) {
    return base::Errorf("creant {}: {}", opts.Dir.string(), err);
  }
  share(opts.Dir, opts.ReadGroup, 0750, log);
  auto pem = keyPEM(made->Key.get());
  if (!pem.ok()) {
    return pem.error();
  }
  if (Error err = base::WriteFileAtomic(key_path, *pem, 0600)) {
    return base::Errorf("escrivint {}: {}", key_path.string(), err);
  }
  std::string cert_pem = CertificatePEM(made->Cert.get());
  if (cert_pem.empty()) {
    return Error(sslError("codificant el certificat"));
  }
  if (Error err = base::WriteFileAtomic(crt_path, cert_pem, 0600)) {
    return base::Errorf("escrivint {}: {}", crt_path.string(), err);
  }
  share(crt_path, opts.ReadGroup, 0640, log);
  log.Info("certificat autofirmat generat", {{"path", crt_path.string()}});
  return made;
}

}  // namespace corvane::api
