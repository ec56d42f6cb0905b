// Uncached signature verification of a 5 MB signed PE (headers, certificate table, PKCS#7, the
// image digest, the signer's signature and chain, with the system's roots loaded as the agent
// loads them) next to SHA-256 of the same file alone, read the same way, in the same run. The
// digest dominates a verification: the goal is verifications/s within 1.3x of hashes/s.
//
// The file is signed once with a throw-away RSA-2048 authority by osslsigncode, kept in the page
// cache by the first round, and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/platform/linux/authenticode.h"
#include "internal/testing/pe_fixture.h"

namespace {

namespace fs = std::filesystem;
using corvane::platform::OpenSSLCodeTrust;

constexpr size_t kImageSize = 5 << 20;

struct Setup {
  fs::path dir;
  fs::path signed_pe;
  std::unique_ptr<OpenSSLCodeTrust> trust;

  Setup() {
    char tmpl[] = "/tmp/corvane-authenticode-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvane::testing::TestPKI pki(dir);
    auto root = pki.Root({.common_name = "Bench Root", .key = corvane::testing::KeyType::kRSA});
    auto signer =
        pki.Issue(root, {.common_name = "Bench Signer", .key = corvane::testing::KeyType::kRSA});
    std::mt19937 rng(7);
    std::string code(kImageSize, '\0');
    for (char& c : code) {
      c = static_cast<char>(rng());
    }
    fs::path in = dir / "unsigned.exe";
    std::ofstream(in, std::ios::binary) << corvane::testing::BuildPE({.Sections = {code}});
    signed_pe = dir / "signed.exe";
    if (auto err = corvane::testing::SignPE(in, signed_pe, {.Signer = &signer})) {
      std::fprintf(stderr, "signing failed: %s\n", err.Message().c_str());
      std::exit(1);
    }
    corvane::platform::TrustSources s;
    s.bundles = {pki.Bundle("roots.pem", {&root})};
    s.system_bundle = true;
    trust = std::move(*OpenSSLCodeTrust::New(s, corvane::base::SystemClock()));
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifyUncached(benchmark::State& state) {
  Setup& s = setup();
  const std::string path = s.signed_pe.string();
  for (auto _ : state) {
    auto r = s.trust->VerifyFile(path, {});
    if (r.status != 0) {
      state.SkipWithError(r.reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.signed_pe)));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same bytes through SHA-256, read with pread in the same chunk size.
void BM_SHA256Alone(benchmark::State& state) {
  Setup& s = setup();
  std::vector<unsigned char> buf(512 * 1024);
  for (auto _ : state) {
    int fd = ::open(s.signed_pe.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n <= 0) {
        break;
      }
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      at += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.signed_pe)));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SHA256Alone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
