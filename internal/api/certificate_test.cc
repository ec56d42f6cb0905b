#include "internal/api/certificate.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testing/testing.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

std::string ownGroup() {
  struct group* g = ::getgrgid(::getegid());
  return g != nullptr ? g->gr_name : "";
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

time_t asTime(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(g->d.iPAddress);
      int len = ASN1_STRING_length(g->d.iPAddress);
      char buf[64];
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ip, buf, sizeof buf);
      out.push_back(std::string("IP:") + buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class CertificateTest : public ::testing::Test {
 protected:
  CertificateOptions opts() {
    return {.Dir = dir_ / "certs", .Hostname = "ws-042", .ReadGroup = ownGroup()};
  }
  testing::TempDir dir_;
  testing::FakeClock clock_{base::Time(std::chrono::seconds(1'767'225'600))};  // 2026-01-01
  testing::LogCapture logs_;
};

TEST_F(CertificateTest, ANewPairAsTheServerNeedsIt) {
  auto c = LoadOrGenerateCertificate(opts(), clock_, logs_.logger());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  X509* x = c->Cert.get();

  // The files: the key for the owner alone, the certificate and its folder for the group too.
  const auto crt = dir_ / "certs" / "agent.crt";
  const auto key = dir_ / "certs" / "agent.key";
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(crt), 0640u);
  EXPECT_EQ(modeOf(dir_ / "certs"), 0750u);
  EXPECT_TRUE(testing::ReadFile(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(testing::ReadFile(crt).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(logs_.Count({"msg=\"certificat autofirmat generat\"", "path=" + crt.string()}), 1u);

  // The certificate itself.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "corvane");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, c->Key.get()), 1) << "signed with its own key";
  EXPECT_EQ(asTime(X509_get0_notBefore(x)), 1'767'225'600 - 3600);
  EXPECT_EQ(asTime(X509_get0_notAfter(x)), 1'798'761'600) << "2027-01-01";
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_key_usage(x), unsigned{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(x), unsigned{XKU_SSL_SERVER});
  EXPECT_EQ(altNames(x),
            (std::vector<std::string>{"DNS:localhost", "DNS:ws-042", "IP:127.0.0.1", "IP:::1"}));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_zero(serial));
  BN_free(serial);
  char curve[32] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(c->Key.get(), "group", curve, sizeof curve, &len);
  EXPECT_STREQ(curve, "prime256v1");
}

TEST_F(CertificateTest, AnExistingPairIsUsedWhateverItsDates) {
  testing::FakeClock long_ago(base::Time(std::chrono::seconds(1'500'000'000)));  // 2017
  auto first = LoadOrGenerateCertificate(opts(), long_ago, logs_.logger());
  ASSERT_TRUE(first.ok());
  auto again = LoadOrGenerateCertificate(opts(), clock_, logs_.logger());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(X509_cmp(first->Cert.get(), again->Cert.get()), 0) << "expired, still served";
  EXPECT_EQ(logs_.Count({"certificat autofirmat generat"}), 1u);
}

TEST_F(CertificateTest, AMissingOrMismatchedPairIsReplaced) {
  auto first = LoadOrGenerateCertificate(opts(), clock_, logs_.logger());
  ASSERT_TRUE(first.ok());
  std::filesystem::remove(dir_ / "certs" / "agent.crt");
  auto second = LoadOrGenerateCertificate(opts(), clock_, logs_.logger());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(X509_cmp(first->Cert.get(), second->Cert.get()), 0);

  // A key of another pair: the files do not belong together.
  testing::TempDir other;
  CertificateOptions o = opts();
  o.Dir = other.path();
  ASSERT_TRUE(LoadOrGenerateCertificate(o, clock_, logs_.logger()).ok());
  std::filesystem::copy_file(other / "agent.key",
                             dir_ / "certs" / "agent.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(LoadCertificate(dir_ / "certs").ok());
  auto third = LoadOrGenerateCertificate(opts(), clock_, logs_.logger());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(X509_cmp(second->Cert.get(), third->Cert.get()), 0);
  EXPECT_TRUE(LoadCertificate(dir_ / "certs").ok());
}

TEST_F(CertificateTest, WithoutTheGroupEverythingStaysTheOwners) {
  CertificateOptions o = opts();
  o.ReadGroup = "corvane-test-no-such-group";
  ASSERT_TRUE(LoadOrGenerateCertificate(o, clock_, logs_.logger()).ok());
  EXPECT_EQ(modeOf(dir_ / "certs" / "agent.crt"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "certs"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "certs" / "agent.key"), 0600u);
}

TEST_F(CertificateTest, AKeyLeftOpenByAnOlderVersionIsClosed) {
  ASSERT_TRUE(LoadOrGenerateCertificate(opts(), clock_, logs_.logger()).ok());
  ::chmod((dir_ / "certs" / "agent.key").c_str(), 0644);
  ASSERT_TRUE(LoadOrGenerateCertificate(opts(), clock_, logs_.logger()).ok());
  EXPECT_EQ(modeOf(dir_ / "certs" / "agent.key"), 0600u);
}

TEST_F(CertificateTest, FailuresToWriteAreReturned) {
  testing::WriteFile(dir_ / "blocker", "a file where the folder should go");
  CertificateOptions o = opts();
  o.Dir = dir_ / "blocker" / "certs";
  auto c = LoadOrGenerateCertificate(o, clock_, logs_.logger());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("creant " + o.Dir.string() + ": "))
      << c.error().Message();
}

}  // namespace
}  // namespace corvane::api
