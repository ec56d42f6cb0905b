/*
 * Runs the self-updater end to end against a local HTTPS server, with a throw-away signing key, a
 * temporary install folder and a fake clock. A test publishes an installer and a signed manifest
 * through the fixture, builds an updater that trusts the fixture's key and certificate authority,
 * calls Check or Run, and then reads back state, events, log lines, files and started commands.
 * Server handlers and the event callback run on other threads than the test body, so what they
 * share is kept under one mutex or in atomics. Schedule and retry waits follow the fake clock,
 * while HTTP time limits run in real time. Smaller tests call the verification, version,
 * policy-text and pruning functions directly.
 */
#include "internal/selfupdate/selfupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/log_fields.h"
#include "internal/testing/pe_fixture.h"
#include "internal/testing/testing.h"

namespace corvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The version the updater believes it is running; offers in the tests are newer than, equal to or
// incompatible with this one.
constexpr std::string_view kRunning = "2.28.0";

// Encodes with padding. EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then
// a terminating NUL, hence the extra byte in the buffer; its return value leaves the NUL out, so
// the resize drops it. A 32-byte key gives 4 * 11 = 44 characters.
std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Lower-case hex, the form in which the digest stands in the signed payload and in the updater's
// error texts.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexLower(md, len);
}

// A publisher's key pair made for the test.
class Publisher {
 public:
  // Each instance generates a fresh key, so two publishers never accept each other's signatures;
  // the "other_key" case below relies on that.
  Publisher() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Publisher() { EVP_PKEY_free(key_); }

  // Exports the raw 32-byte key rather than a DER or PEM wrapping, since that is the form
  // Options::PublicKey takes.
  std::string PublicKey() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  // Ed25519 hashes internally, so the digest argument must be null and the message goes through
  // the one-shot EVP_DigestSign; there is no update step. The signature is 64 raw bytes.
  std::string Sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  // The manifest's JSON text, signed over its fields as they are.
  std::string Manifest(const selfupdate::Manifest& m) const {
    // A signature already set in the manifest is sent untouched, which is how a test serves a
    // forged one; an empty one is replaced by a real signature. The release date is not among the
    // signed lines, so it can be fixed here.
    nlohmann::json j{
        {"version", m.Version},
        {"released_at", "2026-12-01T10:00:00Z"},
        {"url", m.URL},
        {"sha256", m.SHA256},
        {"size", m.Size},
        {"min_version", m.MinVersion},
        {"signature", m.Signature.empty() ? base64(Sign(SignedPayload(m))) : m.Signature}};
    return j.dump();
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The fixture's handlers capture `this` and use members declared after server_, which are
// destroyed before it. TearDown therefore has to stop the server while those members still exist.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tls");
    fs::create_directories(dir_ / "install" / "config");
    server_ = std::make_unique<testing::HTTPSServer>(dir_ / "tls");
    // Handlers run on server threads while the test body may be swapping the content, so both take
    // mu_ before reading it.
    server_->http().Get("/update.json", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lock(mu_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_->http().Get("/Corvane_Setup.exe",
                        [this](const httplib::Request&, httplib::Response& res) {
                          base::MutexLock lock(mu_);
                          // Counted even when the answer is an error status, so a test can prove
                          // that the updater never asked for the installer.
                          installer_requests_++;
                          res.status = installer_status_;
                          res.set_content(installer_, "application/octet-stream");
                        });
    // An Error converts to true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on a
    // result mean success throughout these tests.
    ASSERT_FALSE(server_->Start());
    recorder_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_ / "args.tmp").string() + " && mv " +
                (dir_ / "args.tmp").string() + " " + (dir_ / "args").string() + "\n";
  }
  // The order matters: handlers that hold a body back poll release_, and stopping the server
  // before setting it would leave them looping until their own iteration limit.
  void TearDown() override {
    release_ = true;
    server_.reset();
  }

  fs::path stateFile() const { return dir_ / "install" / "config" / "last_update_attempt"; }
  // Mirrors the updater's own rule: with the record at install/config/last_update_attempt,
  // downloads go to install/update.
  fs::path updateDir() const { return dir_ / "install" / "update"; }

  // Builds an updater wired to the fixture, with the fake runner unless another is given. It keeps
  // references to the fixture's clock and runner and a callback into the fixture, so it must not
  // outlive the test body. Calling it twice in one test imitates an agent restart: memory is lost,
  // the files stay.
  std::unique_ptr<Updater> newUpdater(platform::CommandRunner* runner = nullptr) {
    auto u =
        Updater::New({.URL = server_->URL("/update.json"),
                      .Current = std::string(kRunning),
                      .StateFile = stateFile(),
                      .IntervalHours = 6,
                      .JitterMinutes = 60,
                      .OnEvent =
                          [this](std::string_view category, std::string_view message) {
                            base::MutexLock lock(mu_);
                            events_.push_back(std::string(category) + " " + std::string(message));
                          },
                      .PublicKey = publisher_.PublicKey(),
                      .ExtraCAFile = server_->CAFile().string(),
                      .Runner = runner != nullptr ? runner : &runner_,
                      .ManifestTimeout = 5s,
                      .DownloadTimeout = 5s},
                     log_.logger(),
                     clock_);
    return u;
  }

  // Serves `installer` and a manifest announcing it as `version`, signed; `edit` may change the
  // manifest before it is signed.
  void offer(const std::string& version,
             const std::string& installer,
             const std::function<void(Manifest&)>& edit = {}) {
    // Size and digest are taken from the real body, so an unedited offer is consistent. Because
    // the edit comes before signing, a wrong size or digest still carries a valid signature and
    // reaches the checks behind it.
    Manifest m{.Version = version,
               .URL = server_->URL("/Corvane_Setup.exe"),
               .SHA256 = sha256Hex(installer),
               .Size = static_cast<int64_t>(installer.size())};
    if (edit) {
      edit(m);
    }
    // Installer and manifest are replaced under one lock, so no request is answered from a
    // half-changed offer.
    base::MutexLock lock(mu_);
    installer_ = installer;
    manifest_ = publisher_.Manifest(m);
  }
  void serveManifest(std::string text) {
    base::MutexLock lock(mu_);
    manifest_ = std::move(text);
  }
  int installerRequests() {
    base::MutexLock lock(mu_);
    return installer_requests_;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  // With the error code passed in, a missing folder yields an empty iteration instead of an
  // exception, so "nothing was ever downloaded" reads as an empty list.
  std::vector<fs::path> downloadDirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updateDir(), ec)) {
      out.push_back(e.path());
    }
    return out;
  }
  std::string state(const Updater& u) const { return u.State().value("state", ""); }
  // The key is absent from State() while no error is set; the default turns that into an empty
  // string.
  std::string lastError(const Updater& u) const { return u.State().value("last_error", ""); }

  // Runs a check, moving the fake clock past the waits between installer starts.
  base::Error checkAdvancing(Updater& u) {
    // Check blocks on the fake clock between start attempts, so it needs its own thread while this
    // one moves time. Each round looks for a finished check, then waits up to 20 ms of real time
    // for a sleeper and advances 10 s. If one step is not enough to wake it, the next round
    // advances again.
    auto done = std::async(std::launch::async, [&u] { return u.Check({}); });
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (clock_.WaitForSleepers(1, 20ms)) {
        clock_.Advance(10s);
      }
    }
    return done.get();
  }

  testing::TempDir dir_;
  // A fixed start, 24 * 365 * 56 hours (20,440 days) after the epoch, makes recorded times
  // repeatable; time moves only when a test advances it.
  testing::FakeClock clock_{base::Time(std::chrono::hours(24 * 365 * 56))};
  testing::LogCapture log_;
  Publisher publisher_;
  platform::fake::FakeCommandRunner runner_;
  std::unique_ptr<testing::HTTPSServer> server_;
  std::string recorder_;
  // Let handlers that hold a body back finish; they may outlive the test body until the server
  // stops.
  std::atomic<bool> release_{false};
  // Set by the slow handler once a request has reached it, which tells the test that a check is
  // really in progress.
  std::atomic<bool> serving_{false};

  // Guards everything below: the server threads read it, the event callback appends to it from
  // whichever thread runs the check, and the test body changes it.
  base::Mutex mu_;
  std::string manifest_ GUARDED_BY(mu_);
  int manifest_status_ GUARDED_BY(mu_) = 200;
  std::string installer_ GUARDED_BY(mu_);
  int installer_status_ GUARDED_BY(mu_) = 200;
  int installer_requests_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

TEST_F(SelfUpdateTest, NewUpdaterAppliesDefaults) {
  // An interval of 0 falls back to 6 hours and a jitter of -5 becomes none, so the random delay is
  // exactly zero.
  auto u = Updater::New(
      {.Current = "2.28.0", .IntervalHours = 0, .JitterMinutes = -5}, log_.logger(), clock_);
  EXPECT_EQ(u->url(), kDefaultURL);
  EXPECT_EQ(u->interval(), 6h);
  EXPECT_EQ(u->jitter(), 0min);
  EXPECT_EQ(u->nextDelay(), 0s);
  nlohmann::json s = u->State();
  // Compares the whole object, so it also proves that "available", "last_error" and "last_check"
  // are left out before the first check.
  EXPECT_EQ(s, (nlohmann::json{{"state", "inactiu"}, {"url", kDefaultURL}, {"current", "2.28.0"}}));
  // 32 key bytes in padded base64 take 44 characters.
  EXPECT_EQ(BuiltInPublicKey().size(), 44u);

  auto j = Updater::New({.Current = "2.28.0", .JitterMinutes = 60}, log_.logger(), clock_);
  // The upper bound is exclusive. The draws are random, so a hundred of them test the range, not
  // particular values.
  for (int i = 0; i < 100; i++) {
    base::Duration d = j->nextDelay();
    EXPECT_GE(d, 0s);
    EXPECT_LT(d, 60min);
  }
}

// An equal version ends the check without an error and without a download, and "available" stays
// unset. The fake clock does not move, so the recorded check time equals its current time exactly.
TEST_F(SelfUpdateTest, SameVersionIsUpToDate) {
  offer("2.28.0", recorder_);
  auto u = newUpdater();
  EXPECT_FALSE(u->Check({}));
  EXPECT_EQ(state(*u), "al dia");
  EXPECT_EQ(u->State().count("available"), 0u);
  EXPECT_EQ(u->State().value("last_check", ""), base::FormatRFC3339Nano(clock_.Now()));
  EXPECT_EQ(installerRequests(), 0);
  EXPECT_EQ(log_.Count({"cap actualització pendent", "actual=2.28.0", "publicada=2.28.0"}), 1u);
}

TEST_F(SelfUpdateTest, NewerSignedVersionIsDownloadedCheckedAndStarted) {
  // The manifest carries the digest in upper case while the computed one is lower case; the
  // install must still go through, so the comparison may not depend on case.
  offer("2.29.0", recorder_, [](Manifest& m) { m.SHA256 = base::ToUpperASCII(m.SHA256); });
  // Uses the real command runner, so the downloaded script is truly executed and its arguments can
  // be read back.
  auto u = newUpdater(&platform::RealCommandRunner());
  std::vector<std::string> before;
  u->SetBeforeInstall([&](const std::string& v) { before.push_back(v); });

  ASSERT_FALSE(u->Check({})) << lastError(*u);
  EXPECT_EQ(state(*u), "instal·lant");
  EXPECT_EQ(u->State().value("available", ""), "2.29.0");
  EXPECT_EQ(before, std::vector<std::string>{"2.29.0"});
  // Check returns once the installer has been started, not when it ends, so the script's output
  // may appear a little later and has to be waited for.
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(dir_ / "args"); }));
  EXPECT_EQ(testing::ReadFile(dir_ / "args"), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");

  // The attempt record holds the offered version, a bar and the version running at that moment. A
  // later check compares both halves to recognise an installer that changed nothing.
  EXPECT_EQ(testing::ReadFile(stateFile()), "2.29.0|2.28.0");
  struct stat st {};
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto dirs = downloadDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_THAT(dirs[0].filename().string(), StartsWith("corvane-update-"));
  EXPECT_EQ(testing::ReadFile(dirs[0] / "Corvane_Setup.exe"), recorder_);

  EXPECT_THAT(events(),
              ::testing::ElementsAre("ACTUALITZA actualització disponible: 2.28.0 -> 2.29.0",
                                     "ACTUALITZA aplicant actualització a 2.29.0 (verificada)"));
  // A script carries no version resource: noted, and the update goes on.
  EXPECT_EQ(log_.Count({"no s'ha pogut llegir la versió de l'instal·lador",
                        "nota=\"es continua igualment\""}),
            1u);
  EXPECT_EQ(log_.Count({"instal·lador llançat en mode silenciós"}), 1u);
}

TEST_F(SelfUpdateTest, ManifestsThatFailVerificationAreNeverActedUpon) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  // The first four cases break the signature itself. The last three are edited before signing, so
  // their signatures are valid and the refusal must come from the field checks: an address without
  // HTTPS, a 63-character digest and a size of zero.
  const std::vector<Case> cases = {
      {"not_base64",
       [](Manifest& m) { m.Signature = "no és base64!"; },
       "signatura no és base64 vàlid"},
      {"unpadded", [](Manifest& m) { m.Signature = "QUJ"; }, "signatura no és base64 vàlid"},
      {"63_bytes",
       [](Manifest& m) { m.Signature = base64(std::string(63, 'x')); },
       "mida de signatura incorrecta (63)"},
      {"other_key",
       [](Manifest& m) { m.Signature = base64(Publisher().Sign(SignedPayload(m))); },
       "la signatura no correspon al contingut del manifest"},
      {"plain_http",
       [](Manifest& m) { m.URL = "http://127.0.0.1:9/Corvane_Setup.exe"; },
       "la URL de l'instal·lador no és HTTPS"},
      {"short_digest", [](Manifest& m) { m.SHA256.pop_back(); }, "manifest signat però incomplet"},
      {"zero_size", [](Manifest& m) { m.Size = 0; }, "manifest signat però incomplet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("2.29.0", recorder_, c.edit);
    auto u = newUpdater();
    base::Error err = u->Check({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "signatura invàlida: " + c.want);
    EXPECT_EQ(state(*u), "signatura invàlida");
    EXPECT_EQ(lastError(*u), c.want);
    // The event names the manifest's address and the offered version besides the reason, so a
    // refused update can be traced from the detection log alone.
    EXPECT_EQ(events().back(),
              "ACTUALITZA SIGNATURA INVÀLIDA al manifest d'actualització (" +
                  server_->URL("/update.json") + ", versió oferta 2.29.0): " + c.want);
  }
  // Checked after the whole table: a manifest that fails verification must not lead even to a
  // download.
  EXPECT_EQ(installerRequests(), 0);
  EXPECT_TRUE(runner_.Commands().empty());

  // A payload changed after signing.
  offer("2.29.0", recorder_);
  {
    base::MutexLock lock(mu_);
    // Inserts a 1 in front of the size digits, so that for example 150 becomes 1150. The text is
    // still valid JSON with a plausible size, and only the signature can reveal the change. The
    // search relies on dump() putting no space after the colon.
    size_t at = manifest_.find("\"size\":");
    manifest_.replace(at, 7, "\"size\":1");
  }
  auto u = newUpdater();
  EXPECT_EQ(u->Check({}).Message(),
            "signatura invàlida: la signatura no correspon al contingut del manifest");
  // One log line for each of the seven cases and one for the altered manifest, eight in all.
  EXPECT_EQ(log_.Count({"SIGNATURA D'ACTUALITZACIÓ INVÀLIDA: no s'aplica", "versio_oferta=2.29.0"}),
            cases.size() + 1);
}

TEST(VerifyTest, SignatureWithSurroundingWhiteSpaceAndCapitalSchemeVerify) {
  Publisher p;
  // The digest is given in upper case and expected in lower case in the payload. The lines are
  // joined by newlines with none at the end, so an empty minimum version leaves the text ending in
  // "10\n".
  Manifest m{.Version = "2.29.0",
             .URL = "HTTPS://updates.example/Corvane_Setup.exe",
             .SHA256 = std::string(64, 'A'),
             .Size = 10,
             .MinVersion = ""};
  m.Signature = " " + base64(p.Sign(SignedPayload(m))) + "\n";
  EXPECT_FALSE(Verify(m, p.PublicKey()));
  EXPECT_EQ(SignedPayload(m),
            "corvane-update-v1\n2.29.0\nHTTPS://updates.example/Corvane_Setup.exe\n" +
                std::string(64, 'a') + "\n10\n");
  // Four base64 characters decode to 3 bytes, not the 32 of an Ed25519 key, so the key is refused
  // before the signature is looked at.
  EXPECT_EQ(Verify(m, "QUJD").Message(), "clau pública incrustada invàlida");
}

TEST(ParseVersionTest, Table) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // Suffixes after "-" or "+" are dropped, but a leading "-" is not a cut point, so "-1.2.3" is
  // refused as a negative number. The 20-digit case exceeds int64_t and must be an error, not a
  // wrapped value.
  const std::vector<Case> cases = {
      {"2.28.0", Version{2, 28, 0}},
      {" 2.28.0\n", Version{2, 28, 0}},
      {"2.28.0-rc1", Version{2, 28, 0}},
      {"2.28.0+abc", Version{2, 28, 0}},
      {"10.0.1", Version{10, 0, 1}},
      {"v2.28.0", std::nullopt},
      {"2.28", std::nullopt},
      {"2.28.0.1", std::nullopt},
      {"2..0", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      EXPECT_FALSE(v.ok()) << c.text;
    }
  }
  EXPECT_EQ(ParseVersion("v2.28.0").error().Message(), "versió amb format inesperat: \"v2.28.0\"");
  EXPECT_EQ(ParseVersion("1.2.3.4-x").error().Message(),
            "versió amb format inesperat: \"1.2.3.4\"");
  // Parts compare as numbers, so 9 is below 10; as text "2.9.0" would sort after "2.10.0".
  // Suffixes do not take part, which makes a release candidate equal to its release.
  EXPECT_LT(*ParseVersion("2.9.0"), *ParseVersion("2.10.0"));
  EXPECT_LT(*ParseVersion("2.28.0"), *ParseVersion("2.28.1"));
  EXPECT_EQ(*ParseVersion("2.28.0-rc1"), *ParseVersion("2.28.0+abc"));
}

// The manifest is correctly signed, so this fails after verification and ends in the general error
// state, not the signature one.
TEST_F(SelfUpdateTest, UnparseableOfferedVersionIsAnError) {
  offer("2.29", recorder_);
  auto u = newUpdater();
  EXPECT_EQ(u->Check({}).Message(), "versió amb format inesperat: \"2.29\"");
  EXPECT_EQ(state(*u), "error");
}

// An offer that needs a newer agent is a normal outcome: Check succeeds, the reason is kept in
// "last_error", and nothing is downloaded. Here 2.30.0 requires 2.29.0 while 2.28.0 runs.
TEST_F(SelfUpdateTest, MinimumVersionAboveTheRunningOneIsNotApplicable) {
  offer("2.30.0", recorder_, [](Manifest& m) { m.MinVersion = "2.29.0"; });
  auto u = newUpdater();
  EXPECT_FALSE(u->Check({}));
  EXPECT_EQ(state(*u), "no aplicable");
  EXPECT_EQ(lastError(*u), "la versió 2.30.0 exigeix com a mínim la 2.29.0 (actual 2.28.0)");
  EXPECT_EQ(installerRequests(), 0);

  // A minimum that does not parse is ignored.
  offer("2.30.0", recorder_, [](Manifest& m) { m.MinVersion = "dos"; });
  EXPECT_FALSE(u->Check({}));
  EXPECT_EQ(state(*u), "instal·lant");
  EXPECT_EQ(runner_.Commands().size(), 1u);
}

TEST_F(SelfUpdateTest, InstallersThatDoNotMatchTheManifestAreRefused) {
  const std::string pe = testing::BuildPE(
      {.Version = testing::VersionStrings{.strings = {{"ProductVersion", "2.29.1"}}}});
  struct Case {
    std::string name;
    std::string body;
    std::function<void(Manifest&)> edit;
    std::string want;
    std::string state;
    std::string event;  // empty: none past the announcement
  };
  const std::string digest = sha256Hex(recorder_);
  // Every case is validly signed, so only the checks on the downloaded file can refuse it. The
  // first two differ in size alone; INT64_MAX must end as an ordinary mismatch with the bytes
  // received. The digest case keeps the right size, and the last one matches in size and digest
  // but carries product version 2.29.1.
  const std::vector<Case> cases = {
      {"one_byte_more",
       recorder_,
       [&](Manifest& m) { m.Size -= 1; },
       fmt::format("mida inesperada: {} != {}", recorder_.size(), recorder_.size() - 1),
       "error",
       "instal·lador rebutjat: "},
      {"announced_beyond_the_limit",
       recorder_,
       [](Manifest& m) { m.Size = INT64_MAX; },
       fmt::format("mida inesperada: {} != {}", recorder_.size(), INT64_MAX),
       "error",
       "instal·lador rebutjat: "},
      {"digest",
       recorder_,
       [](Manifest& m) { m.SHA256 = std::string(64, 'a'); },
       "sha256 no coincideix: " + digest + " != " + std::string(64, 'a'),
       "hash incorrecte",
       "instal·lador REBUTJAT (hash incorrecte): "},
      {"product_version",
       pe,
       {},
       "l'instal·lador conté la versió 2.29.1 i el manifest anuncia la 2.29.0: error de "
       "publicació, no s'instal·la",
       "error",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("2.29.0", c.body, c.edit);
    auto u = newUpdater();
    base::Error err = u->Check({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(state(*u), c.state);
    EXPECT_EQ(lastError(*u), c.want);
    // With an empty prefix the expected event is the bare error text, as in the product version
    // case.
    EXPECT_EQ(events().back(), "ACTUALITZA " + c.event + c.want);
    EXPECT_TRUE(runner_.Commands().empty());
    // A refused installer must leave no attempt record; otherwise a corrected file for the same
    // version would be turned away as already tried.
    EXPECT_FALSE(fs::exists(stateFile()));
  }
  EXPECT_EQ(log_.Count({"INSTAL·LADOR REBUTJAT"}), 1u);

  // The same version resource with the announced version passes.
  const std::string good = testing::BuildPE(
      {.Version = testing::VersionStrings{.strings = {{"ProductVersion", "2.29.0"}}}});
  offer("2.29.0", good);
  auto u = newUpdater();
  EXPECT_FALSE(u->Check({})) << lastError(*u);
  EXPECT_EQ(log_.Count({"versió de l'instal·lador verificada", "versio=2.29.0"}), 1u);
  ASSERT_EQ(runner_.Commands().size(), 1u);
  EXPECT_THAT(runner_.Commands()[0][0], HasSubstr("/Corvane_Setup.exe"));
}

TEST_F(SelfUpdateTest, ServerAnswersOtherThanOKAreErrors) {
  // One updater goes through three failures in turn, each further up the chain: the installer's
  // 404, then the manifest's 503, then a manifest whose version is a number. An earlier failure
  // does not block the next check.
  offer("2.29.0", recorder_);
  {
    base::MutexLock lock(mu_);
    installer_status_ = 404;
  }
  auto u = newUpdater();
  EXPECT_EQ(u->Check({}).Message(), "instal·lador: resposta 404 Not Found");
  EXPECT_EQ(state(*u), "error");
  {
    base::MutexLock lock(mu_);
    manifest_status_ = 503;
  }
  EXPECT_EQ(u->Check({}).Message(), "manifest: resposta 503 Service Unavailable");
  serveManifest("{\"version\": 2}");
  {
    base::MutexLock lock(mu_);
    manifest_status_ = 200;
  }
  EXPECT_THAT(u->Check({}).Message(), StartsWith("manifest invàlid: "));
  EXPECT_TRUE(runner_.Commands().empty());
}

TEST_F(SelfUpdateTest, AnInstallerThatLeftTheAgentAsItWasIsNotRunAgain) {
  offer("2.29.0", recorder_);
  auto u = newUpdater();
  ASSERT_FALSE(u->Check({}));
  ASSERT_EQ(runner_.Commands().size(), 1u);

  // The agent restarted at the same version: the installer did not install what it announced.
  auto again = newUpdater();
  base::Error err = again->Check({});
  const std::string text =
      "la versió 2.29.0 ja s'ha intentat i l'agent segueix a 2.28.0: probable error de "
      "publicació (el manifest i l'instal·lador no coincideixen). No es torna a intentar.";
  EXPECT_EQ(err.Message(), text);
  EXPECT_EQ(state(*again), "error");
  EXPECT_EQ(events().back(), "ACTUALITZA " + text);
  EXPECT_EQ(runner_.Commands().size(), 1u);

  // A later version is tried normally.
  offer("2.30.0", recorder_);
  // The recorded target differs from 2.30.0, so the record does not apply; the new attempt
  // overwrites it.
  EXPECT_FALSE(again->Check({}));
  EXPECT_EQ(runner_.Commands().size(), 2u);
  EXPECT_EQ(testing::ReadFile(stateFile()), "2.30.0|2.28.0");
}

TEST_F(SelfUpdateTest, RepeatedApplicationControlBlocksPostponeThenRetryADayLater) {
  // The runner fails with a text that LooksLikeAppControlBlock recognises, so each failed check
  // counts towards kBlocksBeforePostponing.
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Error("executant: This program is blocked by policy (Code Integrity)");
  });
  offer("2.29.0", recorder_);
  auto u = newUpdater();
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    base::Error err = checkAdvancing(*u);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("executant l'instal·lador: "));
    EXPECT_EQ(state(*u), "error");
    EXPECT_THAT(lastError(*u), HasSubstr("SEMBLA un bloqueig per política de Control"));
    // Each check makes three start attempts, so the total is 3, 6 and then 9 commands. No
    // installer started, so no attempt record may appear either.
    EXPECT_EQ(runner_.Commands().size(), 3u * i);
    EXPECT_FALSE(fs::exists(stateFile()));
    EXPECT_THAT(events().back(), StartsWith("ACTUALITZA no s'ha pogut executar l'instal·lador: "));
  }
  EXPECT_EQ(log_.Count({"no s'ha pogut executar l'instal·lador; es reintenta", "intent=3"}), 3u);
  int downloads = installerRequests();

  // After three blocked checks the fourth is postponed: it returns no error and makes no download.
  // It uses plain Check because no start attempts, and so no waits on the clock, are expected.
  EXPECT_FALSE(u->Check({}));
  EXPECT_EQ(state(*u), "ajornat");
  EXPECT_EQ(lastError(*u),
            "s'ajorna l'intent de 2.29.0: sembla un bloqueig persistent (política de Control "
            "d'Aplicacions); es tornarà a provar més endavant sense necessitat de reiniciar "
            "l'agent");
  EXPECT_EQ(installerRequests(), downloads);

  // Exactly kPostponeFor after the last block the version is tried again by the same updater,
  // without a restart, and is downloaded afresh.
  clock_.Advance(24h);
  runner_.SetScript({});
  EXPECT_FALSE(checkAdvancing(*u));
  EXPECT_EQ(state(*u), "instal·lant");
  EXPECT_EQ(installerRequests(), downloads + 1);
}

TEST_F(SelfUpdateTest, OtherStartFailuresAreNotCountedAsBlocks) {
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Error("executant: No such file or directory");
  });
  offer("2.29.0", recorder_);
  auto u = newUpdater();
  // One check more than the number of blocks that postpones: all four run their three attempts,
  // giving 12 commands. "last_error" holds the runner's text, while the returned error adds a
  // prefix.
  for (int i = 0; i < 4; i++) {
    base::Error err = checkAdvancing(*u);
    EXPECT_EQ(err.Message(), "executant l'instal·lador: executant: No such file or directory");
    EXPECT_EQ(lastError(*u), "executant: No such file or directory");
  }
  EXPECT_EQ(runner_.Commands().size(), 12u);
}

TEST(AppControlTest, RecognisedTexts) {
  // Matching ignores case and covers Spanish, Catalan and English wording. A plain access denial
  // must not match, or ordinary permission trouble would postpone updates for a day.
  for (std::string_view t : {"La Directiva de Control de Aplicaciones bloqueó",
                             "bloquejat per la directiva de control d'aplicacions",
                             "An Application Control policy has blocked this file",
                             "Blocked by Policy",
                             "CODE INTEGRITY check failed"}) {
    EXPECT_TRUE(LooksLikeAppControlBlock(t)) << t;
  }
  EXPECT_FALSE(LooksLikeAppControlBlock("Access is denied"));
}

TEST(PruneTest, KeepsTheNewestTwoDownloadFolders) {
  testing::TempDir dir;
  // A missing folder is the normal state before the first download, so it counts as nothing
  // removed and no error.
  EXPECT_EQ(PruneUpdateDirs(dir / "missing", 2).Removed, 0);
  EXPECT_FALSE(PruneUpdateDirs(dir / "missing", 2).Err);

  const std::vector<std::string> names = {
      "corvane-update-a", "corvane-update-b", "corvane-update-c", "corvane-update-d"};
  for (size_t i = 0; i < names.size(); i++) {
    testing::WriteFile(dir / names[i] / "Corvane_Setup.exe", "x");
    struct utimbuf t {
      static_cast<time_t>(1000 + i * 100), static_cast<time_t>(1000 + i * 100)
    };
    // The times are set after the file is written, because creating an entry updates the folder's
    // own modification time. They run from 1000 for "a" to 1300 for "d", so keeping two leaves "c"
    // and "d".
    ASSERT_EQ(::utime((dir / names[i]).c_str(), &t), 0);
  }
  testing::WriteFile(dir / "Sysmon64.exe", "not a folder of ours");
  testing::WriteFile(dir / "other" / "keep", "x");

  PruneResult r = PruneUpdateDirs(dir.path(), 2);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Removed, 2);
  EXPECT_TRUE(fs::exists(dir / "corvane-update-d"));
  EXPECT_TRUE(fs::exists(dir / "corvane-update-c"));
  EXPECT_FALSE(fs::exists(dir / "corvane-update-b"));
  EXPECT_FALSE(fs::exists(dir / "corvane-update-a"));
  EXPECT_TRUE(fs::exists(dir / "Sysmon64.exe"));
  EXPECT_TRUE(fs::exists(dir / "other" / "keep"));
}

TEST_F(SelfUpdateTest, RunPrunesAtStartAndChecksAfterTheFirstDelay) {
  for (std::string n : {"a", "b", "c"}) {
    testing::WriteFile(updateDir() / ("corvane-update-" + n) / "x", "x");
  }
  offer("2.28.0", recorder_);
  auto u = newUpdater();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto run = std::async(std::launch::async, [&u, c = ctx] { return u->Run(c); });
  // A sleeper on the fake clock means Run has reached its first wait; the start-up pruning from
  // three folders to two is then complete and no check has run yet.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(downloadDirs().size(), 2u);
  EXPECT_EQ(log_.Count({"directoris d'actualització antics purgats a l'arrencada", "esborrats=1"}),
            1u);
  EXPECT_EQ(state(*u), "inactiu");
  // The random delay is below 60 minutes, so 2 + 60 minutes passes the first wait whatever was
  // drawn.
  clock_.Advance(kFirstCheckDelay + 60min);
  ASSERT_TRUE(testing::WaitFor([&] { return state(*u) == "al dia"; }));
  // Waits until Run sleeps again, so the cancellation falls in a wait rather than in a check.
  // Ending through the context is not an error.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  EXPECT_FALSE(run.get());
}

TEST_F(SelfUpdateTest, OversizedManifestIsRefusedWithinTheLimit) {
  server_->http().Get("/huge.json", [](const httplib::Request&, httplib::Response& res) {
    // 100 MiB against a limit of 64 KiB. The body is an opening brace followed by spaces, sent in
    // pieces of at most 65,536 bytes, so the refusal must come from the size limit, as the
    // expected message shows.
    const size_t total = 100u << 20;
    res.set_content_provider(
        total, "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string chunk(std::min<size_t>(length, 1 << 16), ' ');
          if (offset == 0) {
            chunk[0] = '{';
          }
          return sink.write(chunk.data(), chunk.size());
        });
  });
  auto u = Updater::New({.URL = server_->URL("/huge.json"),
                         .Current = std::string(kRunning),
                         .StateFile = stateFile(),
                         .PublicKey = publisher_.PublicKey(),
                         .ExtraCAFile = server_->CAFile().string(),
                         .Runner = &runner_,
                         .ManifestTimeout = 5s},
                        log_.logger(),
                        clock_);
  base::Error err = u->Check({});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("manifest invàlid: més de 65536 bytes"));
  EXPECT_EQ(state(*u), "error");
  EXPECT_TRUE(runner_.Commands().empty());
}

TEST_F(SelfUpdateTest, RedirectLoopIsAnError) {
  server_->http().Get("/loop.json", [](const httplib::Request&, httplib::Response& res) {
    // Redirects to its own address, so fetching ends only when the client gives up following. The
    // error names the address first asked for.
    res.set_redirect("/loop.json");
  });
  auto u = Updater::New({.URL = server_->URL("/loop.json"),
                         .Current = std::string(kRunning),
                         .StateFile = stateFile(),
                         .PublicKey = publisher_.PublicKey(),
                         .ExtraCAFile = server_->CAFile().string(),
                         .Runner = &runner_},
                        log_.logger(),
                        clock_);
  base::Error err = u->Check({});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("Get \"" + server_->URL("/loop.json") + "\": "));
  EXPECT_EQ(state(*u), "error");
  EXPECT_EQ(lastError(*u), err.Message());
  EXPECT_TRUE(runner_.Commands().empty());
}

TEST_F(SelfUpdateTest, StalledDownloadEndsAtItsLimitAndLeavesOnlyItsFolder) {
  server_->http().Get(
      "/stall.exe", [&release = release_](const httplib::Request&, httplib::Response& res) {
        // Sends 1000 of the 5000 announced bytes and then holds the rest for up to 1000 * 10 ms,
        // about 10 s, well past the 500 ms limit. That limit is real time, since the fake clock is
        // not moved here.
        res.set_chunked_content_provider(
            "application/octet-stream", [&release](size_t offset, httplib::DataSink& sink) {
              if (offset == 0) {
                std::string part(1000, 'M');
                return sink.write(part.data(), part.size());
              }
              // Holds the body back until the test ends (or the client goes away).
              for (int i = 0; i < 1000 && !release && sink.is_writable(); i++) {
                std::this_thread::sleep_for(10ms);
              }
              sink.done();
              return true;
            });
      });
  for (std::string n : {"a", "b", "c"}) {
    testing::WriteFile(updateDir() / ("corvane-update-" + n) / "x", "x");
  }
  offer("2.29.0", std::string(5000, 'M'), [this](Manifest& m) {
    m.URL = server_->URL("/stall.exe");
  });
  auto u = Updater::New({.URL = server_->URL("/update.json"),
                         .Current = std::string(kRunning),
                         .StateFile = stateFile(),
                         .PublicKey = publisher_.PublicKey(),
                         .ExtraCAFile = server_->CAFile().string(),
                         .Runner = &runner_,
                         .DownloadTimeout = 500ms},
                        log_.logger(),
                        clock_);
  base::Error err = u->Check({});
  // Released before the assertions, so the handler can finish even if one of them ends the test
  // early.
  release_ = true;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::Code::kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(state(*u), "error");
  EXPECT_TRUE(runner_.Commands().empty());
  EXPECT_FALSE(fs::exists(stateFile()));
  // Two older folders kept, and the failed download's own.
  auto dirs = downloadDirs();
  // Pruning takes the three old folders down to two, then the download creates its own. The folder
  // of a failed download stays until a later pruning.
  EXPECT_EQ(dirs.size(), 3u);
  EXPECT_EQ(log_.Count({"directoris d'actualització antics purgats", "esborrats=1"}), 1u);
}

TEST_F(SelfUpdateTest, StalledManifestEndsAtItsLimit) {
  server_->http().Get("/stall.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [this](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            // The 12 bytes open a JSON object and never finish it, so the fetch is stuck in the
            // middle of the body, not waiting for headers.
            return sink.write("{\"version\": ", 12);
          }
          for (int i = 0; i < 1000 && !release_ && sink.is_writable(); i++) {
            std::this_thread::sleep_for(10ms);
          }
          sink.done();
          return true;
        });
  });
  auto u = Updater::New({.URL = server_->URL("/stall.json"),
                         .Current = std::string(kRunning),
                         .StateFile = stateFile(),
                         .PublicKey = publisher_.PublicKey(),
                         .ExtraCAFile = server_->CAFile().string(),
                         .Runner = &runner_,
                         .ManifestTimeout = 500ms},
                        log_.logger(),
                        clock_);
  base::Error err = u->Check({});
  release_ = true;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::Code::kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(state(*u), "error");
  EXPECT_EQ(lastError(*u), err.Message());
  EXPECT_TRUE(runner_.Commands().empty());
  // The failure comes before any download, so no folder may have been created for one.
  EXPECT_TRUE(downloadDirs().empty());
}

TEST_F(SelfUpdateTest, ACheckWhileOneRunsIsRefused) {
  server_->http().Get("/slow.json", [this](const httplib::Request&, httplib::Response& res) {
    serving_ = true;
    // Keeps the first check inside its fetch until released. The limit of 1000 * 5 ms lets it end
    // by itself if the wait below fails, since the future's destructor blocks until that check
    // returns.
    for (int i = 0; i < 1000 && !release_; i++) {
      std::this_thread::sleep_for(5ms);
    }
    res.status = 404;
  });
  auto u = Updater::New({.URL = server_->URL("/slow.json"),
                         .Current = std::string(kRunning),
                         .StateFile = stateFile(),
                         .ExtraCAFile = server_->CAFile().string(),
                         .Runner = &runner_},
                        log_.logger(),
                        clock_);
  auto first = std::async(std::launch::async, [&] { return u->Check({}); });
  // Without this wait the second check might start first and be the one that runs.
  ASSERT_TRUE(testing::WaitFor([&] { return serving_.load(); }));
  base::Error second = u->Check({});
  release_ = true;
  // The second check is refused at once, while the first goes on undisturbed and reports its own
  // 404. That answer ends it before the signature is examined, so no test key is needed.
  EXPECT_TRUE(second.Is(base::Code::kFailedPrecondition)) << second.Message();
  EXPECT_EQ(first.get().Message(), "manifest: resposta 404 Not Found");
}

}  // namespace
}  // namespace corvane::selfupdate
