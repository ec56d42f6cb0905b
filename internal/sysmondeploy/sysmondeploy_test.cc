/*
 * Runs the deployer against a local HTTPS server, a fake service manager, a fake command runner
 * and a temporary folder, so no real Sysmon is needed. The fixture serves a program signed during
 * the test run, and the runner's script brings up a running Sysmon64 service when it sees the
 * installer's arguments. A deployer test sets what is served, which services run and which markers
 * exist, calls EnsureInstalled or Detect, and then checks the commands, files, events and log
 * lines. The tests at the end cover the free functions, the JSON form and the shipped
 * configuration file.
 */
#include "internal/sysmondeploy/sysmondeploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "internal/base/timefmt.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/pe_fixture.h"
#include "internal/testing/testing.h"

namespace corvane::sysmondeploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandResult;
using platform::ServiceState;
using platform::fake::FakeServiceManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Worked out apart from the deployer's own helper, which is local to its source file, so the
// expected marker contents do not come from the code under test.
std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

// Signed programs, made once for every test: by the expected publisher, by another one, and
// none at all. Their authority is what the installation's code-signing roots trust.
struct Programs {
  testing::TempDir dir;
  std::string root_pem;
  std::string by_microsoft;
  std::string by_other;
  std::string unsigned_pe;

  // One root issues both certificates, so the two signed programs differ in the publisher and not
  // in trust: the one by Acme Tools Ltd has to be refused for its name.
  Programs() {
    testing::TestPKI pki(dir.path());
    auto root = pki.Root({.common_name = "Corvane Test Code Signing Root"});
    auto ms = pki.Issue(root,
                        {.common_name = "Microsoft Corporation",
                         .subject = {{"O", "Microsoft Corporation"}, {"C", "US"}}});
    auto other = pki.Issue(root, {.common_name = "Acme Tools Ltd"});
    root_pem = testing::ReadFile(root.cert_pem);
    unsigned_pe = testing::BuildPE();
    testing::WriteFile(dir / "in.exe", unsigned_pe);
    // SignPE gives back an error that is true when set, so EXPECT_FALSE means that the signing
    // worked.
    EXPECT_FALSE(testing::SignPE(dir / "in.exe", dir / "ms.exe", {.Signer = &ms}));
    EXPECT_FALSE(testing::SignPE(dir / "in.exe", dir / "other.exe", {.Signer = &other}));
    by_microsoft = testing::ReadFile(dir / "ms.exe");
    by_other = testing::ReadFile(dir / "other.exe");
  }
};

// Built at the first call and never deleted, so the signing is done once for the test process and
// no destructor runs at exit while something may still use it.
const Programs& programs() {
  static const Programs* p = new Programs();
  return *p;
}

// Returns its argument, so that a folder can be made inside a member initialiser, before the
// object that needs it is constructed.
fs::path madeDir(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

class DeployerTest : public ::testing::Test {
 protected:
  // dir_ is declared before server_, so the folder is there when the server's constructor receives
  // its path. The clock is cut to whole seconds because the marker holds whole seconds and is
  // compared with clock_.Now().
  DeployerTest()
      : server_(madeDir(dir_ / "pki")),
        clock_(std::chrono::floor<std::chrono::seconds>(base::Now())) {}

  void SetUp() override {
    install_ = dir_ / "Corvane";
    windows_ = madeDir(dir_ / "Windows");
    // The certs folder of the installation is where the deployer takes its code-signing roots
    // from; without this file the programs' authority would be unknown to it.
    testing::WriteFile(install_ / "certs" / "codesign-roots.pem", programs().root_pem);
    config_ = install_ / "deploy" / "sysmon-corvane.xml";
    fs::create_directories(config_.parent_path());
    // A copy, so a test can remove its configuration without touching the shipped one.
    fs::copy_file(fs::path(CORVANE_ASSETS_DIR) / "deploy" / "sysmon-corvane.xml", config_);
    // Runs on a server thread, hence the lock. The body and status are read at each request, so
    // serve() can change them after the server has started.
    server_.http().Get("/Sysmon64.exe", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      downloads_++;
      res.status = status_;
      res.set_content(body_, "application/octet-stream");
    });
    ASSERT_FALSE(server_.Start());
    serve(programs().by_microsoft);
    // What running the downloaded installer does: Sysmon64 comes up as a running service.
    runner_.SetScript([this](const std::vector<std::string>& argv) -> base::Result<CommandResult> {
      // Only the installation has -accepteula as its first argument; a run with -c changes no
      // service. With install_makes_service_ off, the installer still reports run_result_ but no
      // service comes up.
      if (argv.size() > 1 && argv[1] == "-accepteula" && install_makes_service_) {
        scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
      }
      return run_result_;
    });
  }

  // Each call gives a deployer with an empty detection cache, as after a new start of the agent,
  // while the fixture's files, services and events carry over from the one before.
  std::unique_ptr<Deployer> newDeployer() {
    return Deployer::New({.URL = server_.URL("/Sysmon64.exe"),
                          .ConfigPath = config_,
                          .InstallDir = install_,
                          .WindowsDir = windows_.string(),
                          .OnEvent =
                              [this](std::string_view kind, std::string_view message) {
                                // Checked here for each event, so the tests need to compare only
                                // the messages.
                                EXPECT_EQ(kind, "SYSMON");
                                std::lock_guard l(mu_);
                                events_.emplace_back(message);
                              },
                          .ExtraCAFile = server_.CAFile().string()},
                         log_.logger(),
                         scm_.Connector(),
                         runner_,
                         clock_);
  }

  void serve(std::string body, int status = 200) {
    std::lock_guard l(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int downloads() {
    std::lock_guard l(mu_);
    return downloads_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Leaves the markers an earlier installation would have left. The time is only a filler, as
  // detection looks at the file's existence; the hash decides whether the configuration is applied
  // again.
  void markManaged(std::string_view config_hash) {
    testing::WriteFile(install_ / "config" / "sysmon_managed", "2026-01-10T08:00:00Z");
    testing::WriteFile(install_ / "config" / "sysmon_config_hash", config_hash);
  }
  fs::path downloaded() const { return install_ / "update" / "Sysmon64.exe"; }
  // True when either marker exists, so a false answer shows that neither was written.
  bool marked() const {
    return fs::exists(install_ / "config" / "sysmon_managed") ||
           fs::exists(install_ / "config" / "sysmon_config_hash");
  }

  // Declared first, so it is made before the members that use files in it and destroyed after
  // them.
  testing::TempDir dir_;
  testing::HTTPSServer server_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  FakeServiceManager scm_;
  platform::fake::FakeCommandRunner runner_;
  fs::path install_;
  fs::path windows_;
  fs::path config_;
  // The served answer and the download count are shared with the server's thread, so the handler
  // and the helpers take this lock.
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  int downloads_ = 0;
  std::vector<std::string> events_;
  bool install_makes_service_ = true;
  CommandResult run_result_{0, "Sysmon installed.\n", ""};
};

TEST_F(DeployerTest, NotInstalledDownloadsVerifiesInstallsAndMarks) {
  auto d = newDeployer();
  // This also puts "not installed" in the cache. The clock does not move during the test, so the
  // last check can succeed only because EnsureInstalled dropped that answer.
  EXPECT_EQ(d->Detect(), Status{});

  base::Error err = d->EnsureInstalled({});
  ASSERT_FALSE(err) << err.Message();

  // Exactly one run, of the downloaded file itself, with the configuration as the last argument.
  EXPECT_THAT(runner_.Commands(),
              ElementsAre(std::vector<std::string>{
                  downloaded().string(), "-accepteula", "-i", config_.string()}));
  EXPECT_EQ(testing::ReadFile(downloaded()), programs().by_microsoft);
  EXPECT_EQ(fs::status(install_ / "update").permissions(), fs::perms::owner_all);
  EXPECT_EQ(testing::ReadFile(install_ / "config" / "sysmon_managed"),
            base::FormatRFC3339Nano(clock_.Now()));
  EXPECT_EQ(testing::ReadFile(install_ / "config" / "sysmon_config_hash"),
            sha256Hex(testing::ReadFile(config_)));
  // Both markers are for their owner only, mode 0600.
  for (const char* marker : {"sysmon_managed", "sysmon_config_hash"}) {
    EXPECT_EQ(fs::status(install_ / "config" / marker).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << marker;
  }
  EXPECT_THAT(events(),
              ElementsAre("instal·lant Sysmon (descàrrega des de Microsoft)",
                          "Sysmon instal·lat i verificat (signant: Microsoft Corporation). La "
                          "detecció de processos de vida curta ja és operativa."));
  EXPECT_EQ(log_.Count({"level=INFO", "msg=\"desplegant Sysmon\"", "url=" + d->url()}), 1u);
  // The log shows the size and the first 16 of the 64 hash digits.
  EXPECT_EQ(log_.Count({"level=INFO",
                        "msg=\"Sysmon descarregat\"",
                        fmt::format("bytes={}", programs().by_microsoft.size()),
                        "sha256=" + sha256Hex(programs().by_microsoft).substr(0, 16) + "…"}),
            1u)
      << log_.All();
  EXPECT_EQ(log_.Count({"msg=\"binari de Sysmon verificat\"", "signant=\"Microsoft Corporation\""}),
            1u);
  EXPECT_EQ(log_.Count({"msg=\"Sysmon instal·lat correctament\""}), 1u);
  EXPECT_EQ(d->Detect(), (Status{true, "Sysmon64", true, ""}))
      << "the detection after the installation sees it as ours";
}

TEST_F(DeployerTest, InstalledAndCurrentRunsNothing) {
  scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
  // The newline at the end checks that the stored hash is trimmed before it is compared.
  markManaged(sha256Hex(testing::ReadFile(config_)) + "\n");
  // With a program in place, the absence of commands can only come from the equal hash and not
  // from a failed search.
  testing::WriteFile(windows_ / "Sysmon64.exe", "MZ");

  auto d = newDeployer();
  base::Error err = d->EnsureInstalled({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  EXPECT_EQ(downloads(), 0);
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_EQ(d->Detect(), (Status{true, "Sysmon64", true, ""}));
}

TEST_F(DeployerTest, AnotherConfigurationIsAppliedOnceByHash) {
  scm_.Put("Sysmon", {.state = ServiceState::kRunning});
  markManaged(sha256Hex("an older configuration"));
  // None of the candidates in the Windows folder exists, so the search has to go on to System32.
  testing::WriteFile(windows_ / "System32" / "Sysmon.exe", "MZ");

  auto d = newDeployer();
  base::Error err = d->EnsureInstalled({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(runner_.Commands(),
              ElementsAre(std::vector<std::string>{
                  (windows_ / "System32" / "Sysmon.exe").string(), "-c", config_.string()}));
  EXPECT_EQ(testing::ReadFile(install_ / "config" / "sysmon_config_hash"),
            sha256Hex(testing::ReadFile(config_)));
  EXPECT_THAT(events(),
              ElementsAre("actualitzant la configuració de Sysmon (canvi al filtre)",
                          "configuració de Sysmon actualitzada correctament"));
  EXPECT_EQ(log_.Count({"level=INFO", "msg=\"configuració de Sysmon actualitzada\""}), 1u);
  EXPECT_EQ(downloads(), 0);

  // The next start finds the hash it wrote.
  runner_.Clear();
  ASSERT_FALSE(newDeployer()->EnsureInstalled({}));
  EXPECT_THAT(runner_.Commands(), IsEmpty());
}

TEST_F(DeployerTest, AConfigurationThatCannotBeAppliedKeepsTheOldHash) {
  scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
  const std::string old_hash = sha256Hex("an older configuration");
  markManaged(old_hash);

  // No Sysmon program anywhere it is looked for.
  ASSERT_FALSE(newDeployer()->EnsureInstalled({}));
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  // A program that cannot be found is reported as an event and a warning, but EnsureInstalled
  // still returns success.
  EXPECT_THAT(events(),
              ElementsAre("AVÍS: no s'ha trobat el binari de Sysmon a cap ubicació coneguda; la "
                          "config no s'ha pogut actualitzar"));
  EXPECT_EQ(log_.Count({"level=WARN",
                        "msg=\"no s'ha trobat el binari de Sysmon per reaplicar la config\"",
                        windows_.string() + "/Sysmon64.exe"}),
            1u)
      << log_.All();

  // The program refuses the file.
  testing::WriteFile(windows_ / "Sysmon64.exe", "MZ");
  // The text is on the error output this time. It still reaches the message, since both outputs
  // are joined, and its newline is trimmed away.
  run_result_ = {1, "", "Error: invalid configuration\n"};
  events_.clear();
  // The first half left the old hash in place, so this new deployer sees the same difference again
  // and now has a program to run.
  base::Error err = newDeployer()->EnsureInstalled({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "reaplicant config de Sysmon: exit status 1 (Error: invalid configuration)");
  EXPECT_THAT(events(),
              ElementsAre("actualitzant la configuració de Sysmon (canvi al filtre)",
                          "actualització de config FALLIDA: " + err.Message()));
  // The hash stays that of the configuration last applied, so a later start will try again.
  EXPECT_EQ(testing::ReadFile(install_ / "config" / "sysmon_config_hash"), old_hash);
}

TEST_F(DeployerTest, ASysmonSomeoneElseRunsIsLeftAlone) {
  // No marker is written here, and that alone makes the running service someone else's.
  scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
  auto d = newDeployer();
  base::Error err = d->EnsureInstalled({});
  // Leaving a foreign Sysmon alone counts as success.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(downloads(), 0);
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  EXPECT_FALSE(marked());
  EXPECT_EQ(log_.Count({"level=WARN",
                        "msg=\"Sysmon ja instal·lat per un tercer; no se'n toca la configuració\"",
                        "servei=Sysmon64"}),
            1u);
  EXPECT_THAT(events(),
              ElementsAre("Sysmon ja present (servei Sysmon64), gestionat externament. Sysmon ja "
                          "hi era: Corvane NO en toca la configuració. Comprova que captura "
                          "EventID 1, 11 i 15, o la detecció de processos serà incompleta."));
  EXPECT_EQ(d->Detect(), (Status{true, "Sysmon64", false, std::string(kForeignNote)}));
}

TEST_F(DeployerTest, ADownloadAnswered404InstallsNothing) {
  // The 404 comes with a body, which must not end up in the program file.
  serve("no hi és", 404);
  base::Error err = newDeployer()->EnsureInstalled({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "resposta 404 Not Found");
  EXPECT_THAT(events(),
              ElementsAre("instal·lant Sysmon (descàrrega des de Microsoft)",
                          "descàrrega fallida: resposta 404 Not Found"));
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_FALSE(marked());
}

TEST_F(DeployerTest, ADownloadWhoseSignatureFailsIsDeletedAndNeverRun) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Cut at 64 MiB, the signature at the end of the file is lost.
  std::string oversized = programs().by_microsoft;
  // The zeros go into the middle, so the 64 MiB limit is reached while they are still arriving:
  // the second half of the program, with the signature at its end, is never stored.
  oversized.insert(oversized.size() / 2, std::string(kMaxDownloadBytes, '\0'));
  const std::vector<Case> cases = {
      {"unsigned",
       programs().unsigned_pe,
       "el binari descarregat NO té signatura vàlida (sense signatura digital)"},
      {"other_publisher",
       programs().by_other,
       "signat per \"Acme Tools Ltd\" i s'esperava Microsoft (Corporation o Windows Publisher)"},
      {"empty", "", "el binari descarregat NO té signatura vàlida ("},
      {"oversized", oversized, "el binari descarregat NO té signatura vàlida ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body);
    // The cases share one fixture. Without this the list below would also hold the events of the
    // cases before.
    events_.clear();
    base::Error err = newDeployer()->EnsureInstalled({});
    ASSERT_TRUE(err);
    // Compared only at the start, because for the empty and the oversized file the detail in
    // parentheses is left open by the table.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(events(),
                ElementsAre("instal·lant Sysmon (descàrrega des de Microsoft)",
                            "instal·lació ABORTADA: " + err.Message()));
    EXPECT_THAT(runner_.Commands(), IsEmpty());
    // The download itself worked in each case, so the missing file shows that it was deleted after
    // the check.
    EXPECT_FALSE(fs::exists(downloaded()));
    EXPECT_FALSE(marked());
  }
  EXPECT_EQ(log_.Count({"bytes=" + std::to_string(kMaxDownloadBytes)}), 1u)
      << "the oversized download is cut at the limit";
}

TEST_F(DeployerTest, FailedInstallationsAreReported) {
  // No service comes up in the whole test, so each block finds nothing installed and takes the
  // installation path again.
  install_makes_service_ = false;
  {
    SCOPED_TRACE("the installer fails");
    run_result_ = {1, "Access is denied.\n", ""};
    base::Error err = newDeployer()->EnsureInstalled({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "instal·lant Sysmon: exit status 1 (Access is denied.)");
    // Only the last event matters here; the one announcing the installation comes before it.
    EXPECT_EQ(events().back(), "instal·lació fallida: " + err.Message());
    EXPECT_FALSE(marked());
  }
  {
    SCOPED_TRACE("the installer succeeds but no service runs");
    // An installer that reports success without a running service must still end in an error and
    // leave no marker.
    run_result_ = {0, "", ""};
    events_.clear();
    base::Error err = newDeployer()->EnsureInstalled({});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Sysmon no apareix com a servei després d'instal·lar-lo");
    EXPECT_EQ(events().back(), err.Message());
    EXPECT_FALSE(marked());
  }
  {
    SCOPED_TRACE("no configuration file");
    // Kept for the last block, because the two before need the file to get past the check that
    // precedes the download.
    fs::remove(config_);
    // Forgets the runs of the earlier blocks, so that the empty list below speaks for this one.
    runner_.Clear();
    // The counter has no reset, so the test compares it with its value before the call.
    const int before = downloads();
    base::Error err = newDeployer()->EnsureInstalled({});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                ::testing::StartsWith("falta el fitxer de configuració de Sysmon: "));
    EXPECT_EQ(downloads(), before);
    EXPECT_THAT(runner_.Commands(), IsEmpty());
  }
}

TEST_F(DeployerTest, DetectionIsCachedForThirtySeconds) {
  auto d = newDeployer();
  scm_.Put("Sysmon", {.state = ServiceState::kStopped});
  EXPECT_EQ(d->Detect(), Status{}) << "a stopped Sysmon counts as not installed";
  scm_.Put("Sysmon", {.state = ServiceState::kRunning});
  // At 29 seconds the stored "not installed" is still returned although the service now runs; one
  // second more reaches the limit of 30 and the service manager is asked again.
  clock_.Advance(29s);
  EXPECT_EQ(d->Detect(), Status{});
  clock_.Advance(1s);
  EXPECT_EQ(d->Detect().Service, "Sysmon");
  scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
  // The answer above was stored anew at second 30, so a full 30 seconds have to pass before
  // Sysmon64 can show up.
  clock_.Advance(30s);
  EXPECT_EQ(d->Detect().Service, "Sysmon64") << "Sysmon64 is asked for first";
}

TEST_F(DeployerTest, ADetectionOnlyDeployerNeedsNoDownloadOrConfiguration) {
  // Only the installation folder is given. The address falls back to its default, and detection
  // uses neither it nor the configuration path; the folder is needed to look for the marker.
  auto d = Deployer::New(
      {.InstallDir = install_}, base::Logger::Discard(), scm_.Connector(), runner_, clock_);
  EXPECT_EQ(d->url(), kDefaultURL);
  scm_.Put("Sysmon64", {.state = ServiceState::kRunning});
  EXPECT_EQ(d->Detect(), (Status{true, "Sysmon64", false, std::string(kForeignNote)}));
}

TEST(StatusTest, SerialisedNames) {
  // The service and the note are empty in a default status, so their keys have to be absent, not
  // present with empty text.
  EXPECT_EQ(nlohmann::json(Status{}),
            nlohmann::json({{"installed", false}, {"managed_by_corvane", false}}));
  EXPECT_EQ(nlohmann::json(Status{true, "Sysmon64", false, "nota"}),
            nlohmann::json({{"installed", true},
                            {"service", "Sysmon64"},
                            {"managed_by_corvane", false},
                            {"note", "nota"}}));
}

TEST(CheckSignerTest, OnlyMicrosoftPublishersPass) {
  struct Case {
    bool is_signed;
    std::string subject;
    std::string error;  // empty: accepted
  };
  // The third row carries an accepted name without a valid signature, which shows that the
  // signature is tested before the name. The fourth has quotes in the name, which must come out
  // escaped in the message, and the fifth a blank name, which counts as unreadable.
  const std::vector<Case> cases = {
      {true, "Microsoft Corporation", ""},
      {true, "Microsoft Windows Publisher", ""},
      {false, "Microsoft Corporation", "el binari descarregat NO té signatura vàlida (detall)"},
      {true,
       "Evil \"Corp\"",
       "signat per \"Evil \\\"Corp\\\"\" i s'esperava Microsoft (Corporation o Windows Publisher)"},
      {true,
       "  ",
       "no s'ha pogut llegir el signant del binari (detall); no s'executa res que no es pugui "
       "atribuir a Microsoft (Corporation o Windows Publisher)"},
  };
  for (const Case& c : cases) {
    base::Error err = checkSigner(c.is_signed, c.subject, "detall");
    // An accepted signer gives an unset error, turned into an empty text here so that one
    // comparison covers both outcomes.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.subject;
  }
}

TEST(CandidatesTest, WindowsFolderThenSystem32) {
  // The slash at the end of the folder must not lead to a double one. The repeated Sysmon64.exe is
  // expected, as the service's own name equals the first fixed name.
  EXPECT_THAT(sysmonExeCandidates("Sysmon64", "/srv/win/"),
              ElementsAre("/srv/win/Sysmon64.exe",
                          "/srv/win/Sysmon64.exe",
                          "/srv/win/Sysmon.exe",
                          "/srv/win/System32/Sysmon64.exe",
                          "/srv/win/System32/Sysmon64.exe",
                          "/srv/win/System32/Sysmon.exe"));
  // An empty value gives the default folder, and a backslash at the end is cut like a slash.
  EXPECT_EQ(WindowsDir(""), kDefaultWindowsDir);
  EXPECT_EQ(WindowsDir("C:\\Windows\\"), "C:\\Windows");
}

// The shipped configuration is a Sysmon configuration that logs every event the agent reads.
TEST(ShippedConfigurationTest, LogsTheEventsTheAgentReads) {
  pugi::xml_document doc;
  auto path = fs::path(CORVANE_ASSETS_DIR) / "deploy" / "sysmon-corvane.xml";
  ASSERT_TRUE(doc.load_file(path.c_str())) << path;
  pugi::xml_node root = doc.child("Sysmon");
  ASSERT_TRUE(root);
  EXPECT_FALSE(std::string(root.attribute("schemaversion").value()).empty());
  // A set, since more than one rule group may name the same event.
  std::set<std::string> logged;
  for (pugi::xml_node group : root.child("EventFiltering").children("RuleGroup")) {
    for (pugi::xml_node ev : group.children()) {
      // An exclude list logs everything it does not exclude; an include list what it names.
      std::string how = ev.attribute("onmatch").value();
      // An include list without entries names nothing and so logs nothing, which is why it does
      // not count, while an exclude list without entries logs every event of its type.
      if (how == "exclude" || (how == "include" && ev.first_child())) {
        logged.insert(ev.name());
      }
    }
  }
  // Events 1, 6, 7, 8, 10, 11, 15, 23, 25 and 26.
  for (const char* event : {"ProcessCreate",
                            "DriverLoad",
                            "ImageLoad",
                            "CreateRemoteThread",
                            "ProcessAccess",
                            "FileCreate",
                            "FileCreateStreamHash",
                            "FileDelete",
                            "ProcessTampering",
                            "FileDeleteDetected"}) {
    // Only the presence of these ten is required; the configuration may log further events.
    EXPECT_TRUE(logged.contains(event)) << event;
  }
}

}  // namespace
}  // namespace corvane::sysmondeploy
