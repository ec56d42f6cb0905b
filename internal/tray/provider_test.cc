// The tray's client against the agent's real local API on loopback: the agent's own certificate
// is the only one accepted, and every failure comes back with the text the tray shows.
#include "internal/tray/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/certificate.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/testing/testing.h"
#include "internal/tray/agent_fixture.h"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;

// One document covers the decoder's edge cases: the quarantine item has no "rule", "unknown_key"
// is not a listed key, "seq" is the largest unsigned 64-bit value, and "scan_queue" mixes a number
// with a string. In the raw literal the doubled backslash is JSON's escape for a single one.
constexpr std::string_view kFullStatus = R"({
  "version": "2.28.0",
  "update": {"enabled": true, "state": "idle", "available": "2.29.0", "last_error": ""},
  "sysmon": {"enabled": true, "installed": false, "managed": true, "service": "Sysmon64"},
  "agent_id": "CRV-0123",
  "gateway": "127.0.0.1:50051",
  "logs_sent": 1234567,
  "batches_ok": 12,
  "batches_err": 3,
  "last_batch": "2026-01-01T00:00:00Z",
  "yara_active": true,
  "autonomous_containment": false,
  "quarantine_items": [{"original_path": "C:\\x.exe", "sha256": "ab", "quarantined_at": "t"}],
  "pending": 7,
  "alerts": [{"seq": 18446744073709551615, "time": "t", "severity": "high", "ioa": "I",
              "message": "m", "source": "s"}],
  "scan_queue": {"queued": 2, "mode": "local"},
  "unknown_key": {"ignored": true}
})";

class ProviderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on against an agent
  // that did not start.
  void SetUp() override {
    base::Error err = agent_.Start();
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // Each call builds a new Provider over the same installation directory, so files a test has
  // changed are what the next provider works with.
  Provider provider(std::chrono::milliseconds timeout = kCallTimeout) {
    return Provider(agent_.Files(), services_.Connector(), timeout);
  }
  // Reads agent.json from disk on every call, so an expectation checks what was written to the
  // file and not merely that the agent answered with success.
  nlohmann::json agentJSON() const {
    return nlohmann::json::parse(
        corvane::testing::ReadFile(agent_.InstallDir() / "config" / "agent.json"));
  }

  AgentFixture agent_;
  platform::fake::FakeServiceManager services_;
};

TEST_F(ProviderTest, FetchDecodesTheStatusOfTheAgentItTrusts) {
  agent_.SetStatus(std::string(kFullStatus));
  auto s = provider().Fetch();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Version, "2.28.0");
  EXPECT_TRUE(s->Update.Enabled);
  EXPECT_EQ(s->Update.Available, "2.29.0");
  EXPECT_TRUE(s->Sysmon.Managed);
  EXPECT_FALSE(s->Sysmon.Installed);
  EXPECT_EQ(s->Sysmon.Service, "Sysmon64");
  EXPECT_EQ(s->AgentID, "CRV-0123");
  EXPECT_EQ(s->LogsSent, 1234567);
  EXPECT_EQ(s->BatchesErr, 3);
  EXPECT_TRUE(s->YaraActive);
  ASSERT_EQ(s->QuarantineItems.size(), 1u);
  EXPECT_EQ(s->QuarantineItems[0].OriginalPath, "C:\\x.exe");
  // The item in the document has no "rule": a missing key leaves the field empty and does not fail
  // the decoding.
  EXPECT_EQ(s->QuarantineItems[0].Rule, "");
  EXPECT_EQ(s->Pending, 7);
  ASSERT_EQ(s->Alerts.size(), 1u);
  // 2^64 - 1 fits neither int64_t nor, exactly, a double, so this fails if the number passes
  // through either on its way to Seq.
  EXPECT_EQ(s->Alerts[0].Seq, 18446744073709551615u);
  // The queue's values stay JSON text: the number 2 becomes the one character 2, while the string
  // "local" keeps its quotes.
  EXPECT_EQ(s->ScanQueue.at("queued"), "2");
  EXPECT_EQ(s->ScanQueue.at("mode"), "\"local\"");
}

TEST_F(ProviderTest, AServerWithAnotherCertificateIsRefused) {
  // Another agent's certificate takes the place of this one's.
  corvane::testing::TempDir other;
  corvane::testing::FakeClock clock(base::Time(std::chrono::seconds(1'767'225'600)));
  auto cert = api::LoadOrGenerateCertificate(
      {.Dir = other.path(), .Hostname = "other", .ReadGroup = ""}, clock, base::Logger::Discard());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // Only the file the client compares with is replaced. The running agent goes on presenting the
  // certificate it started with, so the two no longer match.
  std::filesystem::copy_file(other / "agent.crt",
                             agent_.InstallDir() / "certs" / "agent.crt",
                             std::filesystem::copy_options::overwrite_existing);

  auto s = provider().Fetch();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("el servidor no presenta el certificat de l'agent"),
            std::string::npos)
      << s.error().Message();
  // Somebody did answer, so a wrong certificate must not be shown with the text for a stopped
  // agent.
  EXPECT_NE(s.error().Message(), kNoAnswer);
  base::Error err = provider().Shutdown();
  EXPECT_NE(err.Message().find("certificat de l'agent"), std::string::npos) << err.Message();
}

TEST_F(ProviderTest, AMissingCertificateFileFailsTheCall) {
  std::filesystem::remove(agent_.InstallDir() / "certs" / "agent.crt");
  auto s = provider().Fetch();
  ASSERT_FALSE(s.ok());
  // Without the file there is nothing to compare the server with, so the call has to fail, and the
  // message names the file.
  EXPECT_NE(s.error().Message().find("agent.crt"), std::string::npos) << s.error().Message();
}

TEST_F(ProviderTest, AStoppedAgentDoesNotAnswer) {
  agent_.Stop();
  auto s = provider().Fetch();
  ASSERT_FALSE(s.ok());
  // Fetch swaps the transport's error for the fixed text when nothing answers; the tray can show
  // it as it stands.
  EXPECT_EQ(s.error().Message(), kNoAnswer);
  // Other calls keep the transport's own text, which names the address.
  base::Error err = provider().Shutdown();
  ASSERT_FALSE(err.ok());
  // The searched text ends at the colon before the port, so the expectation holds whatever port
  // the agent was given.
  EXPECT_NE(err.Message().find("Post \"https://127.0.0.1:"), std::string::npos) << err.Message();
}

TEST_F(ProviderTest, ASlowAgentIsGivenUpOnAtTheTimeLimit) {
  agent_.HoldStatus(true);
  // 300 ms stands in for the default 4000 ms, which keeps the wait short while still running into
  // the limit.
  auto s = provider(300ms).Fetch();
  // The hold is released before the first assertion, because a failing ASSERT returns from the
  // test at once and would leave the status request held during teardown.
  agent_.HoldStatus(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), kNoAnswer);
}

TEST_F(ProviderTest, WithoutAValidKeyTheAgentAnswers401) {
  struct Case {
    const char* name;
    // nullopt writes no file at all, which is a different case from a file with unusable content.
    std::optional<std::string> key_file;
  };
  for (const Case& c : {Case{"no key file", std::nullopt},
                        Case{"another key", R"({"keys":["not-the-key"]})"},
                        Case{"a key with a line end", R"({"keys":["a\r\nX-Other: 1"]})"}}) {
    // Clears the key left by the fixture or the previous case. Removing a file that is not there
    // is no error, so the pass after "no key file" works too.
    std::filesystem::remove(agent_.InstallDir() / "localkey" / "api_keys.json");
    if (c.key_file) {
      corvane::testing::WriteFile(agent_.InstallDir() / "localkey" / "api_keys.json", *c.key_file);
    }
    // In the last case the JSON escapes decode to a real line end inside the key. It must end in
    // the same refusal as any other wrong key, not in a transport error or an extra header.
    auto s = provider().Fetch();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), "clau d'API local no vàlida") << c.name;
  }
}

TEST_F(ProviderTest, OperationsReachTheAgentAndReportItsRefusals) {
  Provider p = provider();
  EXPECT_TRUE(p.SetYaraMode("off").ok());
  EXPECT_EQ(agentJSON()["yara_mode"], "off");
  // "fast" is not an accepted mode; the refusal reaches the caller as the status line of the
  // answer.
  EXPECT_EQ(p.SetYaraMode("fast").Message(), "l'agent ha retornat 400 Bad Request");

  EXPECT_TRUE(p.SetSysmonDeploy(true).ok());
  EXPECT_TRUE(p.SetAutonomousContainment(true).ok());
  EXPECT_TRUE(p.SetSelfUpdate(false).ok());
  // Read once after all three switches, so it also shows that a later write keeps the earlier
  // ones.
  nlohmann::json cfg = agentJSON();
  EXPECT_EQ(cfg["sysmon_deploy"], true);
  EXPECT_EQ(cfg["autonomous_containment"], true);
  EXPECT_EQ(cfg["self_update_enabled"], false);

  auto verified = p.SetAPIKey("new-gateway-key", false);
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  // Two separate results: ok() says the agent took the key, the value says whether it was
  // verified. Here the first holds and the second does not.
  EXPECT_FALSE(*verified);
  auto empty = p.SetAPIKey("", false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "la clau no pot ser buida");

  // Has the length of a SHA-256 in hex but matches no quarantined file, so the error should carry
  // a specific reason and not the generic text with the status line.
  base::Error restore = p.RestoreQuarantine(std::string(64, 'a'));
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.Message().find("l'agent ha retornat"), std::string::npos) << restore.Message();
  EXPECT_EQ(p.RestoreQuarantine("").Message(), "cal indicar 'hash'");

  EXPECT_EQ(p.CheckUpdate().Message(), "l'auto-actualitzacio esta desactivada");
  // Kept for last, since a call made after a shutdown could find the agent gone.
  EXPECT_TRUE(p.Shutdown().ok());
}

// Does not use the ProviderTest fixture, whose SetUp has already started its agent: here the
// update check is enabled before Start.
TEST(ProviderUpdateTest, AStartedCheckCountsAsSuccess) {
  AgentFixture agent;
  agent.EnableUpdateCheck();
  ASSERT_TRUE(agent.Start().ok());
  platform::fake::FakeServiceManager services;
  Provider p(agent.Files(), services.Connector());
  EXPECT_TRUE(p.CheckUpdate().ok());
}

TEST_F(ProviderTest, AnUnreadableConfigurationFailsOnlyTheCallsThatNeedIt) {
  // The agent is already running at this point, so the failures below come from the provider
  // loading the file for its own call.
  agent_.WriteConfig("{not json");
  Provider p = provider();
  // The braced list is evaluated in full, from left to right, before the loop body first runs: all
  // five calls are made even if an expectation fails.
  for (const base::Error& err : {p.SetSysmonDeploy(true),
                                 p.SetAutonomousContainment(true),
                                 p.SetSelfUpdate(true),
                                 p.CheckUpdate(),
                                 p.RestoreQuarantine("ab")}) {
    EXPECT_NE(err.Message().find("config invàlida"), std::string::npos) << err.Message();
  }
  // The panel address falls back to the built-in defaults.
  EXPECT_EQ(p.PanelURL(), "http://127.0.0.1:8444/panel");
}

TEST(ProviderPanelURLTest, FollowsTheAPIAddress) {
  struct Case {
    std::string config;
    std::string url;
  };
  const Case cases[] = {
      {R"({"api_port": 9443})", "http://127.0.0.1:9444/panel"},
      {R"({"api_port": 9443, "panel_port": 9000})", "http://127.0.0.1:9000/panel"},
      {R"({"api_bind": "0.0.0.0"})", "http://127.0.0.1:8444/panel"},
      {R"({"api_bind": ""})", "http://127.0.0.1:8444/panel"},
      {R"({"api_bind": "127.0.0.2"})", "http://127.0.0.2:8444/panel"},
      {R"({"api_bind": "::1"})", "http://[::1]:8444/panel"},
  };
  for (const Case& c : cases) {
    corvane::testing::TempDir dir;
    corvane::testing::WriteFile(dir / "config" / "agent.json", c.config);
    platform::fake::FakeServiceManager services;
    // No agent runs here: the address is worked out from the configuration file alone.
    Provider p(AgentFiles{.InstallDir = dir.path()}, services.Connector());
    EXPECT_EQ(p.PanelURL(), c.url) << c.config;
  }
}

TEST(ProviderKeyTest, TheFirstUsableKeyFileGivesTheKey) {
  struct Case {
    const char* name;
    std::optional<std::string> localkey;
    std::optional<std::string> legacy;
    std::string want;
  };
  // The first file wins when usable, and only its first key counts. An absent file, an empty list,
  // a top-level array and broken JSON each pass the search on to the second file.
  const Case cases[] = {
      {"both", R"({"keys":["new","x"]})", R"({"keys":["old"]})", "new"},
      {"only the legacy file", std::nullopt, R"({"keys":["old"]})", "old"},
      {"an empty list", R"({"keys":[]})", R"({"keys":["old"]})", "old"},
      {"not an object", R"(["new"])", R"({"keys":["old"]})", "old"},
      {"broken JSON", "{", R"({"keys":["old"]})", "old"},
      {"none", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no key file is left over from the one before.
    corvane::testing::TempDir dir;
    AgentFiles files{.InstallDir = dir.path()};
    if (c.localkey) {
      corvane::testing::WriteFile(files.KeyFiles()[0], *c.localkey);
    }
    if (c.legacy) {
      corvane::testing::WriteFile(files.KeyFiles()[1], *c.legacy);
    }
    EXPECT_EQ(ReadLocalAPIKey(files), c.want) << c.name;
  }
}

TEST(ProviderServiceTest, StateAndControlGoToTheServiceManager) {
  platform::fake::FakeServiceManager services;
  corvane::testing::TempDir dir;
  Provider p(AgentFiles{.InstallDir = dir.path()}, services.Connector());
  auto state = p.ServiceState();
  ASSERT_TRUE(state.ok());
  // A service that is not installed is a state to show, not an error.
  EXPECT_EQ(*state, "no instal·lat");

  // Registers the service under the name the provider looks up; from here on the state follows the
  // control commands.
  services.Put("Corvane", {});
  ASSERT_TRUE(p.Control("start").ok());
  EXPECT_EQ(*p.ServiceState(), "actiu");
  ASSERT_TRUE(p.Control("stop").ok());
  EXPECT_EQ(*p.ServiceState(), "aturat");
}

TEST(DecodeStatusTest, AListedKeyOfTheWrongTypeFailsTheDocument) {
  EXPECT_TRUE(DecodeStatus(R"({"agent_id": "a", "other": [1]})").ok());
  // null on a listed key counts as missing, not as a wrong type.
  EXPECT_TRUE(DecodeStatus(R"({"agent_id": null})").ok());
  // In turn: text for a number, an object for a list, a document that is not an object, and text
  // that is not JSON.
  for (const char* bad : {R"({"logs_sent": "many"})", R"({"alerts": {}})", "[]", "nope"}) {
    EXPECT_FALSE(DecodeStatus(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane::tray
