/*
 * Runs the remote scanner against a test gateway on the loopback address, through a real sender
 * and provider. The fixture writes one rule that looks for a marker string, and each test starts a
 * gateway, builds a scanner over it and in most cases probes before scanning. Besides results and
 * error texts, several tests compare the gateway's count of ScanFile calls, which shows when a
 * file was settled locally. The probe uses that same method, so it adds one to the count.
 */
#include "internal/yarascan/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/gateway/gateway.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/testing.h"

namespace corvane::yarascan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::GatewayOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestGateway;

// The rule written in SetUp searches for this text, so a file matches exactly when it contains it.
// Its 18 bytes also enter the size arithmetic of the sparse files.
constexpr std::string_view kMarker = "EVIL-REMOTE-MARKER";

// Reduces matches to "rule@file name", dropping the temporary directory, so expectations can be
// written as fixed strings.
std::vector<std::string> rules(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const Match& m : ms) {
    out.push_back(m.Rule + "@" + fs::path(m.FilePath).filename().string());
  }
  return out;
}

// A file of `size` bytes that holds no data on disk, the marker at its end.
void sparseWithMarker(const fs::path& p, int64_t size) {
  { std::ofstream f(p, std::ios::binary); }
  // Extends the empty file to 18 bytes short of the target: for 1048577 that is 1048559, and the
  // marker fills the rest. Append mode is needed afterwards, since a plain reopening would cut the
  // file back to nothing. The parent directory must already exist.
  ASSERT_EQ(::truncate(p.c_str(), size - static_cast<int64_t>(kMarker.size())), 0);
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << kMarker;
}

// The gateway and the scanner are locals of each test, while the objects the scanner refers to
// belong to the fixture and so outlive it.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_ / "gw-rules" / "remote_rules.yar",
                       "rule remote_critical : dropper {\n"
                       "  meta:\n    severity = \"critical\"\n    description = \"marcador\"\n"
                       "  strings:\n    $m = \"" +
                           std::string(kMarker) +
                           "\"\n"
                           "  condition:\n    $m\n}\n");
  }

  // The agent's side: the sender to `gw` and the remote scanner over it.
  std::unique_ptr<Scanner> remote(const TestGateway& gw, int64_t max_mb = 25) {
    return remoteTo(gateway::Endpoint{"127.0.0.1", gw.Port(), 0, 0}, max_mb);
  }
  // Without an endpoint the selector has nothing to offer, which is how a test gets a sender that
  // cannot find a gateway.
  std::unique_ptr<Scanner> remoteTo(std::optional<gateway::Endpoint> ep, int64_t max_mb = 25) {
    config::Config c;
    c.TLSCACert = "insecure";
    c.APIKey = "k";
    c.MaxRetries = 1;
    c.TimeoutSeconds = 10.0;
    std::vector<gateway::Endpoint> eps;
    if (ep) {
      eps.push_back(*ep);
    }
    // Kept behind pointers because the provider stores a reference to the sender: a second call
    // may reallocate the vector, but the sender itself stays where it is.
    senders_.push_back(std::make_unique<sender::Sender>(
        c,
        "agent-1",
        gateway::NewSelector({.Fallback = std::move(eps), .Logger = log_.logger()},
                             base::SystemClock()),
        log_.logger(),
        base::SystemClock()));
    providers_.push_back(SenderProvider(*senders_.back()));
    return NewRemote(*providers_.back(), "agent-1", max_mb, log_.logger());
  }

  // Scanner and Prober are separate bases, so this is a cast across the object. A scanner that is
  // not a Prober makes it throw, which fails the test.
  static Prober& prober(Scanner& s) { return dynamic_cast<Prober&>(s); }

  std::string file(const std::string& name, std::string_view content) {
    fs::path p = dir_ / "files" / name;
    testing::WriteFile(p, content);
    return p.string();
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  base::Context ctx_;
  // Each scanner's sender and provider, kept as long as the test runs.
  std::vector<std::unique_ptr<sender::Sender>> senders_;
  // Declared after the senders, and therefore destroyed before them, as each provider refers to
  // its sender.
  std::vector<std::unique_ptr<RemoteClientProvider>> providers_;
};

// Follows one scanner through its whole life: refused before the probe, then a match with its
// fields filled in, then a file without matches.
TEST_F(RemoteTest, AMatchComesBackWithItsRuleAfterTheProbe) {
  TestGateway gw(GatewayOptions{.Keys = {"k"}, .RulesDir = dir_ / "gw-rules"});
  auto r = remote(gw);
  const std::string bad = file("dropper.exe", "MZ ... " + std::string(kMarker) + " ...");

  EXPECT_FALSE(r->Available());
  auto before = r->ScanFile(ctx_, bad);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(),
            "motor YARA remot no confirmat contra el Gateway (Probe() no ha tingut èxit)");
  // The refusal comes before any contact with the gateway, hence no calls at all.
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 0);

  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  EXPECT_TRUE(r->Available());
  EXPECT_FALSE(r->HasMemoryRules());

  auto got = r->ScanFile(ctx_, bad);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Match& m = (*got)[0];
  EXPECT_EQ(m.Rule, "remote_critical");
  // The namespace equals the name of the rule file, remote_rules.yar, without its extension.
  EXPECT_EQ(m.Namespace, "remote_rules");
  EXPECT_THAT(m.Tags, ElementsAre("dropper"));
  EXPECT_EQ(
      m.Meta,
      (std::map<std::string, std::string>{{"description", "marcador"}, {"severity", "critical"}}));
  EXPECT_EQ(m.Severity(), "critical");
  EXPECT_EQ(m.FilePath, bad);
  EXPECT_EQ(m.PID, 0);
  EXPECT_TRUE(m.ProcessName.empty());
  EXPECT_TRUE(m.Origin.empty());
  // The identity in the match must be that of the file on disk, which is unchanged since the
  // upload, so a fresh stat gives the same inode.
  struct stat st {};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  ASSERT_TRUE(m.File.has_value());
  EXPECT_EQ(m.File->inode, static_cast<uint64_t>(st.st_ino));

  auto clean = r->ScanFile(ctx_, file("clean.exe", "nothing here"));
  ASSERT_TRUE(clean.ok()) << clean.error().Message();
  EXPECT_THAT(*clean, IsEmpty());
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 3);  // the probe and two uploads
}

// The limit is 1 MiB here, and huge.exe is one byte above it at 1048577. The upper-case extension
// of run.PS1 checks that candidates are chosen without regard to case.
TEST_F(RemoteTest, ADirectoryScanUploadsCandidatesOnly) {
  TestGateway gw(GatewayOptions{.RulesDir = dir_ / "gw-rules"});
  auto r = remote(gw, 1);
  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  const std::string content = "x " + std::string(kMarker);
  file("tree/a.exe", content);
  file("tree/notes.txt", content);
  file("tree/sub/run.PS1", content);
  file("tree/sub/clean.bat", "echo hola");
  sparseWithMarker(dir_ / "files" / "tree" / "sub" / "huge.exe", 1048577);
  ScanResults res = r->ScanDirectory(ctx_, (dir_ / "files" / "tree").string());
  EXPECT_TRUE(res.err.ok());
  // clean.bat is uploaded but matches nothing, so it shows up in the call count and not here. The
  // order of the matches is checked too.
  EXPECT_THAT(rules(res.matches), ElementsAre("remote_critical@a.exe", "remote_critical@run.PS1"));
  // The probe, a.exe, clean.bat and run.PS1; not the text file, not the file over the limit.
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 4);
}

TEST_F(RemoteTest, FilesOverTheLimitAndEmptyFilesAreCleanWithoutARequest) {
  TestGateway gw(GatewayOptions{.RulesDir = dir_ / "gw-rules"});
  auto r = remote(gw, 0);  // below 1: 25 MiB
  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  const fs::path big = dir_ / "files" / "big.exe";
  const fs::path fits = dir_ / "files" / "fits.exe";
  fs::create_directories(big.parent_path());
  // 30 MiB lies above the default limit of 25 MiB and 20 MiB below it. Both end in the marker, so
  // the larger one would match if it were sent.
  sparseWithMarker(big, 30 * 1048576);
  sparseWithMarker(fits, 20 * 1048576);

  auto skipped = r->ScanFile(ctx_, big.string());
  ASSERT_TRUE(skipped.ok());
  EXPECT_THAT(*skipped, IsEmpty());
  auto empty = r->ScanFile(ctx_, file("empty.exe", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 1);  // the probe only
  // Exactly one entry: the 30 MiB file is logged with its size of 31457280 bytes, while the empty
  // file is passed over without this message.
  EXPECT_EQ(log_.Count({"level=DEBUG",
                        "component=yara-remote",
                        "fitxer massa gran per a l'escaneig remot, s'omet",
                        "size=31457280",
                        "max=26214400"}),
            1u);

  auto uploaded = r->ScanFile(ctx_, fits.string());
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().Message();
  // The marker sits in the last 18 bytes, so a match shows that the upload reached the gateway
  // through to its end.
  EXPECT_THAT(rules(*uploaded), ElementsAre("remote_critical@fits.exe"));
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 2);
}

// Covers the two ways the gateway can say no, a refusal inside a successful reply and a failed
// call, and then the errors found before anything is sent.
TEST_F(RemoteTest, RefusalsAndCallErrorsComeBackAsErrors) {
  TestGateway gw(GatewayOptions{.RulesDir = dir_ / "gw-rules"});
  auto r = remote(gw);
  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  const std::string target = file("target.exe", "content");

  // Set after the probe, because faults on ScanFile affect the probe as well.
  gw.SetFaults({{.Method = std::string(gatewaysrv::kScanFile),
                 .Reject = true,
                 .Message = "quota d'escaneig exhaurida"}});
  auto refused = r->ScanFile(ctx_, target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "el Gateway ha rebutjat l'escaneig: quota d'escaneig exhaurida");

  gw.SetFaults({{.Method = std::string(gatewaysrv::kScanFile),
                 .Code = grpc::StatusCode::RESOURCE_EXHAUSTED,
                 .Message = "massa peticions"}});
  auto failed = r->ScanFile(ctx_, target);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "ScanFile remot: rpc error: code = ResourceExhausted desc = massa peticions");
  // The status code survives the added text, so callers can test for it instead of parsing the
  // message.
  EXPECT_TRUE(failed.error().Is(base::Code::kResourceExhausted));

  gw.SetFaults({});
  auto dir = r->ScanFile(ctx_, (dir_ / "files").string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), (dir_ / "files").string() + " és un directori");
  auto missing = r->ScanFile(ctx_, (dir_ / "files" / "missing.exe").string());
  ASSERT_FALSE(missing.ok());
  // Compares just the beginning, since the remainder is the system's own error text.
  EXPECT_THAT(missing.error().Message(),
              HasSubstr("stat " + (dir_ / "files" / "missing.exe").string() + ": "));
}

// UNIMPLEMENTED gets its own wording, and the error keeps the code under that longer message.
TEST_F(RemoteTest, AGatewayWithoutTheServiceLeavesTheScannerUnavailable) {
  TestGateway gw;  // no rules: no scanning
  auto r = remote(gw);
  base::Error err = prober(*r).Probe(ctx_);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.Message(),
              HasSubstr("el Gateway connectat no implementa YaraScanning (versió sense Opció B, o "
                        "encara no actualitzat): rpc error: code = Unimplemented"));
  EXPECT_TRUE(err.Is(base::Code::kUnimplemented));
  EXPECT_FALSE(r->Available());
}

// Takes the flag through its changes: a first failure leaves it clear, an answered probe sets it
// and a later failure clears it again.
TEST_F(RemoteTest, OtherProbeFailuresSayWhatFailed) {
  TestGateway gw(GatewayOptions{.RulesDir = dir_ / "gw-rules"});
  gw.SetFaults({{.Method = std::string(gatewaysrv::kScanFile),
                 .Code = grpc::StatusCode::INTERNAL,
                 .Message = "avaria"}});
  auto r = remote(gw);
  EXPECT_EQ(prober(*r).Probe(ctx_).Message(),
            "comprovació de YaraScanning: rpc error: code = Internal desc = avaria");
  EXPECT_FALSE(r->Available());

  // Fails while obtaining the client, before there is a call to make, so the message has the
  // connection prefix and no rpc status.
  auto nowhere = remoteTo(std::nullopt);
  EXPECT_EQ(prober(*nowhere).Probe(ctx_).Message(),
            "connexió amb el Gateway: cap endpoint de gateway disponible");
  EXPECT_FALSE(nowhere->Available());

  // A probe that was answered confirms the scanner whatever the answer; a later failed one
  // withdraws it.
  gw.SetFaults({{.Method = std::string(gatewaysrv::kScanFile), .Reject = true}});
  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  EXPECT_TRUE(r->Available());
  gw.SetFaults(
      {{.Method = std::string(gatewaysrv::kScanFile), .Code = grpc::StatusCode::UNAVAILABLE}});
  EXPECT_FALSE(prober(*r).Probe(ctx_).ok());
  EXPECT_FALSE(r->Available());
}

// The scanner is confirmed first, so the refusals cannot be put down to a missing probe.
TEST_F(RemoteTest, ProcessMemoryIsNeverSent) {
  TestGateway gw(GatewayOptions{.RulesDir = dir_ / "gw-rules"});
  auto r = remote(gw);
  ASSERT_TRUE(prober(*r).Probe(ctx_).ok());
  // The test's own process certainly exists, so the error is not about an unknown process.
  auto one = r->ScanProcess(ctx_, ::getpid());
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Message(),
            "escaneig de memòria no disponible en mode remot (yara_mode=remote): enviar bolcats "
            "de memòria de processos al Gateway és un risc de privadesa deliberadament no "
            "assumit; useu el build -tags yara si cal aquesta capacitat");
  ScanResults all = r->ScanProcesses(ctx_);
  EXPECT_THAT(all.matches, IsEmpty());
  EXPECT_EQ(all.err.Message(),
            "escaneig de memòria no disponible en mode remot (yara_mode=remote)");
  // Still just the probe: neither process call reached the gateway.
  EXPECT_EQ(gw.Calls(gatewaysrv::kScanFile), 1);
  EXPECT_TRUE(r->Reload().ok());
  EXPECT_TRUE(r->Close().ok());
}

}  // namespace
}  // namespace corvane::yarascan
