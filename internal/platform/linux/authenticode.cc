/*
 * Checks the Authenticode signatures in a PE image with OpenSSL and gives one verdict for the
 * image, with a report for each signature collected. VerifyFile opens the image and hands it to
 * VerifyImage, which decodes the signatures, nested ones included, hashes the image once for the
 * digest algorithms they name, has verify judge each one and then picks the report that decides. A
 * signature holds through a chain of links: image digest, signed content, signer's signature,
 * certificate chain, with a time stamp moving the chain check back to the signing time. New must
 * load the certificate store and the distrust list first, since the checks rely on both.
 */
#include "internal/platform/linux/authenticode.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/base/strings.h"

namespace corvane::platform {

namespace {

using base::Code;
using base::Error;

// Free is a template argument, not a stored pointer, so the deleter has no state. It must return
// void, which is why the BIO alias uses BIO_free_all: BIO_free returns int and would not match.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKCS7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using SignerInfoPtr =
    std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using TSTInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Object identifiers OpenSSL has no name for. Made once, kept for the life of the process.
const ASN1_OBJECT* objectFor(const char* dotted) { return OBJ_txt2obj(dotted, 1); }
// The content type that verify demands of a signature before it parses what was signed.
const ASN1_OBJECT* spcIndirectData() {
  static const ASN1_OBJECT* o = objectFor("1.3.6.1.4.1.311.2.1.4");
  return o;
}
// The unsigned attribute under which collect finds further signatures inside a signer's
// information.
const ASN1_OBJECT* spcNestedSignature() {
  static const ASN1_OBJECT* o = objectFor("1.3.6.1.4.1.311.2.4.1");
  return o;
}
// The unsigned attribute that holds a time-stamp token, the first of the two forms verifyTimestamp
// reads.
const ASN1_OBJECT* rfc3161Timestamp() {
  static const ASN1_OBJECT* o = objectFor("1.3.6.1.4.1.311.3.3.1");
  return o;
}
// 1.3.6.1.4.1.311.2.1.15, the attribute type of a signed PE image, as encoded.
constexpr std::string_view kPEImageDataOID("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F", 10);

// Borrows the bytes of `s` without copying, so the view is valid only as long as the OpenSSL
// object that owns them. Null, missing data and a length of zero or less all give an empty view.
std::string_view view(const ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr || s->length <= 0) {
    return {};
  }
  return {reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length)};
}

// One DER element: the whole encoding, its tag and its contents.
struct Der {
  std::string_view all;
  unsigned char tag = 0;
  std::string_view value;
};

// Reads the element at the start of `in` (definite lengths only, as DER requires) and moves
// `in` past it.
bool readDer(std::string_view& in, Der& out) {
  // Tag and first length byte are the least an element can have; the reads of in[0] and in[1]
  // below rely on this check.
  if (in.size() < 2) {
    return false;
  }
  auto tag = static_cast<unsigned char>(in[0]);
  // Five set low bits announce a tag number that goes on in further bytes. Such tags are refused,
  // so a tag is one byte throughout.
  if ((tag & 0x1F) == 0x1F) {
    return false;
  }
  size_t len = static_cast<unsigned char>(in[1]);
  size_t hdr = 2;
  // Below 0x80 the byte is the length itself; from 0x80 on its low seven bits count the length
  // bytes that follow. For example 30 82 01 0A gives n = 2, len = 0x010A = 266 and hdr = 4. A
  // count of 0 is the indefinite form and is refused, as are more than four bytes.
  if (len >= 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) {
      return false;
    }
    len = 0;
    for (size_t i = 0; i < n; i++) {
      len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    }
    hdr = 2 + n;
  }
  // hdr is known to be within the input here, so the subtraction cannot wrap, whereas adding hdr
  // and len first could overflow where size_t is 32 bits wide.
  if (in.size() - hdr < len) {
    return false;
  }
  out.all = in.substr(0, hdr + len);
  out.tag = tag;
  out.value = in.substr(hdr, len);
  in.remove_prefix(hdr + len);
  return true;
}

// Reads an element and requires its tag. `in` has already moved past the element when the tag is
// the wrong one, so a caller can't retry with another tag; parseIndirectData gives up at once.
bool readDer(std::string_view& in, unsigned char tag, Der& out) {
  return readDer(in, out) && out.tag == tag;
}

// SpcIndirectDataContent: what the signer signed, the type of the signed data and the digest
// of the image.
struct IndirectData {
  std::string_view content;    // the contents of the outer SEQUENCE: what messageDigest covers
  std::string_view type;       // the data's type, as encoded without tag and length
  std::string_view algorithm;  // the digest algorithm's identifier, tag and length included
  std::string_view digest;
};

// Walks SEQUENCE { SEQUENCE { type, ... }, SEQUENCE { SEQUENCE { algorithm, ... }, digest } } and
// yields nullopt at the first element that is absent or has another tag. The results are views
// into `der`, so its buffer must outlive them.
std::optional<IndirectData> parseIndirectData(std::string_view der) {
  Der outer, data, info, type, alg, oid, digest;
  if (!readDer(der, 0x30, outer)) {
    return std::nullopt;
  }
  IndirectData r;
  // The outer tag and length are left out because a PKCS #7 message digest covers the content's
  // value bytes alone. Hashing outer.all would make verifySignerInfo report a bad digest for a
  // good signature.
  r.content = outer.value;
  std::string_view in = outer.value;
  if (!readDer(in, 0x30, data) || !readDer(in, 0x30, info)) {
    return std::nullopt;
  }
  std::string_view d = data.value;
  if (!readDer(d, 0x06, type)) {
    return std::nullopt;
  }
  r.type = type.value;
  std::string_view i = info.value;
  if (!readDer(i, 0x30, alg) || !readDer(i, 0x04, digest)) {
    return std::nullopt;
  }
  std::string_view a = alg.value;
  if (!readDer(a, 0x06, oid)) {
    return std::nullopt;
  }
  // The whole encoding is kept, unlike for the type above: digestForOID passes it to a decoder
  // that expects tag and length, while the type is compared with bare identifier bytes.
  r.algorithm = oid.all;
  r.digest = digest.value;
  return r;
}

// The digests Authenticode accepts; MD5 and anything unknown are refused.
const EVP_MD* digestFor(int nid, std::string& name) {
  // OpenSSL returns the same pointer each time for one of these digests. VerifyImage and verify
  // depend on that when they look for a digest in a list by comparing pointers. `name` is set only
  // for an accepted digest.
  switch (nid) {
    case NID_sha1:
      name = "sha1";
      return EVP_sha1();
    case NID_sha256:
      name = "sha256";
      return EVP_sha256();
    case NID_sha384:
      name = "sha384";
      return EVP_sha384();
    case NID_sha512:
      name = "sha512";
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Turns an encoded identifier into a digest, or null when it does not decode or digestFor refuses
// it. The decoder advances the pointer it is given, hence the local `p`.
const EVP_MD* digestForOID(std::string_view oid_der, std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(oid_der.data());
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid_der.size()));
  if (o == nullptr) {
    return nullptr;
  }
  int nid = OBJ_obj2nid(o);
  ASN1_OBJECT_free(o);
  return digestFor(nid, name);
}

// The raw digest bytes, not hexadecimal text, so they compare directly with the octet strings in a
// signature. A failed computation gives an empty string.
std::string digestOf(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    return {};
  }
  return {reinterpret_cast<const char*>(out), len};
}

// Finds the certificate by the issuer and serial number that the signer information names. The
// result is borrowed from `certs` and must not be freed; null means there is no match or nothing
// to match with.
X509* findSigner(STACK_OF(X509) * certs, PKCS7_SIGNER_INFO* si) {
  if (certs == nullptr || si == nullptr || si->issuer_and_serial == nullptr) {
    return nullptr;
  }
  return X509_find_by_issuer_and_serial(
      certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
}

PKCS7_SIGNER_INFO* onlySigner(PKCS7* p7) {
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
    return nullptr;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7);
  if (sis == nullptr || sk_PKCS7_SIGNER_INFO_num(sis) != 1) {
    return nullptr;
  }
  return sk_PKCS7_SIGNER_INFO_value(sis, 0);
}

// Converts the entry from whichever ASN.1 string type it has. On a negative length no buffer was
// allocated, so the early return has nothing to free.
std::string entryText(const X509_NAME_ENTRY* e) {
  unsigned char* out = nullptr;
  int len = ASN1_STRING_to_UTF8(&out, X509_NAME_ENTRY_get_data(e));
  if (len < 0) {
    return {};
  }
  std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return base::ToValidUTF8(s);
}

// The subject's simple display name, the way Windows picks it.
std::string displayName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // The first kind of name present wins, in this order, even if its text turns out empty. A
  // subject with O=Example and OU=Tools but no common name gives "Tools".
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i >= 0) {
      return entryText(X509_NAME_get_entry(name, i));
    }
  }
  // With none of those in the subject, the first e-mail address among the alternative names is
  // tried. The extension may be absent, which leaves `alt` null; the loop and the free both cope
  // with that.
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string email;
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    if (g->type == GEN_EMAIL) {
      email = base::ToValidUTF8(view(g->d.rfc822Name));
      break;
    }
  }
  GENERAL_NAMES_free(alt);
  if (!email.empty()) {
    return email;
  }
  // Last resort: the subject's first entry of whatever kind. A subject without entries gives an
  // empty name, which VerifyImage reports in signer_error.
  if (X509_NAME_entry_count(name) > 0) {
    return entryText(X509_NAME_get_entry(name, 0));
  }
  return {};
}

// The null check must come first, because ASN1_TIME_to_tm takes null to mean the current time and
// a missing time would pass for a real one. timegm reads the fields as UTC; mktime would shift
// them by the machine's time zone.
std::optional<base::Time> timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return std::nullopt;
  }
  time_t secs = timegm(&tm);
  return base::Time(std::chrono::seconds(secs));
}

// Drops fractions of a second, since OpenSSL's verification time counts whole seconds.
time_t toTimeT(base::Time t) {
  return static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A certificate without the extended key usage extension is not restricted and passes. With the
// extension, it must list the wanted usage or "any". An `eku_nid` other than NID_time_stamp is
// treated as code signing.
bool allowsUsage(X509* cert, int eku_nid) {
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) {
    return true;
  }
  uint32_t xku = X509_get_extended_key_usage(cert);
  uint32_t want = eku_nid == NID_time_stamp ? XKU_TIMESTAMP : XKU_CODE_SIGN;
  return (xku & (want | XKU_ANYEKU)) != 0;
}

// Folds OpenSSL's verification errors into the trust statuses; those not listed count as a
// chaining failure. verifyChain uses it for both passes, but from the revocation pass it keeps
// only kRevoked.
uint32_t statusForChainError(int e) {
  switch (e) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return trust::kExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return trust::kChaining;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return trust::kUntrustedRoot;
    case X509_V_ERR_CERT_REVOKED:
      return trust::kRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      return trust::kRevocationFailure;
    case X509_V_ERR_CERT_REJECTED:
      return trust::kExplicitDistrust;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return trust::kCertSignature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return trust::kBasicConstraints;
    case X509_V_ERR_INVALID_PURPOSE:
      return trust::kWrongUsage;
    default:
      return trust::kChaining;
  }
}

// The revocation pass runs at the current time over a chain already checked at the signing
// time: the certificates' own validity is not its business, and a root vouches for itself.
int revocationCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) {
    return ok;
  }
  // Returning 1 clears the error and lets the verification go on. Only a certificate's own expiry
  // is forgiven here; an expired CRL has a different code and still fails.
  int e = X509_STORE_CTX_get_error(ctx);
  if (e == X509_V_ERR_CERT_HAS_EXPIRED || e == X509_V_ERR_CERT_NOT_YET_VALID) {
    return 1;
  }
  if (e == X509_V_ERR_UNABLE_TO_GET_CRL) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Depth counts from the leaf at 0, so in a chain of three certificates the root is at depth 2.
    // Requiring the last place and self-signature keeps a missing CRL for an intermediate an
    // error.
    if (chain != nullptr && depth == sk_X509_num(chain) - 1 && cert != nullptr &&
        X509_self_signed(cert, 0) == 1) {
      return 1;
    }
  }
  return 0;
}

// Checks the signer information `si` over `content` with `cert`'s key: the messageDigest
// attribute against the content's digest, then the signature over the signed attributes.
uint32_t verifySignerInfo(PKCS7_SIGNER_INFO* si,
                          std::string_view content,
                          X509* cert,
                          std::string& reason) {
  std::string name;
  // The signer's own digest algorithm, which may differ from the one used for the image. It serves
  // both for the content's digest and for the signature over the attributes.
  const EVP_MD* md = digestFor(OBJ_obj2nid(si->digest_alg->algorithm), name);
  if (md == nullptr) {
    reason = "algorisme de resum del signant no admès";
    return trust::kUnsupportedAlgorithm;
  }
  // Signed attributes are mandatory here: the signature covers them, and the content is bound to
  // it only through their messageDigest.
  if (si->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(si->auth_attr) == 0) {
    reason = "la signatura no té atributs signats";
    return trust::kBadEncoding;
  }
  ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(si->auth_attr);
  if (expected == nullptr) {
    reason = "la signatura no té l'atribut messageDigest";
    return trust::kBadEncoding;
  }
  if (digestOf(md, content) != view(expected)) {
    reason = "el resum del contingut signat no coincideix amb la signatura";
    return trust::kBadDigest;
  }
  // In the message the attributes carry a context tag, but the signature was made over them
  // encoded as a SET. PKCS7_ATTR_VERIFY writes that encoding and keeps the received order; sorting
  // them again could change the signed bytes.
  unsigned char* attrs = nullptr;
  int len = ASN1_item_i2d(
      reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (len <= 0) {
    reason = "els atributs signats no es poden codificar";
    return trust::kBadEncoding;
  }
  MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // The tests run left to right, so the null checks protect the calls after them. The result is
  // kept in `ok` so that `attrs` is freed on both outcomes.
  bool ok = ctx && key != nullptr && si->enc_digest != nullptr &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(),
                             si->enc_digest->data,
                             static_cast<size_t>(si->enc_digest->length),
                             attrs,
                             static_cast<size_t>(len)) == 1;
  OPENSSL_free(attrs);
  if (!ok) {
    reason = "la signatura criptogràfica del signant no és vàlida";
    return trust::kBadSignature;
  }
  return trust::kOK;
}

// Loads a PEM file either into `store`, certificates and CRLs, or into `certs`, certificates only.
// A path that does not exist is no error and adds nothing, but a file that exists must yield at
// least one usable entry.
Error loadBundle(const std::filesystem::path& path, X509_STORE* store, STACK_OF(X509) * certs) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Error();
  }
  BIOPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return base::Errorf("no s'ha pogut obrir {}", path.string());
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (infos == nullptr) {
    return base::Errorf("{} no és un fitxer PEM vàlid", path.string());
  }
  int used = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      if (store != nullptr) {
        X509_STORE_add_cert(store, info->x509);
      } else if (certs != nullptr && X509_up_ref(info->x509) == 1) {
        sk_X509_push(certs, info->x509);
      }
      used++;
    }
    if (info->crl != nullptr && store != nullptr) {
      X509_STORE_add_crl(store, info->crl);
      used++;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (used == 0) {
    return base::Errorf("{} no conté cap certificat", path.string());
  }
  return Error();
}

}  // namespace

// One decoded signature. When `p7` is null the entry is kept with `error` set, so undecodable data
// still gets a report from verify.
struct OpenSSLCodeTrust::Signature {
  PKCS7Ptr p7;
  int depth = 0;
  std::string error;  // why the data did not decode
};

namespace {

// Decodes the signature in `der` and, after it, those nested in it.
template <typename Signature>
void collect(std::string_view der, int depth, std::vector<Signature>& out, bool& truncated) {
  // The limit is on the total across the image, as all recursive calls share `out`. Reaching it
  // sets `truncated`, and the signatures already collected are still judged.
  if (out.size() >= OpenSSLCodeTrust::kMaxSignatures) {
    truncated = true;
    return;
  }
  Signature s;
  s.depth = depth;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  s.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!s.p7) {
    ERR_clear_error();
    s.error = "les dades de la signatura no es poden descodificar";
  }
  // Taken before the move empties `s`. The pointer stays good while the recursion below makes
  // `out` grow, since moving a unique_ptr leaves its object in place; a reference into `out` would
  // not survive that. Adding the parent before its children also keeps the primary signature
  // first.
  PKCS7* p7 = s.p7.get();
  out.push_back(std::move(s));
  PKCS7_SIGNER_INFO* si = onlySigner(p7);
  if (si == nullptr || si->unauth_attr == nullptr) {
    return;
  }
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); i++) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), spcNestedSignature()) != 0) {
      continue;
    }
    // One attribute can hold several values, each a nested signature of its own.
    for (int j = 0; j < X509_ATTRIBUTE_count(a); j++) {
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, j);
      if (t == nullptr || t->type != V_ASN1_SEQUENCE) {
        continue;
      }
      // Bounds the recursion by depth as well as by count. A value that lies too deep is skipped
      // and flagged, and the loop carries on with the others.
      if (depth + 1 > OpenSSLCodeTrust::kMaxNesting) {
        truncated = true;
        continue;
      }
      collect(view(t->value.sequence), depth + 1, out, truncated);
    }
  }
}

}  // namespace

// Takes ownership of both `store` and `distrusted`; the destructor frees them.
OpenSSLCodeTrust::OpenSSLCodeTrust(X509_STORE* store,
                                   STACK_OF(X509) * distrusted,
                                   const base::Clock& clock)
    : store_(store), distrusted_(distrusted), clock_(clock) {}

// Both calls accept null, so an object left half built by New is also released correctly.
OpenSSLCodeTrust::~OpenSSLCodeTrust() {
  X509_STORE_free(store_);
  sk_X509_pop_free(distrusted_, X509_free);
}

base::Result<std::unique_ptr<OpenSSLCodeTrust>> OpenSSLCodeTrust::New(const TrustSources& sources,
                                                                      const base::Clock& clock) {
  // The object is made before the checks so that its destructor frees whichever of the two
  // allocations succeeded when the other failed.
  std::unique_ptr<OpenSSLCodeTrust> t(
      new OpenSSLCodeTrust(X509_STORE_new(), sk_X509_new_null(), clock));
  if (t->store_ == nullptr || t->distrusted_ == nullptr) {
    return Error("no s'ha pogut crear el magatzem de certificats", Code::kInternal);
  }
  std::vector<std::filesystem::path> bundles = sources.bundles;
  if (sources.system_bundle) {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // The environment variable OpenSSL defines for this replaces its built-in path; unset or
    // empty, the built-in path is used.
    bundles.emplace_back(env != nullptr && env[0] != '\0' ? env : X509_get_default_cert_file());
  }
  for (const auto& b : bundles) {
    // One unreadable or empty bundle makes New fail as a whole, instead of giving a verifier with
    // part of its certificates.
    if (Error err = loadBundle(b, t->store_, nullptr)) {
      return err;
    }
  }
  for (const auto& b : sources.distrusted) {
    if (Error err = loadBundle(b, nullptr, t->distrusted_)) {
      return err;
    }
  }
  return t;
}

// Compares entire certificates, so an entry matches that exact certificate and not another one
// with the same name or key.
bool OpenSSLCodeTrust::distrusted(X509* cert) const {
  for (int i = 0; i < sk_X509_num(distrusted_); i++) {
    if (X509_cmp(cert, sk_X509_value(distrusted_, i)) == 0) {
      return true;
    }
  }
  return false;
}

// Validates `leaf` at time `at`, then its usage, then, if asked, revocation as of now. `reason` is
// filled whenever the result isn't kOK. The order decides which failure is reported: distrust
// comes before chain errors, and those before wrong usage.
uint32_t OpenSSLCodeTrust::verifyChain(X509* leaf,
                                       STACK_OF(X509) * untrusted,
                                       base::Time at,
                                       int eku,
                                       const TrustOptions& opts,
                                       std::string& reason) const {
  if (distrusted(leaf)) {
    reason = "el certificat és a la llista de certificats sense confiança";
    return trust::kExplicitDistrust;
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf, untrusted) != 1) {
    reason = "no s'ha pogut preparar la verificació de la cadena";
    return trust::kChaining;
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), toTimeT(at));
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // Done before looking at `ok`, so that a distrusted issuer is reported as such even when the
  // chain also fails for another reason. The chain may be partial or null then, and it belongs to
  // `ctx`.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
    if (distrusted(sk_X509_value(chain, i))) {
      reason = "la cadena passa per un certificat de la llista sense confiança";
      return trust::kExplicitDistrust;
    }
  }
  if (ok != 1) {
    reason = std::string("cadena de certificats: ") + X509_verify_cert_error_string(err);
    return statusForChainError(err);
  }
  if (!allowsUsage(leaf, eku)) {
    reason = eku == NID_time_stamp ? "el certificat no és per segellar el temps"
                                   : "el certificat no és per signar codi";
    return trust::kWrongUsage;
  }
  if (!opts.CheckRevocation) {
    return trust::kOK;
  }
  // A second context is needed because the two passes use different times. Take a file stamped in
  // year 1 with a certificate that expires in year 3, checked in year 5: the first pass runs at
  // year 1, the second at year 5, where revocationCallback forgives the expiry but not a
  // revocation.
  StoreCtxPtr rctx(X509_STORE_CTX_new());
  if (!rctx || X509_STORE_CTX_init(rctx.get(), store_, leaf, untrusted) != 1) {
    reason = "no s'ha pogut preparar la comprovació de revocació";
    return trust::kRevocationFailure;
  }
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(rctx.get());
  X509_VERIFY_PARAM_set_time(p, toTimeT(clock_.Now()));
  // CRL_CHECK alone looks at the leaf; CRL_CHECK_ALL extends it to the whole chain and has no
  // effect without the first flag. The CRLs come from the bundles loaded into the store.
  X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_verify_cb(rctx.get(), revocationCallback);
  if (X509_verify_cert(rctx.get()) != 1) {
    int rerr = X509_STORE_CTX_get_error(rctx.get());
    reason = std::string("revocació: ") + X509_verify_cert_error_string(rerr);
    uint32_t status = statusForChainError(rerr);
    // Anything but a definite revocation means that the state could not be established, so a
    // chaining error in this pass becomes kRevocationFailure too.
    return status == trust::kRevoked ? status : trust::kRevocationFailure;
  }
  return trust::kOK;
}

// Returns the time of the first stamp that passes all checks, or nullopt, after which the caller
// judges the chain at the current time. A stamp that fails is no failure of the signature: it
// leaves its reason in `note` and the search goes on. `note` holds the latest such reason and is
// not cleared by a later success. Expects `p7` to be SignedData, which verify has checked.
std::optional<base::Time> OpenSSLCodeTrust::verifyTimestamp(PKCS7* p7,
                                                            PKCS7_SIGNER_INFO* si,
                                                            const TrustOptions& opts,
                                                            std::string& note) const {
  if (si->unauth_attr == nullptr) {
    return std::nullopt;
  }
  // The signer's signature bytes are what both forms of stamp cover, which ties a stamp to this
  // one signature.
  std::string_view signature = view(si->enc_digest);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); i++) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(a);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(a, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
      continue;
    }
    std::string_view der = view(value->value.sequence);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::string reason;
    if (OBJ_cmp(type, rfc3161Timestamp()) == 0) {
      // A time-stamp token: SignedData over a TSTInfo whose imprint is the signature's digest.
      PKCS7Ptr token(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
      PKCS7_SIGNER_INFO* tsi = onlySigner(token.get());
      PKCS7* contents = tsi != nullptr ? token->d.sign->contents : nullptr;
      if (contents == nullptr || OBJ_obj2nid(contents->type) != NID_id_smime_ct_TSTInfo ||
          contents->d.other == nullptr || contents->d.other->type != V_ASN1_OCTET_STRING) {
        note = "segell de temps il·legible";
        continue;
      }
      std::string_view tst = view(contents->d.other->value.octet_string);
      const auto* q = reinterpret_cast<const unsigned char*>(tst.data());
      TSTInfoPtr info(d2i_TS_TST_INFO(nullptr, &q, static_cast<long>(tst.size())));
      if (!info) {
        note = "segell de temps il·legible";
        continue;
      }
      TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
      std::string name;
      const EVP_MD* md = digestFor(OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm), name);
      // Shows that the stamp was issued for this signature: the imprint must equal the signature's
      // digest under the algorithm that the token names.
      if (md == nullptr || digestOf(md, signature) != view(TS_MSG_IMPRINT_get_msg(imprint))) {
        note = "el segell de temps no correspon a la signatura";
        continue;
      }
      auto when = timeOf(TS_TST_INFO_get_time(info.get()));
      X509* tsa = findSigner(token->d.sign->cert, tsi);
      if (!when || tsa == nullptr) {
        note = "segell de temps incomplet";
        continue;
      }
      // The token is itself a signed message, so it goes through the same two checks as the
      // image's signature. The authority's chain is judged at the stamped time, so its certificate
      // may have expired since.
      if (verifySignerInfo(tsi, tst, tsa, reason) != trust::kOK ||
          verifyChain(tsa, token->d.sign->cert, *when, NID_time_stamp, opts, reason) !=
              trust::kOK) {
        note = "segell de temps no vàlid: " + reason;
        continue;
      }
      return when;
    }
    if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
      // The older form: a second signer over the signature, its time a signed attribute.
      SignerInfoPtr cs(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size())));
      // A countersignature carries no certificates, so its signer is looked up among those of the
      // enclosing signature.
      X509* tsa = cs ? findSigner(p7->d.sign->cert, cs.get()) : nullptr;
      ASN1_TYPE* at = cs ? PKCS7_get_signed_attribute(cs.get(), NID_pkcs9_signingTime) : nullptr;
      std::optional<base::Time> when;
      if (at != nullptr && (at->type == V_ASN1_UTCTIME || at->type == V_ASN1_GENERALIZEDTIME)) {
        // The union's members are pointers to the same string structure, so utctime also serves
        // for a GeneralizedTime; the string records its own type, and the conversion goes by that.
        when = timeOf(at->value.utctime);
      }
      if (!when || tsa == nullptr) {
        note = "contrasignatura de temps il·legible";
        continue;
      }
      // The signing time was read before this check but is returned only after it, since it is one
      // of the attributes this signature covers.
      if (verifySignerInfo(cs.get(), signature, tsa, reason) != trust::kOK ||
          verifyChain(tsa, p7->d.sign->cert, *when, NID_time_stamp, opts, reason) != trust::kOK) {
        note = "contrasignatura de temps no vàlida: " + reason;
        continue;
      }
      return when;
    }
  }
  return std::nullopt;
}

// Judges one signature, from its structure to its certificate chain, and stops at the first
// failure. `digests[i]` must be the image's digest under `mds[i]`, as VerifyImage prepares them.
SignatureReport OpenSSLCodeTrust::verify(const Signature& sig,
                                         const std::vector<std::string>& digests,
                                         const std::vector<const EVP_MD*>& mds,
                                         const TrustOptions& opts) const {
  SignatureReport rep;
  rep.depth = sig.depth;
  // Copies out the report as filled so far, so a failed one can still carry the digest algorithm,
  // the signer's name and the time stamp found before the failure.
  auto fail = [&rep](uint32_t status, std::string reason) {
    rep.status = status;
    rep.reason = std::move(reason);
    return rep;
  };
  if (!sig.p7) {
    return fail(trust::kBadEncoding, sig.error);
  }
  PKCS7* p7 = sig.p7.get();
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return fail(trust::kBadEncoding, "la signatura no és de tipus SignedData");
  }
  PKCS7* contents = p7->d.sign->contents;
  if (OBJ_cmp(contents->type, spcIndirectData()) != 0 || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return fail(trust::kBadEncoding, "el contingut signat no és SpcIndirectDataContent");
  }
  // OpenSSL keeps an untyped SEQUENCE with its tag and length, which is the form parseIndirectData
  // expects.
  auto ind = parseIndirectData(view(contents->d.other->value.sequence));
  if (!ind) {
    return fail(trust::kBadEncoding, "SpcIndirectDataContent malmès");
  }
  if (ind->type != kPEImageDataOID) {
    return fail(trust::kSubjectFormUnknown, "la signatura no és d'una imatge PE");
  }
  const EVP_MD* md = digestForOID(ind->algorithm, rep.digest_algorithm);
  if (md == nullptr) {
    rep.digest_algorithm.clear();
    return fail(trust::kUnsupportedAlgorithm, "algorisme de resum de la imatge no admès");
  }
  PKCS7_SIGNER_INFO* si = onlySigner(p7);
  if (si == nullptr) {
    return fail(trust::kBadEncoding, "la signatura ha de tenir exactament un signant");
  }
  X509* signer = findSigner(p7->d.sign->cert, si);
  if (signer == nullptr) {
    return fail(trust::kNoSignerCert, "el certificat del signant no és a la signatura");
  }
  // Set before the signature is checked, so in a failed report this is just the name the
  // certificate claims. VerifyImage copies it to the overall result only for kOK.
  rep.signer = displayName(signer);
  auto m = std::find(mds.begin(), mds.end(), md);
  // Ties the image to the signed content; the next step ties that content to the signer's key.
  // Both are needed, as either alone would leave the image or the signer unproven.
  if (m == mds.end() || digests[m - mds.begin()] != ind->digest) {
    return fail(trust::kBadDigest, "el resum de la imatge no coincideix amb el signat");
  }
  std::string reason;
  if (uint32_t st = verifySignerInfo(si, ind->content, signer, reason); st != trust::kOK) {
    return fail(st, reason);
  }
  std::string note;
  std::optional<base::Time> ts = verifyTimestamp(p7, si, opts, note);
  if (ts) {
    rep.timestamped = true;
    rep.timestamp = *ts;
  }
  // With a valid stamp the chain is judged at the stamped time, so a signature outlives its
  // certificate; without one the certificate must be valid now.
  uint32_t st =
      verifyChain(signer, p7->d.sign->cert, ts.value_or(clock_.Now()), NID_code_sign, opts, reason);
  if (st != trust::kOK) {
    // A rejected stamp can be the real cause of an expired certificate here, so its note is added
    // to the reason.
    return fail(st, note.empty() ? reason : reason + " (" + note + ")");
  }
  rep.status = trust::kOK;
  return rep;
}

// Gives the verdict for an image already open. Failures to read or parse it end early with a
// status of their own, and `signatures` then stays empty.
TrustReport OpenSSLCodeTrust::VerifyImage(const pe::ByteSource& src,
                                          const TrustOptions& opts) const {
  TrustReport r;
  // The early exits go through here, which also empties OpenSSL's error queue. That queue belongs
  // to the thread, so leftovers could mislead later OpenSSL calls.
  auto done = [&r](uint32_t status, const Error& err) {
    r.status = status;
    r.reason = err.Message();
    ERR_clear_error();
    return r;
  };
  auto h = pe::ReadHeaders(src);
  if (!h.ok()) {
    Error err = h.error();
    // Separates input that isn't a PE image, a damaged image and a failure to read, going by the
    // error's code.
    return done(err.code() == Code::kInvalidArgument ? trust::kSubjectFormUnknown
                : err.code() == Code::kDataLoss      ? trust::kBadImage
                                                     : trust::kReadFault,
                err);
  }
  auto table = pe::ReadCertificateTable(src, *h);
  if (!table.ok()) {
    Error err = table.error();
    return done(err.code() == Code::kDataLoss || err.code() == Code::kResourceExhausted
                    ? trust::kBadImage
                    : trust::kReadFault,
                err);
  }
  r.truncated = table->truncated;
  std::vector<Signature> sigs;
  for (const pe::CertificateEntry& e : table->entries) {
    if (e.type == pe::kCertTypePKCSSignedData) {
      collect(table->Data(e), 0, sigs, r.truncated);
    }
  }
  if (sigs.empty()) {
    return done(trust::kNoSignature, Error("el fitxer no porta cap signatura"));
  }

  // One pass over the image for every digest algorithm the signatures use.
  std::vector<const EVP_MD*> mds;
  // Signatures skipped here add no algorithm but are not lost: verify applies the same tests and
  // reports why they fail.
  for (const Signature& s : sigs) {
    PKCS7* p7 = s.p7.get();
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr ||
        p7->d.sign->contents == nullptr || p7->d.sign->contents->d.other == nullptr ||
        p7->d.sign->contents->d.other->type != V_ASN1_SEQUENCE) {
      continue;
    }
    auto ind = parseIndirectData(view(p7->d.sign->contents->d.other->value.sequence));
    std::string name;
    const EVP_MD* md = ind ? digestForOID(ind->algorithm, name) : nullptr;
    // Each algorithm is listed once. Signatures using SHA-1, SHA-256 and SHA-256 give two entries
    // and so two digests. With no entry at all the image is not hashed.
    if (md != nullptr && std::find(mds.begin(), mds.end(), md) == mds.end()) {
      mds.push_back(md);
    }
  }
  std::vector<std::string> digests;
  if (!mds.empty()) {
    auto d = pe::ImageDigests(src, *h, *table, mds);
    if (!d.ok()) {
      Error err = d.error();
      return done(err.code() == Code::kDataLoss ? trust::kBadImage : trust::kReadFault, err);
    }
    digests = std::move(*d);
  }
  for (const Signature& s : sigs) {
    r.signatures.push_back(verify(s, digests, mds, opts));
  }

  // A revoked or distrusted signer condemns the file whatever else signed it; otherwise any
  // signature that holds is enough, and the primary one explains a failure.
  const SignatureReport* decides = nullptr;
  // Distrust and revocation are searched first over the whole list. Statuses kBadDigest, kOK,
  // kRevoked give kRevoked; kBadDigest, kOK give kOK; kExpired, kBadDigest give kExpired, the
  // first one. `decides` points into r.signatures, which must not grow from here on.
  for (const SignatureReport& s : r.signatures) {
    if (s.status == trust::kRevoked || s.status == trust::kExplicitDistrust) {
      decides = &s;
      break;
    }
  }
  for (const SignatureReport& s : r.signatures) {
    if (decides == nullptr && s.status == trust::kOK) {
      decides = &s;
    }
  }
  if (decides == nullptr) {
    // The list has at least one entry, because an image without signatures returned earlier.
    decides = &r.signatures.front();
  }
  r.status = decides->status;
  r.digest_algorithm = decides->digest_algorithm;
  r.reason = decides->reason;
  if (r.status == trust::kOK) {
    r.signer = decides->signer;
    // A missing name does not change the verdict: the status stays kOK and the problem is reported
    // separately.
    if (r.signer.empty()) {
      r.signer_error = Error("nom del signant buit");
    }
  }
  ERR_clear_error();
  return r;
}

// Adds to VerifyImage the opening of the file, with statuses of its own for a file that is missing
// or may not be read.
TrustReport OpenSSLCodeTrust::VerifyFile(const std::string& path, const TrustOptions& opts) const {
  TrustReport r;
  auto src = pe::FileSource::Open(path);
  if (!src.ok()) {
    Error err = src.error();
    r.status = err.Is(Code::kNotFound)           ? trust::kFileNotFound
               : err.Is(Code::kPermissionDenied) ? trust::kAccessDenied
               : err.Is(Code::kInvalidArgument)  ? trust::kSubjectFormUnknown
                                                 : trust::kReadFault;
    r.reason = err.Message();
    return r;
  }
  return VerifyImage(*src, opts);
}

// Hands the verifier out through its CodeTrust interface, so callers need not know the OpenSSL
// class. Errors from loading the bundles are passed on unchanged.
base::Result<std::unique_ptr<CodeTrust>> NewCodeTrust(const TrustSources& sources,
                                                      const base::Clock& clock) {
  auto t = OpenSSLCodeTrust::New(sources, clock);
  if (!t.ok()) {
    return t.error();
  }
  return std::unique_ptr<CodeTrust>(std::move(*t));
}

}  // namespace corvane::platform
