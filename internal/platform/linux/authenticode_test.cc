/*
 * Signs small PE images with a throwaway certificate hierarchy and checks what OpenSSLCodeTrust
 * reports for them: status, signer name, time stamp and nested signatures. One Fixtures object per
 * suite makes the keys, PEM bundles and base images; tests derive further files from it through
 * Sign, build a verifier with Trust, and compare the TrustReport. Other cases edit the signed
 * bytes directly and verify them from memory. The last suite repeats the check on Debian's signed
 * EFI programs when they are installed. The fixtures are shared and stay on disk for the suite, so
 * a test must write under its own file names.
 */
#include "internal/platform/linux/authenticode.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "internal/platform/linux/pe.h"
#include "internal/testing/pe_fixture.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CertRequest;
using testing::Identity;
using testing::SignOptions;

// 365 days flat, with no leap days, so it lines up with the 2 * 365 * 86400 seconds that the time
// stamp cases subtract.
constexpr auto kYear = std::chrono::hours(24 * 365);

// Everything the tests sign with, made once: a test root, signers with and without the right
// to sign code, an expired one, a revoked one, a time-stamp authority, and a second root that
// nothing trusts.
struct Fixtures {
  // Declared ahead of pki, whose initialiser reads dir.path(); members are built in declaration
  // order, so swapping the two would use the directory before it exists.
  testing::TempDir dir;
  testing::TestPKI pki{dir.path()};
  Identity root, signer, intermediate, chained, expired, revoked, server, tsa;
  Identity stranger_root, stranger, stranger_tsa;
  fs::path roots, roots_with_crl, roots_with_old_crl, stranger_roots, distrusted;
  fs::path unsigned_pe, signed_pe;

  // Order matters here: each issuer must exist before Issue or CRL uses it, the bundles need their
  // certificates, and Sign reads unsigned_pe, which therefore has to be written first.
  Fixtures() {
    // Roots outlive what they sign, so that chains hold at past signing times too.
    root = pki.Root(
        {.common_name = "Corvane Test Root", .not_before = -10 * kYear, .not_after = 20 * kYear});
    signer = pki.Issue(
        root, {.common_name = "Corvane Test Signer", .subject = {{"O", "Corvane Proves"}}});
    // Left out of the roots bundles, so a signer below it chains only when the signature itself
    // carries this certificate.
    intermediate = pki.Issue(root,
                             {.common_name = "Corvane Test Intermediate",
                              .ca = true,
                              .not_before = -10 * kYear,
                              .not_after = 20 * kYear});
    chained = pki.Issue(intermediate, {.common_name = "Chained Signer"});
    // Valid from three years ago until one year ago. A stamp from two years ago falls inside that
    // window, and one from yesterday falls after it.
    expired = pki.Issue(
        root, {.common_name = "Expired Signer", .not_before = -3 * kYear, .not_after = -1 * kYear});
    revoked = pki.Issue(root, {.common_name = "Revoked Signer"});
    server = pki.Issue(root, {.common_name = "Web Server", .usage = testing::Usage::kServerAuth});
    // The window, five years back to ten ahead, covers both the stamps dated two years ago and
    // those made now, so a stamp is not refused for the authority's own dates.
    tsa = pki.Issue(root,
                    {.common_name = "Corvane Test TSA",
                     .usage = testing::Usage::kTimeStamping,
                     .not_before = -5 * kYear,
                     .not_after = 10 * kYear});
    stranger_root = pki.Root(
        {.common_name = "Stranger Root", .not_before = -10 * kYear, .not_after = 20 * kYear});
    stranger = pki.Issue(stranger_root, {.common_name = "Stranger"});
    stranger_tsa = pki.Issue(stranger_root,
                             {.common_name = "Stranger TSA",
                              .usage = testing::Usage::kTimeStamping,
                              .not_before = -5 * kYear,
                              .not_after = 10 * kYear});

    roots = pki.Bundle("roots.pem", {&root});
    std::string crl = pki.CRL(root, {&revoked});
    // Both issuers need a list: the one from the root decides about certificates the root issued,
    // the empty one from the intermediate about the chained signer. Without the second, checking
    // revocation for the chained signer would have no list to go by.
    roots_with_crl = pki.Bundle("roots-crl.pem", {&root}, {crl, pki.CRL(intermediate, {})});
    // The negative offset puts the list's next update half an hour in the past, so the list is
    // present but stale.
    roots_with_old_crl =
        pki.Bundle("roots-old-crl.pem", {&root}, {pki.CRL(root, {}, -std::chrono::minutes(30))});
    stranger_roots = pki.Bundle("stranger-roots.pem", {&stranger_root});
    // Holds the signer's own certificate and not its issuer, so a match here is on the leaf
    // itself.
    distrusted = pki.Bundle("distrusted.pem", {&signer});

    unsigned_pe = dir / "unsigned.exe";
    testing::WriteFile(unsigned_pe, testing::BuildPE());
    signed_pe = Sign("signed.exe", {.Signer = &signer});
  }

  // Signs a copy of `from`, or of unsigned_pe when it is null, and returns the output path.
  // Passing an already signed file with Nest set adds a second signature to it. A signing error is
  // recorded as a non-fatal failure, since gtest's fatal macros need a void function; the path is
  // returned regardless, so a later status mismatch may only be a consequence.
  fs::path Sign(const std::string& name, SignOptions opts, const fs::path* from = nullptr) {
    fs::path out = dir / name;
    base::Error err = testing::SignPE(from != nullptr ? *from : unsigned_pe, out, opts);
    if (err) {
      ADD_FAILURE() << err.Message();
    }
    return out;
  }
};

// Owns the shared fixtures through a static pointer. DebianSignedTest inherits the suite hooks, so
// gtest runs them again for that suite; the suites run one after another, and each gets a fresh
// set after the former one was deleted and the pointer cleared.
class AuthenticodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new Fixtures(); }
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }

  // Builds a verifier from the given bundles alone. A failure in New is reported here and gives a
  // null pointer.
  static std::unique_ptr<OpenSSLCodeTrust> Trust(std::vector<fs::path> bundles,
                                                 std::vector<fs::path> distrusted = {}) {
    TrustSources s;
    s.bundles = std::move(bundles);
    // Keeps the host's own CA bundle out, so that results depend only on the test certificates.
    s.system_bundle = false;
    s.distrusted = std::move(distrusted);
    auto t = OpenSSLCodeTrust::New(s, base::SystemClock());
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? std::move(*t) : nullptr;
  }

  // Loads the plain roots bundle anew on each call. That bundle has no revocation list, so a test
  // that expects a revocation check to succeed must call Trust with roots_with_crl instead.
  static TrustReport Verify(const fs::path& file, bool revocation = false) {
    return Trust({fx_->roots})->VerifyFile(file.string(), {.CheckRevocation = revocation});
  }

  static TrustReport VerifyBytes(const std::string& image) {
    return Trust({fx_->roots})->VerifyImage(pe::MemorySource(image), {});
  }

  static Fixtures* fx_;
};
Fixtures* AuthenticodeTest::fx_ = nullptr;

// Makes a mismatch print in hexadecimal, the usual way to write such codes: 255 shows as 0xFF.
std::string hexStatus(uint32_t s) { return fmt::format("0x{:X}", s); }

TEST_F(AuthenticodeTest, SignedImageVerifiesWithItsSignerName) {
  TrustReport r = Verify(fx_->signed_pe);
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kOK)) << r.reason;
  EXPECT_EQ(r.signer, "Corvane Test Signer");
  EXPECT_TRUE(r.signer_error.ok());
  EXPECT_EQ(r.digest_algorithm, "sha256");
  // Fatal on purpose: the next line indexes the vector, which must not happen when it is empty.
  ASSERT_EQ(r.signatures.size(), 1u);
  EXPECT_FALSE(r.signatures[0].timestamped);
}

// Outcomes of the signatures the fixtures can make, one file each.
struct Case {
  std::string name;
  // Called inside the loop and not while the table is built, so a signing failure appears under
  // that case's trace.
  std::function<fs::path()> make;
  uint32_t status;
  std::string signer = {};  // expected when the status is kOK
};

TEST_F(AuthenticodeTest, OutcomeTable) {
  Fixtures& f = *fx_;
  // Read once so that the stamped cases share one reference time. The lambdas capture it and `f`
  // by reference, which holds because they run before this function returns.
  int64_t now = std::time(nullptr);
  const std::vector<Case> cases = {
      {"sha1",
       [&] { return f.Sign("sha1.exe", {.Signer = &f.signer, .Hash = "sha1"}); },
       trust::kOK,
       "Corvane Test Signer"},
      {"sha512",
       [&] { return f.Sign("sha512.exe", {.Signer = &f.signer, .Hash = "sha512"}); },
       trust::kOK,
       "Corvane Test Signer"},
      {"pe32",
       [&] {
         fs::path in = f.dir / "pe32-unsigned.exe";
         testing::WriteFile(in, testing::BuildPE({.PE32Plus = false}));
         return f.Sign("pe32.exe", {.Signer = &f.signer}, &in);
       },
       trust::kOK,
       "Corvane Test Signer"},
      {"intermediate carried in the signature",
       [&] {
         // The verifier knows only the root, so the link between it and the leaf has to come from
         // the signature. The next case leaves it out and expects kChaining.
         return f.Sign("chained.exe", {.Signer = &f.chained, .ExtraCerts = {&f.intermediate}});
       },
       trust::kOK,
       "Chained Signer"},
      {"intermediate missing",
       [&] { return f.Sign("chain-gap.exe", {.Signer = &f.chained}); },
       trust::kChaining},
      {"unknown root, not carried",
       [&] { return f.Sign("stranger.exe", {.Signer = &f.stranger}); },
       trust::kChaining},
      {"unknown root carried in the signature",
       [&] {
         // Carrying a root does not make it trusted, but it lets the chain be completed. That is
         // why the expected status is kUntrustedRoot here and kChaining in the case before.
         return f.Sign("stranger-root.exe",
                       {.Signer = &f.stranger, .ExtraCerts = {&f.stranger_root}});
       },
       trust::kUntrustedRoot},
      {"expired signer without time stamp",
       [&] { return f.Sign("expired.exe", {.Signer = &f.expired}); },
       trust::kExpired},
      {"expired signer stamped while valid",
       [&] {
         // 2 * 365 * 86400 is 63,072,000 seconds, two years back, between the signer's start three
         // years ago and its end one year ago. The chain is judged at the stamped time, so the
         // signature holds although the certificate has since expired.
         return f.Sign("expired-ts.exe",
                       {.Signer = &f.expired, .TSA = &f.tsa, .TSATime = now - 2 * 365 * 86400});
       },
       trust::kOK,
       "Expired Signer"},
      {"expired signer stamped after it expired",
       [&] {
         // 86400 seconds is one day ago, long after the certificate ended, so a genuine stamp does
         // not help.
         return f.Sign("expired-late-ts.exe",
                       {.Signer = &f.expired, .TSA = &f.tsa, .TSATime = now - 86400});
       },
       trust::kExpired},
      {"expired signer stamped by an unknown authority",
       [&] {
         // Same stamped time as the case that passes, but the authority chains to a root the
         // verifier does not know. The stamp then counts for nothing and the result is the
         // signer's expiry, not an error about the stamp.
         return f.Sign(
             "expired-stranger-ts.exe",
             {.Signer = &f.expired, .TSA = &f.stranger_tsa, .TSATime = now - 2 * 365 * 86400});
       },
       trust::kExpired},
      {"certificate not meant for code",
       [&] { return f.Sign("server.exe", {.Signer = &f.server}); },
       trust::kWrongUsage},
      {"not a PE image",
       [&] {
         testing::WriteFile(f.dir / "notes.txt", "just text, no image here");
         return f.dir / "notes.txt";
       },
       trust::kSubjectFormUnknown},
      {"unsigned", [&] { return f.unsigned_pe; }, trust::kNoSignature},
      {"missing file", [&] { return f.dir / "absent.exe"; }, trust::kFileNotFound},
  };
  auto t = Trust({f.roots});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustReport r = t->VerifyFile(c.make().string(), {});
    EXPECT_EQ(hexStatus(r.status), hexStatus(c.status)) << r.reason;
    // The signer's name is given only with kOK; for a failed file it must be empty, so a caller
    // cannot show a name that was not verified.
    EXPECT_EQ(r.signer, c.status == trust::kOK ? c.signer : "");
    if (c.status != trust::kOK) {
      EXPECT_FALSE(r.reason.empty());
    }
  }
}

TEST_F(AuthenticodeTest, TimeStampIsReported) {
  int64_t when = std::time(nullptr) - 2 * 365 * 86400;
  fs::path p = fx_->Sign("ts.exe", {.Signer = &fx_->expired, .TSA = &fx_->tsa, .TSATime = when});
  TrustReport r = Verify(p);
  ASSERT_EQ(r.signatures.size(), 1u);
  EXPECT_TRUE(r.signatures[0].timestamped);
  // `when` is in whole seconds, so the comparison can be exact.
  EXPECT_EQ(r.signatures[0].timestamp, base::Time(std::chrono::seconds(when)));
}

TEST_F(AuthenticodeTest, ChangedSectionByteBreaksTheDigest) {
  std::string img = testing::ReadFile(fx_->signed_pe);
  // Flips a single bit in the eleventh byte of the first section, which the digest covers; the
  // signature itself stays intact.
  img[testing::FirstSectionOffset(img) + 10] ^= 0x01;
  TrustReport r = VerifyBytes(img);
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kBadDigest)) << r.reason;
  EXPECT_EQ(r.signer, "");
}

TEST_F(AuthenticodeTest, ChecksumFieldIsNotCovered) {
  std::string img = testing::ReadFile(fx_->signed_pe);
  // Changes the first and last of the field's four bytes. XOR with a non-zero value is sure to
  // alter a byte, whatever it held. Authenticode leaves this field out of the digest, since it may
  // be rewritten after signing.
  img[testing::ChecksumOffset(img)] ^= 0x5A;
  img[testing::ChecksumOffset(img) + 3] ^= 0x11;
  TrustReport r = VerifyBytes(img);
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kOK)) << r.reason;
}

TEST_F(AuthenticodeTest, DataAppendedAfterTheSignatureBreaksTheDigest) {
  // The directory entry is left as it was, so the 16 new bytes lie outside the certificate table
  // and are hashed. Bytes placed inside the table are a separate case in
  // BadInputGivesAClearResult.
  std::string img = testing::ReadFile(fx_->signed_pe) + "appended payload";
  EXPECT_EQ(hexStatus(VerifyBytes(img).status), hexStatus(trust::kBadDigest));
}

TEST_F(AuthenticodeTest, RevocationUsesTheLocalListOnlyWhenSwitchedOn) {
  fs::path p = fx_->Sign("revoked.exe", {.Signer = &fx_->revoked});
  // One verifier serves both calls, so the option alone makes the difference between them.
  auto t = Trust({fx_->roots_with_crl});
  TrustReport on = t->VerifyFile(p.string(), {.CheckRevocation = true});
  EXPECT_EQ(hexStatus(on.status), hexStatus(trust::kRevoked)) << on.reason;
  TrustReport off = t->VerifyFile(p.string(), {.CheckRevocation = false});
  EXPECT_EQ(hexStatus(off.status), hexStatus(trust::kOK)) << off.reason;
  EXPECT_EQ(off.signer, "Revoked Signer");

  // A signer the list does not name passes the check, through an intermediate too.
  EXPECT_EQ(t->VerifyFile(fx_->signed_pe.string(), {.CheckRevocation = true}).status, trust::kOK);
  // Here the list that decides about the leaf is the intermediate's empty one.
  fs::path chained =
      fx_->Sign("chained-rev.exe", {.Signer = &fx_->chained, .ExtraCerts = {&fx_->intermediate}});
  EXPECT_EQ(t->VerifyFile(chained.string(), {.CheckRevocation = true}).status, trust::kOK);
}

TEST_F(AuthenticodeTest, RevocationWithoutAUsableListFails) {
  // No list at all, or one past its next update: revocation cannot be decided, and the agent
  // asks no server on the network.
  for (const fs::path& bundle : {fx_->roots, fx_->roots_with_old_crl}) {
    SCOPED_TRACE(bundle.filename().string());
    // The same file verifies when revocation is not checked, so the failure comes from the list
    // alone. An undecided check counts as a failure and not as a pass.
    TrustReport r = Trust({bundle})->VerifyFile(fx_->signed_pe.string(), {.CheckRevocation = true});
    EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kRevocationFailure)) << r.reason;
  }
}

// A stamp moves the time at which expiry is judged, yet it must not rescue a revoked signer.
TEST_F(AuthenticodeTest, RevokedSignerWithValidTimeStampIsStillRevoked) {
  fs::path p = fx_->Sign("revoked-ts.exe", {.Signer = &fx_->revoked, .TSA = &fx_->tsa});
  TrustReport r = Trust({fx_->roots_with_crl})->VerifyFile(p.string(), {.CheckRevocation = true});
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kRevoked)) << r.reason;
}

TEST_F(AuthenticodeTest, DistrustedCertificateIsRefusedEvenUnderATrustedRoot) {
  auto t = Trust({fx_->roots}, {fx_->distrusted});
  TrustReport r = t->VerifyFile(fx_->signed_pe.string(), {});
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kExplicitDistrust)) << r.reason;
  // Distrusting the root condemns everything under it.
  fs::path root_only = fx_->pki.Bundle("distrusted-root.pem", {&fx_->root});
  // Two levels lie between the listed root and this leaf's signature, so the distrust has to be
  // looked for along the whole chain and not just at the leaf. The root is also in the trusted
  // bundle: distrust wins.
  fs::path chained =
      fx_->Sign("chained-dis.exe", {.Signer = &fx_->chained, .ExtraCerts = {&fx_->intermediate}});
  EXPECT_EQ(Trust({fx_->roots}, {root_only})->VerifyFile(chained.string(), {}).status,
            trust::kExplicitDistrust);
}

TEST_F(AuthenticodeTest, NestedSignatureCanCarryTheTrust) {
  fs::path primary = fx_->Sign("stranger-primary.exe", {.Signer = &fx_->stranger});
  // Takes the stranger's file as input, so the new signature goes inside the existing one. The
  // report lists the primary first at index 0 and the nested one after it with depth 1.
  fs::path both = fx_->Sign("both.exe", {.Signer = &fx_->signer, .Nest = true}, &primary);
  TrustReport r = Verify(both);
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kOK)) << r.reason;
  EXPECT_EQ(r.signer, "Corvane Test Signer");  // the one that verified, not the primary
  ASSERT_EQ(r.signatures.size(), 2u);
  EXPECT_EQ(r.signatures[0].signer, "Stranger");
  EXPECT_EQ(r.signatures[0].status, trust::kChaining);
  EXPECT_EQ(r.signatures[1].depth, 1);

  // Trusting only the stranger's root, the primary decides.
  TrustReport s = Trust({fx_->stranger_roots})->VerifyFile(both.string(), {});
  EXPECT_EQ(s.status, trust::kOK);
  EXPECT_EQ(s.signer, "Stranger");
}

// The counterpart of the test above: a primary that merely fails to chain is outweighed by a good
// nested signature, but a revoked signer anywhere makes the file fail even though the primary is
// good.
TEST_F(AuthenticodeTest, RevokedNestedSignerCondemnsTheFile) {
  fs::path primary = fx_->Sign("good-primary.exe", {.Signer = &fx_->signer});
  fs::path both =
      fx_->Sign("revoked-nested.exe", {.Signer = &fx_->revoked, .Nest = true}, &primary);
  TrustReport r =
      Trust({fx_->roots_with_crl})->VerifyFile(both.string(), {.CheckRevocation = true});
  EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kRevoked));
}

// Fixes the order of choice for the name: common name, then OU ahead of O, with O and the e-mail
// address each ahead of the country. With none of the first four, the country is taken and not the
// locality. The last row checks that non-ASCII names come through unchanged.
TEST_F(AuthenticodeTest, DisplayNameFallsBackLikeWindows) {
  struct NameCase {
    CertRequest req;
    std::string want;
  };
  const std::vector<NameCase> cases = {
      {{.common_name = "Acme Signing", .subject = {{"O", "Acme Corp"}}}, "Acme Signing"},
      {{.subject = {{"C", "AD"}, {"O", "Acme Corp"}, {"OU", "Builds"}}}, "Builds"},
      {{.subject = {{"C", "AD"}, {"O", "Acme Corp"}}}, "Acme Corp"},
      {{.subject = {{"C", "AD"}, {"emailAddress", "signer@example.test"}}}, "signer@example.test"},
      {{.subject = {{"C", "AD"}, {"L", "Andorra"}}}, "AD"},
      {{.common_name = "Signatura Àvila ñ"}, "Signatura Àvila ñ"},
  };
  auto t = Trust({fx_->roots});
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].want);
    Identity id = fx_->pki.Issue(fx_->root, cases[i].req);
    // Named by index, because the expected names hold spaces and other characters unsuited to file
    // names.
    fs::path p = fx_->Sign(fmt::format("name{}.exe", i), {.Signer = &id});
    TrustReport r = t->VerifyFile(p.string(), {});
    EXPECT_EQ(r.status, trust::kOK) << r.reason;
    EXPECT_EQ(r.signer, cases[i].want);
  }
}

TEST_F(AuthenticodeTest, EmptySubjectVerifiesWithoutAName) {
  Identity id = fx_->pki.Issue(fx_->root, {});
  fs::path p = fx_->Sign("anonymous.exe", {.Signer = &id});
  TrustReport r = Verify(p);
  EXPECT_EQ(r.status, trust::kOK) << r.reason;
  EXPECT_EQ(r.signer, "");
  // A missing name is reported in signer_error and leaves the status at kOK, so callers must look
  // at both. The text is compared whole, so rewording the message breaks this test.
  EXPECT_EQ(r.signer_error.Message(), "nom del signant buit");
}

// Damaged files: each gives a status and a reason, none crashes or reads out of bounds.
TEST_F(AuthenticodeTest, BadInputGivesAClearResult) {
  const std::string good = testing::ReadFile(fx_->signed_pe);
  // File offset of the certificate table's directory entry: the PE header offset, 24 bytes of
  // signature and file header, 112 bytes of PE32+ optional header, then four entries of eight
  // bytes. A PE header at 0x80 gives 128 + 168 = 296. It reads only two bytes of the offset and
  // does not suit PE32, whose directories start at 96. The entry holds the table's file offset,
  // then its size at +4.
  auto dirEntry = [](const std::string& img) {
    size_t pe =
        static_cast<unsigned char>(img[0x3C]) | (static_cast<unsigned char>(img[0x3D]) << 8);
    return pe + 24 + 112 + 4 * 8;
  };
  // Writes little-endian, as PE fields are stored: 0xFFFFFFF0 becomes F0 FF FF FF. The four bytes
  // must already exist in the string.
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
      s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  struct Bad {
    std::string name;
    std::string image;
    uint32_t status;
    // A fragment of the reason. It tells apart cases that share a status, such as the many that
    // give kBadImage.
    std::string reason_part;
  };
  std::vector<Bad> cases;
  cases.push_back({"empty", "", trust::kSubjectFormUnknown, "massa curt"});
  cases.push_back({"only a DOS header", good.substr(0, 100), trust::kSubjectFormUnknown, "PE"});
  cases.push_back({"cut inside the headers", good.substr(0, 0x100), trust::kBadImage, "tallad"});
  cases.push_back(
      {"cut inside the sections", good.substr(0, good.size() / 2), trust::kBadImage, "final"});
  cases.push_back(
      {"cut inside the signature", good.substr(0, good.size() - 16), trust::kBadImage, "final"});
  {
    std::string img = good;
    // Added in 32 bits, offset plus size would wrap to 16 bytes before the table, which lies
    // within the file. The bounds check has to hold without that wrap.
    put32(img, dirEntry(img) + 4, 0xFFFFFFF0);
    cases.push_back({"certificate table past the end", img, trust::kBadImage, "final"});
  }
  {
    std::string img = good;
    // The same trap from the other side: now the offset is huge and the size is real.
    put32(img, dirEntry(img), 0xFFFFFF00);
    cases.push_back({"certificate table far past the end", img, trust::kBadImage, "final"});
  }
  {
    std::string img = good;
    // Offset 16 falls inside the DOS header, so the table would exclude header bytes from the
    // digest if it were accepted.
    put32(img, dirEntry(img), 0x10);
    cases.push_back({"certificate table over the headers", img, trust::kBadImage, "capçaleres"});
  }
  {
    // A table that does lie in the file but is far larger than any signature.
    std::string img = testing::BuildPE({.Overlay = std::string(17 << 20, '\0')});
    // The overlay ends the image, so subtracting its 17 MiB gives its start. Offset and size are
    // then consistent, and the size limit is what has to refuse it.
    size_t table = img.size() - (17 << 20);
    put32(img, dirEntry(img), static_cast<uint32_t>(table));
    put32(img, dirEntry(img) + 4, 17 << 20);
    cases.push_back({"huge certificate table", img, trust::kBadImage, "massa gran"});
  }
  {
    std::string img = good;
    // Three bytes are enough for a table that starts below 16 MiB, as it does in this small image.
    uint32_t table = static_cast<unsigned char>(img[dirEntry(img)]) |
                     (static_cast<unsigned char>(img[dirEntry(img) + 1]) << 8) |
                     (static_cast<unsigned char>(img[dirEntry(img) + 2]) << 16);
    // The entry's first field is its length, which includes its own 8-byte header, so 4 is
    // impossible. A reader that subtracted 8 from it unchecked would wrap.
    put32(img, table, 4);
    cases.push_back({"entry shorter than its header", img, trust::kBadImage, "malmesa"});
    std::string garbage = good;
    // Skips the 8-byte header so that the entry still looks well formed and the failure comes from
    // decoding its content.
    for (size_t i = table + 8; i < garbage.size(); i++) {
      garbage[i] = static_cast<char>(i * 7);
    }
    cases.push_back(
        {"signature bytes that do not decode", garbage, trust::kBadEncoding, "descodificar"});
  }
  {
    // Bytes hidden after the signature inside the table, where no digest covers them.
    std::string img = good + std::string("\0\0\0\0hid!", 8);
    uint32_t size = static_cast<unsigned char>(img[dirEntry(img) + 4]) |
                    (static_cast<unsigned char>(img[dirEntry(img) + 5]) << 8);
    // Growing the size by 8 brings the added bytes into the table and keeps its multiple of eight.
    // Authenticode also leaves this directory entry out of the digest, so the digest would still
    // match and only a look at the padding can reveal them.
    put32(img, dirEntry(img) + 4, size + 8);
    cases.push_back({"data hidden in the table's padding", img, trust::kBadImage, "amaga"});
  }
  {
    std::string img = good;
    // With the top byte at zero the offset reads 0x00FFFFF0, nearly 16 MiB, far beyond this image.
    img[0x3C] = static_cast<char>(0xF0);
    img[0x3D] = static_cast<char>(0xFF);
    img[0x3E] = static_cast<char>(0xFF);
    cases.push_back({"PE header offset past the end", img, trust::kSubjectFormUnknown, "PE"});
  }
  auto t = Trust({fx_->roots});
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    TrustReport r = t->VerifyImage(pe::MemorySource(c.image), {});
    EXPECT_EQ(hexStatus(r.status), hexStatus(c.status)) << r.reason;
    EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
  }
}

TEST_F(AuthenticodeTest, DeepAndWideNestingIsReadUpToItsLimits) {
  const std::string good = testing::ReadFile(fx_->signed_pe);
  auto t = Trust({fx_->roots});
  // Each pair passes a different limit: 100 deep exceeds the nesting limit, 100 wide exceeds the
  // total, and 3 deep stays within both and must not be marked truncated.
  for (auto [depth, width] : {std::pair{100, 1}, std::pair{1, 100}, std::pair{3, 1}}) {
    SCOPED_TRACE(fmt::format("depth {} width {}", depth, width));
    std::string img = testing::NestSignatures(good, depth, width);
    TrustReport r = t->VerifyImage(pe::MemorySource(img), {});
    EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kOK)) << r.reason;
    EXPECT_EQ(r.signer, "Corvane Test Signer");
    // The primary counts too. Width 100 gives 101, capped at 32; depth 3 gives 4. Depth 100 first
    // gives 32, then the nesting limit lowers it to 1 + 8 = 9.
    size_t want = std::min<size_t>(1 + depth * width, OpenSSLCodeTrust::kMaxSignatures);
    if (depth > OpenSSLCodeTrust::kMaxNesting) {
      want = 1 + OpenSSLCodeTrust::kMaxNesting;
    }
    EXPECT_EQ(r.signatures.size(), want);
    // Stopping at a limit is reported through `truncated` and does not fail the file: the
    // signatures that were read still decide the status.
    EXPECT_EQ(r.truncated, want < static_cast<size_t>(1 + depth * width));
    for (const SignatureReport& s : r.signatures) {
      EXPECT_EQ(s.status, trust::kOK);
    }
  }
}

// Four threads share one verifier, and so its certificate store, for 20 rounds each of one good
// and one bad file. A result leaking from one call into another would show as a wrong status.
TEST_F(AuthenticodeTest, ConcurrentVerificationsAgree) {
  auto t = Trust({fx_->roots});
  fs::path bad = fx_->Sign("stranger-conc.exe", {.Signer = &fx_->stranger});
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; j++) {
        if (t->VerifyFile(fx_->signed_pe.string(), {}).status != trust::kOK ||
            t->VerifyFile(bad.string(), {}).status != trust::kChaining) {
          wrong++;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counter is final when it is read. It must also happen
  // before the scope ends: `wrong` is declared after `threads` and would be destroyed first, while
  // the threads still used it.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AuthenticodeTest, BundlesThatCannotBeUsedAreErrors) {
  testing::WriteFile(fx_->dir / "garbage.pem", "not a certificate at all\n");
  TrustSources s;
  s.system_bundle = false;
  s.bundles = {fx_->dir / "garbage.pem"};
  // A bundle that exists but holds no certificate is an error, so a damaged file is noticed.
  EXPECT_FALSE(OpenSSLCodeTrust::New(s, base::SystemClock()).ok());
  s.bundles = {fx_->dir / "no-such-bundle.pem"};  // absent: skipped
  // This was the sole source, so New succeeds even when no root gets loaded.
  EXPECT_TRUE(OpenSSLCodeTrust::New(s, base::SystemClock()).ok());
}

// The signed EFI programs Debian ships, against the Debian Secure Boot CA.
class DebianSignedTest : public AuthenticodeTest {
 protected:
  // Runs before each test of the suite. Missing files fail the test when CI is set and skip it
  // elsewhere; in both cases gtest does not run the test body, so the tests can rely on shim_ and
  // ca_pem_.
  void SetUp() override {
    fs::path pkgs = testing::TestPackagesDir();
    shim_ = pkgs / "shim-helpers-amd64-signed/usr/lib/shim";
    // The emptiness test comes first because an empty pkgs would leave shim_ relative, to be
    // looked up in the working directory.
    if (pkgs.empty() || !fs::exists(shim_ / "fbx64.efi.signed") || !fs::exists(kDebianCA)) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "run scripts/setup-deps.sh and scripts/fetch-test-packages.sh first";
      }
      GTEST_SKIP() << "Debian's signed EFI files are missing: run scripts/setup-deps.sh and "
                      "scripts/fetch-test-packages.sh";
    }
    ca_pem_ = fx_->dir / "debian-uefi-ca.pem";
    FILE* in = std::fopen(kDebianCA, "rb");
    // The CA ships as DER, while the bundles handed to Trust are PEM, so it is converted. The null
    // argument makes OpenSSL allocate the certificate, which is then ours to free.
    X509* ca = d2i_X509_fp(in, nullptr);
    std::fclose(in);
    ASSERT_NE(ca, nullptr);
    FILE* out = std::fopen(ca_pem_.c_str(), "wb");
    PEM_write_X509(out, ca);
    std::fclose(out);
    X509_free(ca);
  }

  static constexpr const char* kDebianCA = "/usr/share/shim/debian-uefi-ca.der";
  fs::path shim_, ca_pem_;
};

TEST_F(DebianSignedTest, VerifyAgainstTheDebianCAAndNotWithoutIt) {
  auto with = Trust({ca_pem_});
  auto without = Trust({fx_->roots});
  for (const char* name : {"fbx64.efi.signed", "mmx64.efi.signed"}) {
    SCOPED_TRACE(name);
    std::string path = (shim_ / name).string();
    TrustReport r = with->VerifyFile(path, {});
    EXPECT_EQ(hexStatus(r.status), hexStatus(trust::kOK)) << r.reason;
    EXPECT_EQ(r.signer, "Debian Secure Boot Signer 2022 - shim");
    EXPECT_EQ(r.digest_algorithm, "sha256");
    TrustReport n = without->VerifyFile(path, {});
    // The CA is not among the test roots, and the file gives no complete chain to it, so the
    // expected status is kChaining and not kUntrustedRoot.
    EXPECT_EQ(hexStatus(n.status), hexStatus(trust::kChaining)) << n.reason;
  }
}

TEST_F(DebianSignedTest, FileWithTwoSignaturesIsRead) {
  fs::path copy = fx_->dir / "mmx64-copy.efi";
  // Works on a copy so that the package directory stays unchanged; overwriting lets a leftover
  // copy be replaced.
  fs::copy_file(shim_ / "mmx64.efi.signed", copy, fs::copy_options::overwrite_existing);
  fs::path two = fx_->Sign("mmx64-two.efi", {.Signer = &fx_->signer, .Nest = true}, &copy);
  TrustReport debian = Trust({ca_pem_})->VerifyFile(two.string(), {});
  EXPECT_EQ(debian.status, trust::kOK) << debian.reason;
  EXPECT_EQ(debian.signer, "Debian Secure Boot Signer 2022 - shim");
  ASSERT_EQ(debian.signatures.size(), 2u);
  // The nested signature is reported with its signer even though that signer's root is not trusted
  // here. Names inside `signatures` do not imply success, unlike the report's top-level signer.
  EXPECT_EQ(debian.signatures[1].signer, "Corvane Test Signer");
  TrustReport ours = Trust({fx_->roots})->VerifyFile(two.string(), {});
  EXPECT_EQ(ours.status, trust::kOK) << ours.reason;
  EXPECT_EQ(ours.signer, "Corvane Test Signer");
}

}  // namespace
}  // namespace corvane::platform
