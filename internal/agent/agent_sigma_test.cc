// The agent with Sigma rules: rules from rules/sigma applied to collected events, what reaches
// the gateway, the detection log, the alerts and the status, and the external collection.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/fake_environment.h"
#include "internal/base/timefmt.h"
#include "internal/detlog/detlog.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/testing/zip_fixture.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::agent {

// Lives outside the unnamed namespace so that it has external linkage and Agent can name it as a
// friend. Its static functions forward straight to the agent's own members, so a test drives one
// step at a time on its own thread.
class AgentTestPeer {
 public:
  static void cycle(Agent& a, const base::Context& ctx) { a.cycle(ctx); }
  // Dereferences the agent's updater without a check, so a test first makes sure that
  // sigmaUpdater() is not null. An agent built without a download address has none.
  static rulesupdate::Updater& sigmaUpdater(Agent& a) { return *a.sigma_upd_; }
  static void evaluateAutonomousContainment(Agent& a, const model::Log& r) {
    a.evaluateAutonomousContainment(r);
  }
};

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSysmon = "Microsoft-Windows-Sysmon/Operational";

// A process-creation rule on the image's file name.
std::string imageRule(std::string_view id,
                      std::string_view title,
                      std::string_view image,
                      std::string_view level = "high") {
  // The backslash in front of the file name ties the match to a whole name: '\evil.exe' matches
  // C:\Temp\evil.exe but not C:\Temp\notevil.exe. YAML single quotes keep the backslash literal.
  // The second tag is where the technique T1204.002 expected in the sent indicator comes from.
  return fmt::format(R"(title: {}
id: {}
status: test
tags:
  - attack.execution
  - attack.t1204.002
logsource:
  category: process_creation
  product: windows
detection:
  selection:
    Image|endswith: '\{}'
  condition: selection
level: {}
)",
                     title,
                     id,
                     image,
                     level);
}

// Sysmon's process creation as the event log renders it, a second ago.
std::string processCreation(uint64_t record, std::string_view image) {
  // The record number serves twice, as EventRecordID and, padded to twelve digits, as the end of
  // the process GUID: record 7 ends in 000000000007. Two events with different records are
  // therefore two different processes as well.
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Sysmon'/><EventID>1</EventID><Level>4</Level>"
         "<TimeCreated SystemTime='" +
         base::FormatRFC3339Nano(base::Now() - 1s) + "'/><EventRecordID>" + std::to_string(record) +
         "</EventRecordID><Channel>Microsoft-Windows-Sysmon/Operational</Channel>"
         "<Computer>PC01</Computer></System><EventData>"
         "<Data Name='ProcessGuid'>{11111111-2222-3333-4444-" +
         fmt::format("{:012}", record) +
         "}</Data><Data Name='ProcessId'>4321</Data>"
         "<Data Name='Image'>" +
         std::string(image) + "</Data><Data Name='CommandLine'>\"" + std::string(image) +
         "\" /quiet</Data><Data Name='User'>PC01\\anna</Data>"
         "<Data Name='ParentImage'>C:\\Windows\\explorer.exe</Data></EventData></Event>";
}

class AgentSigmaTest : public ::testing::Test {
 protected:
  // env_ is initialised from dir_, so the redirection of ProgramFiles is in place before the body
  // asks config for a path. All known channels start out empty, which leaves a cycle nothing to
  // read but what the test adds.
  AgentSigmaTest() : env_("ProgramFiles", dir_.path().string()) {
    std::filesystem::create_directories(config::ConfigDir());
    testing::WriteFile(config::Path(), "{}");
    for (const collector::Channel& c : collector::Channels()) {
      fakes_.event_log->SetChannel(std::string(c.Path), {});
    }
  }
  // Both logs are process-wide objects that outlive the fixture. This body runs before the members
  // are destroyed, so the files are closed before dir_ and its folders go, and the next test opens
  // logs of its own.
  ~AgentSigmaTest() override {
    detlog::Global().Close();
    yaralog::Global().Close();
  }

  config::Config configFor(const testing::TestGateway& gw) {
    const std::string address = gw.Address();
    auto [cfg, err] = config::Parse(R"({
        "tls_ca_cert": "insecure",
        "grpc_max_retries": 1,
        "grpc_retry_backoff_s": 0.001,
        "grpc_timeout_s": 5,
        "public_ip_enabled": false,
        "rules_update_enabled": false,
        "self_update_enabled": false,
        "api_port": 0,
        "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                                        address.substr(address.rfind(':') + 1) + "}]}",
                                    config::Path());
    EXPECT_TRUE(err.ok()) << err.Message();
    return cfg;
  }

  // A construction that fails is recorded as a failed expectation with the agent's own message,
  // and the result is then null.
  std::unique_ptr<Agent> build(const config::Config& cfg) {
    // Never this machine's devices, folders, desktop or processes.
    auto a = Agent::New(logs_.logger(), "host_test", cfg, fakes_.Fill());
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // The entries the gateway stored for Sysmon events of this image.
  static std::vector<gatewaysrv::StoredEntry> entriesFor(const testing::TestGateway& gw,
                                                         std::string_view image) {
    // Dumping the path as JSON gives it the quotes and doubled backslashes it has inside
    // raw_data_json, so a plain text search finds it. The closing quote matters: in the command
    // line the path is followed by an escaped quote, so the hit has to be a value that is exactly
    // this path.
    const std::string quoted = nlohmann::json(std::string(image)).dump();
    std::vector<gatewaysrv::StoredEntry> out;
    for (const auto& e : gw.Entries()) {
      if (e.Entry.source() == "EventLog:" + std::string(kSysmon) &&
          e.Entry.raw_data_json().find(quoted) != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Each indicator arrives as a JSON object in a string. One without a "pattern" key gives an
  // empty string, so the result keeps the number and order of the indicators.
  static std::vector<std::string> patternsOf(const gatewaysrv::StoredEntry& e) {
    std::vector<std::string> out;
    for (const std::string& j : e.Entry.ioas_json()) {
      out.push_back(nlohmann::json::parse(j).value("pattern", ""));
    }
    return out;
  }

  // Order matters here: env_ and fakes_ are both built from dir_, and members are destroyed in
  // reverse, so the folder goes after everything that points into it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture logs_;
  // Runs on the system clock because the events these tests add are dated one second before the
  // real time.
  FakeEnvironment fakes_{base::SystemClock(), dir_.path()};
};

TEST_F(AgentSigmaTest, AMatchingEventIsTaggedSentLoggedAndAlerted) {
  // One good rule goes in the folder itself and one in a subfolder, so a count of two shows that
  // subfolders are searched too. All of them are written before build, since the status is checked
  // right after construction.
  const std::filesystem::path rules = config::RulesDir() / "sigma";
  testing::WriteFile(
      rules / "proc_evil.yml",
      imageRule("5d1a0000-0000-4000-8000-000000000001", "Evil tool run", "evil.exe"));
  testing::WriteFile(rules / "windows" / "proc_other.yml",
                     imageRule("5d1a0000-0000-4000-8000-000000000002", "Other tool", "other.exe"));
  const std::string bad = R"(title: Look ahead
id: 5d1a0000-0000-4000-8000-0000000000bb
logsource:
  category: process_creation
  product: windows
detection:
  selection:
    CommandLine|re: 'foo(?=bar)'
  condition: selection
)";
  // Well-formed YAML whose regular expression uses look-ahead, which the engine refuses. The
  // refusal has to stay with this file and leave the other two rules loaded.
  testing::WriteFile(rules / "bad.yml", bad);
  testing::TestGateway gw;
  auto a = build(configFor(gw));

  // What was loaded and refused, and why, is in the status and the log.
  nlohmann::ordered_json sigma = a->statusMap()["sigma"];
  EXPECT_EQ(sigma["enabled"], true);
  EXPECT_EQ(sigma["rules"], 2);
  EXPECT_EQ(sigma["refused"], 1);
  ASSERT_EQ(sigma["refusals"].size(), 1u) << sigma;
  EXPECT_EQ(sigma["refusals"][0]["origin"], (rules / "bad.yml").string());
  EXPECT_THAT(sigma["refusals"][0]["reason"].get<std::string>(), HasSubstr("foo(?=bar)"));
  EXPECT_EQ(sigma.contains("external"), false);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"regla Sigma refusada\"",
                         "fitxer=" + (rules / "bad.yml").string(),
                         "cerca envoltant"}),
            1u)
      << logs_.All();
  EXPECT_EQ(logs_.Count({"msg=\"regles Sigma carregades\"", "regles=2", "refusades=1"}), 1u);

  // Events are listed newest first, so record 8 precedes record 7. Only the second image ends in a
  // file name that a loaded rule looks for.
  fakes_.event_log->AddNewest(std::string(kSysmon),
                              {{processCreation(8, "C:\\Users\\anna\\calc.exe")},
                               {processCreation(7, "C:\\Temp\\evil.exe")}});
  AgentTestPeer::cycle(*a, {});

  auto hit = entriesFor(gw, "C:\\Temp\\evil.exe");
  ASSERT_EQ(hit.size(), 1u) << logs_.All();
  EXPECT_EQ(hit[0].Entry.ioa(), "sigma") << "execution has no type of its own";
  EXPECT_EQ(hit[0].Entry.ioa_severity(), "high");
  EXPECT_EQ(hit[0].Entry.severity(), "high");
  EXPECT_THAT(patternsOf(hit[0]),
              ::testing::Contains("sigma:5d1a0000-0000-4000-8000-000000000001"));
  // The technique comes from the tag attack.t1204.002, upper-cased and without its prefix. The
  // rule's title goes into the raw data, while its id is in the pattern.
  nlohmann::json ioa = nlohmann::json::parse(hit[0].Entry.ioas_json(0));
  EXPECT_EQ(ioa["mitre"], "T1204.002");
  EXPECT_EQ(nlohmann::json::parse(hit[0].Entry.raw_data_json())["sigma"], "Evil tool run");

  // An event that no rule matches is still delivered, just without indicators: rules add tags and
  // do not filter.
  auto miss = entriesFor(gw, "C:\\Users\\anna\\calc.exe");
  ASSERT_EQ(miss.size(), 1u);
  EXPECT_EQ(miss[0].Entry.ioa(), "");
  EXPECT_TRUE(miss[0].Entry.ioas_json().empty());

  std::vector<std::string> lines =
      testing::TextLogEntries(config::LogDir() / "DETECCIONS_host_test.txt", "SIGMA");
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(a->alerts().size(), 1u);
  EXPECT_EQ(a->alerts()[0].IOA, "sigma");
  EXPECT_EQ(a->alerts()[0].Severity, "high");

  // statusMap() gives a snapshot, so it is fetched again after the cycle. Both process creations
  // were evaluated and one matched.
  sigma = a->statusMap()["sigma"];
  EXPECT_EQ(sigma["evaluated"], 2);
  EXPECT_EQ(sigma["matches"], 1);
}

TEST_F(AgentSigmaTest, SwitchedOffNothingIsEvaluated) {
  testing::WriteFile(config::RulesDir() / "sigma" / "proc_evil.yml",
                     imageRule("r-1", "Evil tool run", "evil.exe"));
  testing::TestGateway gw;
  config::Config cfg = configFor(gw);
  // Changed after parsing, with the matching rule already on disk, so the switch alone explains
  // why nothing is tagged. The event itself still reaches the gateway.
  cfg.SigmaEnabled = false;
  auto a = build(cfg);
  EXPECT_EQ(a->statusMap()["sigma"].dump(), R"({"enabled":false})");
  fakes_.event_log->AddNewest(std::string(kSysmon), {{processCreation(7, "C:\\Temp\\evil.exe")}});
  AgentTestPeer::cycle(*a, {});
  auto sent = entriesFor(gw, "C:\\Temp\\evil.exe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Entry.ioa(), "");
}

// A Sigma rule may say a process read LSASS critically; only the built-in analysis of the same
// event decides a kill.
TEST_F(AgentSigmaTest, ASigmaMatchNeverTriggersAutonomousContainment) {
  testing::TestGateway gw;
  config::Config cfg = configFor(gw);
  cfg.AutonomousContainment = true;
  auto a = build(cfg);
  // Built by hand with everything a kill needs: a critical credential_access indicator, a PID and
  // an image. What is left to hold the engine back is the "sigma:" at the start of the pattern.
  model::Log r = model::New(base::Now(),
                            "EventLog:Microsoft-Windows-Sysmon/Operational",
                            "windows_sysmon",
                            "sysmon",
                            "critical",
                            "Process accessed");
  auto& raw = model::EnsureRawData(r);
  raw.Set(model::raw::kSourceProcessID, "4242");
  raw.Set(model::raw::kSourceImage, "C:\\Temp\\dumper.exe");
  r.IOAs = {{.Type = "credential_access", .Severity = "critical", .Pattern = "sigma:lsass-1"}};
  r.IOA = "credential_access";
  AgentTestPeer::evaluateAutonomousContainment(*a, r);
  EXPECT_EQ(logs_.Count({"msg=contenció"}), 0u) << logs_.All();

  // Changes nothing but the pattern, so the different outcome can be put down to it alone. The log
  // line is enough as evidence; no process 4242 has to exist.
  r.IOAs[0].Pattern = "accés de lectura a la memòria de LSASS";
  AgentTestPeer::evaluateAutonomousContainment(*a, r);
  EXPECT_EQ(logs_.Count({"msg=contenció"}), 1u) << "the built-in indicator reaches the engine";
}

class AgentSigmaUpdateTest : public AgentSigmaTest {
 protected:
  // The certificate folder has to exist before the server is constructed on it, and madeDir
  // creates it inside the initialiser list, ahead of the constructor body.
  AgentSigmaUpdateTest() : web_(madeDir(dir_ / "pki")) {
    web_.http().Get("/sigma.zip", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while serve() may be swapping the archive on the
      // test's thread; both take mu_.
      std::lock_guard l(mu_);
      res.set_content(archive_, "application/zip");
    });
    EXPECT_FALSE(web_.Start());
  }

  static std::filesystem::path madeDir(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    return p;
  }

  // The archive is built before the lock is taken, so a request waits for no more than the move. A
  // later call replaces what the next download gets.
  void serve(std::vector<testing::ZipEntry> entries) {
    std::string z = testing::BuildZip(entries);
    std::lock_guard l(mu_);
    archive_ = std::move(z);
  }

  config::Config updatingConfig(const testing::TestGateway& gw) {
    config::Config cfg = configFor(gw);
    cfg.SigmaUpdateEnabled = true;
    cfg.SigmaUpdateURL = web_.URL("/sigma.zip");
    // The loopback server's certificate comes from a test authority, which the download accepts
    // through this file.
    cfg.DownloadCAFile = web_.CAFile().string();
    return cfg;
  }

  // Whether the Sysmon event of `image` (record `record`) was tagged by rule `id`.
  bool tagged(Agent& a,
              const testing::TestGateway& gw,
              uint64_t record,
              std::string_view image,
              std::string_view id) {
    // Callers pass a higher record and a new image path each time. The gateway keeps what earlier
    // calls sent, and entriesFor searches all of it, so a reused path would also bring back old
    // entries.
    fakes_.event_log->AddNewest(std::string(kSysmon), {{processCreation(record, image)}});
    AgentTestPeer::cycle(a, {});
    auto sent = entriesFor(gw, image);
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) {
      return false;
    }
    // Looks at the last entry stored for the image and compares whole patterns, so the id "ext-1"
    // would not be satisfied by "sigma:ext-10".
    std::vector<std::string> p = patternsOf(sent.back());
    return std::find(p.begin(), p.end(), "sigma:" + std::string(id)) != p.end();
  }

  std::mutex mu_;
  std::string archive_;
  // Last: destroyed first, so the server has stopped before what its handler reads goes.
  testing::HTTPSServer web_;
};

TEST_F(AgentSigmaUpdateTest, TheExternalCollectionReloadsTheEngineAndABadOneIsRolledBack) {
  testing::WriteFile(config::RulesDir() / "sigma" / "own.yml",
                     imageRule("own-1", "Own rule", "own.exe"));
  // The folders inside the archive are dropped on disk: proc_ext.yml ends up as ext_proc_ext.yml
  // directly under sigma-external. The second entry is broken YAML, to show that one bad file does
  // not sink a download with a usable rule.
  serve({{.name = "sigma-master/rules/windows/proc_ext.yml",
          .data = imageRule("ext-1", "External rule", "ext.exe", "critical")},
         {.name = "sigma-master/rules/windows/broken.yml", .data = "title: [unclosed\n"}});
  testing::TestGateway gw;
  auto a = build(updatingConfig(gw));
  ASSERT_NE(a->sigmaUpdater(), nullptr);
  EXPECT_EQ(a->statusMap()["sigma"]["rules"], 1);
  EXPECT_EQ(a->statusMap()["sigma"]["external"]["state"], "inactiu");

  // Runs the update directly instead of waiting for its schedule, so the status below can be read
  // as soon as it returns.
  base::Error err = AgentTestPeer::sigmaUpdater(*a).Update({});
  ASSERT_FALSE(err) << err.Message();
  const std::filesystem::path ext = config::RulesDir() / "sigma-external";
  EXPECT_TRUE(std::filesystem::exists(ext / "ext_proc_ext.yml"));
  nlohmann::ordered_json sigma = a->statusMap()["sigma"];
  // Two rules are the agent's own and the external one; the two files counted below are both
  // entries of the archive, the broken one included.
  EXPECT_EQ(sigma["rules"], 2);
  EXPECT_EQ(sigma["refused"], 1) << "the broken file is refused, the rest loaded";
  EXPECT_EQ(sigma["refusals"][0]["origin"], (ext / "ext_broken.yml").string());
  EXPECT_EQ(sigma["external"]["state"], "ok");
  EXPECT_EQ(sigma["external"]["files"], 2);
  EXPECT_TRUE(tagged(*a, gw, 10, "C:\\x\\ext.exe", "ext-1"));
  EXPECT_TRUE(tagged(*a, gw, 11, "C:\\x\\own.exe", "own-1"));

  // A download in which nothing can run does not replace the collection in force.
  serve({{.name = "sigma-master/rules/windows/junk.yml", .data = "title: x\ndetection: 3\n"}});
  // The archive now holds a single file without a usable rule. The update has to fail and put the
  // earlier files back, and the engine must go on with the rules it had.
  err = AgentTestPeer::sigmaUpdater(*a).Update({});
  ASSERT_TRUE(err) << "a collection without a usable rule is refused";
  EXPECT_THAT(err.Message(), HasSubstr("cap regla Sigma utilitzable al joc extern"));
  EXPECT_TRUE(std::filesystem::exists(ext / "ext_proc_ext.yml"));
  EXPECT_FALSE(std::filesystem::exists(ext / "ext_junk.yml"));
  sigma = a->statusMap()["sigma"];
  EXPECT_EQ(sigma["rules"], 2);
  EXPECT_EQ(sigma["external"]["state"], "error");
  // A new path under a new record: the tag shows that the engine itself still holds ext-1, not
  // merely that the file is back on disk.
  EXPECT_TRUE(tagged(*a, gw, 12, "D:\\ext.exe", "ext-1"));
}

TEST_F(AgentSigmaUpdateTest, SwitchedOnWithoutAnAddressNothingIsDownloaded) {
  testing::TestGateway gw;
  config::Config cfg = updatingConfig(gw);
  cfg.SigmaUpdateURL.clear();
  auto a = build(cfg);
  EXPECT_EQ(a->sigmaUpdater(), nullptr);
  EXPECT_EQ(
      logs_.Count({"level=WARN",
                   "msg=\"sigma_update_enabled sense sigma_update_url: el joc Sigma extern no "
                   "s'actualitza\""}),
      1u);
  // The missing address costs the download alone; the agent's own Sigma rules stay switched on.
  EXPECT_EQ(a->statusMap()["sigma"]["enabled"], true);
}

}  // namespace
}  // namespace corvane::agent
