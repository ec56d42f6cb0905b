/*
 * Checks how the checker's reports become verdicts, how the verifier caches them, and where the
 * default certificate bundles lie. The verifier tests share a fixture with a fake checker and a
 * fake clock: a test sets a report, asks for a verdict, and reads the fake's call count to tell a
 * cached answer from a fresh verification. Time moves only when a test advances it.
 */
#include "internal/authenticode/authenticode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/fake/fake_authenticode.h"
#include "internal/testing/testing.h"

namespace corvane::authenticode {
namespace {

using namespace std::chrono_literals;
namespace trust = platform::trust;

platform::TrustReport report(uint32_t status, std::string signer = "") {
  platform::TrustReport r;
  r.status = status;
  r.signer = std::move(signer);
  return r;
}

TEST(ResultFromReportTest, EveryStatusHasItsText) {
  struct Case {
    uint32_t status;
    bool signed_;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {trust::kOK, true, "signatura vàlida"},
      {trust::kBadDigest,
       false,
       "signatura invàlida: el fitxer s'ha modificat després de signar-lo"},
      {trust::kSubjectFormUnknown, false, "sense signatura digital"},
      {trust::kNoSignature, false, "sense signatura digital"},
      {trust::kExpired, false, "certificat caducat"},
      {trust::kUntrustedRoot, false, "cadena de certificats no de confiança"},
      {trust::kChaining, false, "cadena de certificats no de confiança"},
      {trust::kRevoked, false, "certificat REVOCAT"},
      {trust::kExplicitDistrust, false, "certificat explícitament no de confiança"},
      {trust::kRevocationFailure, false, "verificació fallida (0x800B010E)"},
      {trust::kBadEncoding, false, "verificació fallida (0x8009310B)"},
      {0x1234ABCD, false, "verificació fallida (0x1234ABCD)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Each report carries a signer, even the failing ones, so a name leaking into a rejected
    // verdict would show.
    Result r = ResultFromReport(report(c.status, "Acme Signing"));
    EXPECT_EQ(r.Signed, c.signed_);
    EXPECT_EQ(r.Detail, c.detail);
    // The signer is named only when the signature holds.
    EXPECT_EQ(r.Subject, c.signed_ ? "Acme Signing" : "");
  }
}

TEST(ResultFromReportTest, UnreadableSignerNameStillCountsAsSigned) {
  platform::TrustReport r = report(trust::kOK);
  // The name error costs only the Subject: the verdict stays signed and Detail carries the reason.
  r.signer_error = base::Error("nom del signant buit");
  EXPECT_EQ(ResultFromReport(r),
            (Result{true, "", "signatura vàlida (signant no llegit: nom del signant buit)"}));
}

class VerifierTest : public ::testing::Test {
 protected:
  // 480000 hours is 20000 days after the epoch, so no cached time is the zero instant.
  VerifierTest() : clock_(base::Time(std::chrono::hours(480000))) {
    fake_->Set("C:\\Tools\\signed.exe", report(trust::kOK, "Acme Signing"));
  }
  std::shared_ptr<platform::FakeCodeTrust> fake_ = std::make_shared<platform::FakeCodeTrust>();
  testing::FakeClock clock_;
};

TEST_F(VerifierTest, VerifiesAndNamesTheSigner) {
  auto v = Verifier::New(fake_, false, clock_);
  EXPECT_EQ(v->Verify("C:\\Tools\\signed.exe", 100, 1700000000),
            (Result{true, "Acme Signing", "signatura vàlida"}));
  EXPECT_EQ(v->Verify("C:\\Tools\\other.exe", 100, 1700000000),
            (Result{false, "", "sense signatura digital"}));
}

TEST_F(VerifierTest, PassesTheRevocationSwitch) {
  for (bool on : {false, true}) {
    // A new verifier each round: the switch is fixed at construction, and an old cache would
    // answer the second call without reaching the fake.
    auto v = Verifier::New(fake_, on, clock_);
    (void)v->Verify("C:\\Tools\\signed.exe", 1, 1);
    EXPECT_EQ(fake_->last_options().CheckRevocation, on);
  }
}

TEST_F(VerifierTest, CachesPerPathSizeAndTimeForThirtyMinutes) {
  auto v = Verifier::New(fake_, false, clock_);
  const std::string path = "C:\\Tools\\signed.exe";
  (void)v->Verify(path, 100, 1700000000);
  EXPECT_EQ(fake_->calls(), 1);

  // 1799 s, one short of kCacheTTL.
  clock_.Advance(29min + 59s);
  EXPECT_TRUE(v->Verify(path, 100, 1700000000).Signed);
  EXPECT_EQ(fake_->calls(), 1);  // within 30 minutes: from the cache

  // A changed file is a new key: verified again.
  (void)v->Verify(path, 101, 1700000000);
  EXPECT_EQ(fake_->calls(), 2);
  (void)v->Verify(path, 100, 1700000001);
  EXPECT_EQ(fake_->calls(), 3);

  // Thirty minutes after it was stored the entry is stale, and the new verdict replaces it.
  clock_.Advance(1s);
  // The entry's age is now exactly 1800 s, which already counts as stale.
  fake_->Set(path, report(trust::kRevoked));
  EXPECT_EQ(v->Verify(path, 100, 1700000000), (Result{false, "", "certificat REVOCAT"}));
  EXPECT_EQ(fake_->calls(), 4);
  // A rejection is cached like an acceptance, so no fifth call follows.
  EXPECT_FALSE(v->Verify(path, 100, 1700000000).Signed);
  EXPECT_EQ(fake_->calls(), 4);
}

TEST_F(VerifierTest, KeyIsThePathExactlyAsGiven) {
  auto v = Verifier::New(fake_, false, clock_);
  (void)v->Verify("C:\\Tools\\signed.exe", 1, 1);
  (void)v->Verify("c:\\tools\\signed.exe", 1, 1);
  // Letter case is not folded: two spellings of one Windows file cost two verifications.
  EXPECT_EQ(fake_->calls(), 2);
}

TEST_F(VerifierTest, CacheIsEmptiedWhenItWouldOutgrowItsBound) {
  auto v = Verifier::New(fake_, false, clock_);
  // Sizes 0 to 4097 give 4098 distinct keys, two over the bound of 4096, and each is verified
  // once.
  for (size_t i = 0; i <= kCacheMaxEntries + 1; i++) {
    (void)v->Verify("C:\\Tools\\signed.exe", static_cast<int64_t>(i), 1);
  }
  int calls = fake_->calls();
  EXPECT_EQ(calls, static_cast<int>(kCacheMaxEntries) + 2);
  // The table was replaced when it held more than the bound: the first entries are gone, the
  // latest one stays.
  (void)v->Verify("C:\\Tools\\signed.exe", static_cast<int64_t>(kCacheMaxEntries + 1), 1);
  EXPECT_EQ(fake_->calls(), calls);
  (void)v->Verify("C:\\Tools\\signed.exe", 0, 1);
  EXPECT_EQ(fake_->calls(), calls + 1);
}

TEST_F(VerifierTest, PathWithANulIsRefusedBeforeVerifying) {
  auto v = Verifier::New(fake_, false, clock_);
  // The explicit length keeps the bytes after the NUL; a plain literal would end just before it.
  Result r = v->Verify(std::string("C:\\a\0b.exe", 10), 1, 1);
  EXPECT_FALSE(r.Signed);
  EXPECT_EQ(r.Detail.rfind("ruta invàlida: ", 0), 0u) << r.Detail;
  EXPECT_EQ(fake_->calls(), 0);
}

TEST_F(VerifierTest, ConcurrentCallersAllGetTheVerdict) {
  auto v = Verifier::New(fake_, false, clock_);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 200; j++) {
          // 1000 is a multiple of 50, so all four threads walk the same 50 sizes: j = 73 asks for
          // size 23 in each.
          if (!v->Verify("C:\\Tools\\signed.exe", (i * 1000 + j) % 50, 1).Signed) {
            wrong++;
          }
        }
      });
    }
  }
  // The threads were joined at the end of the block above, so the count is final.
  EXPECT_EQ(wrong.load(), 0);
  // At least one verification per size; more are possible, since two threads may miss the same key
  // while neither holds the lock.
  EXPECT_GE(fake_->calls(), 50);
}

TEST(DefaultTrustSourcesTest, BundlesUnderTheCertificatesDirectory) {
  platform::TrustSources s = DefaultTrustSources("/opt/Corvane/certs");
  // Fatal on a wrong count, since the next line indexes the list.
  ASSERT_EQ(s.bundles.size(), 1u);
  EXPECT_EQ(s.bundles[0], "/opt/Corvane/certs/codesign-roots.pem");
  EXPECT_TRUE(s.system_bundle);
  ASSERT_EQ(s.distrusted.size(), 1u);
  EXPECT_EQ(s.distrusted[0], "/opt/Corvane/certs/codesign-distrusted.pem");
}

}  // namespace
}  // namespace corvane::authenticode
