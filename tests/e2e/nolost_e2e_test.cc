// The real agent against the real gateway when things go wrong: bad input of every kind costs
// only itself (a clear error or a documented cut), the agent keeps running and stops on SIGTERM;
// and under kills and gateway faults every event arrives exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"
#include "tests/e2e/soak.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::GatewayProcess;

// Prepares an installation in a temporary directory, starts the agent on it and judges the outcome
// from the agent's exit code and standard error and, where events should be delivered, from the
// gateway's dump. The files are in place before the agent starts, so it meets the bad input from
// the beginning. Each case empties the directory first and so inherits nothing from the one
// before. The delivery test at the end does not use this fixture: it hands the whole run to the
// soak and checks the totals.
class BadInputE2ETest : public ::testing::Test {
 protected:
  // Must stay the "Corvane" directory under the ProgramFiles value that startAgent passes, or the
  // agent would look elsewhere.
  std::filesystem::path install() const { return dir_ / "Corvane"; }
  std::filesystem::path config() const { return install() / "config" / "agent.json"; }

  // The extra text goes in just before the closing brace, so it must start with a comma. It may
  // repeat a key set above: the out-of-range case gives grpc_max_retries again as 0, and its
  // expected log line shows that the later value is the one used.
  void writeConfig(int port, const std::string& extra = "") {
    testing::WriteFile(config(),
                       R"({"send_interval_seconds": 1,
                           "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                           std::to_string(port) + R"(}],
                           "tls_ca_cert": "insecure",
                           "grpc_max_retries": 1,
                           "grpc_timeout_s": 3,
                           "public_ip_enabled": false,
                           "self_update_enabled": false,
                           "rules_update_enabled": false,
                           "api_port": 0,
                           "yara_mode": "off")" +
                           extra + "}");
  }
  std::unique_ptr<ChildProcess> startAgent() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{CORVANE_BIN, "debug"},
        std::vector<std::string>{"ProgramFiles=" + dir_.path().string()});
  }
  void event(const std::string& stem, const std::string& xml) {
    std::filesystem::create_directories(install() / "eventlog");
    // Appending lets several calls build up one channel file, and binary mode writes the bytes
    // unchanged.
    std::ofstream(install() / "eventlog" / stem, std::ios::app | std::ios::binary) << xml;
  }
  std::string recent() const { return base::FormatRFC3339Nano(base::Now() - 1s); }
  // The marker is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  // It comes back as command_line in the row's raw_data_json, where the test looks for it.
  std::string spoolLine(const std::string& marker) const {
    return R"({"timestamp":"2026-03-01T09:15:30Z","agent_id":"a","host_name":"h","os":"Windows",)"
           R"("source":"s","event_type":"t","event_category":"c","severity":"info","message":"m",)"
           R"("raw_data":{"command_line":")" +
           marker + "\"}}\n";
  }

  testing::TempDir dir_;
};

// One kind of bad input each: the good event beside it arrives, the problem is said in the log,
// the agent keeps running and stops on SIGTERM within its bound.
TEST_F(BadInputE2ETest, BadInputCostsOnlyItself) {
  struct Case {
    std::string name;
    // Runs after the configuration is written and before the agent starts.
    std::function<void()> setup;
    std::string logged;  // in the agent's log
    std::string extra_config = "";
    // Left empty when there is nothing more to verify. Setting it also makes the test wait for an
    // event marked "huge", so a new case with a check must supply one or it runs into the time
    // limit.
    std::function<void(const nlohmann::ordered_json&)> check = {};
  };
  // The brackets balance, so the depth is the only thing wrong with this value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"a FIFO named like a channel's file",
       [&] {
         std::filesystem::create_directories(install() / "eventlog");
         // Opening a FIFO for reading normally blocks until a writer opens it, and none does here:
         // an agent that treated it as an ordinary file would hang.
         ASSERT_EQ(::mkfifo((install() / "eventlog" / "Security.xml").c_str(), 0600), 0);
       },
       "no és un fitxer normal"},
      {"a FIFO named like a spool file",
       [&] {
         std::filesystem::create_directories(install() / "spool");
         ASSERT_EQ(::mkfifo((install() / "spool" / "1000000000000000001-0001.jsonl").c_str(), 0600),
                   0);
       },
       "msg=\"tanda del spool il·legible; es descarta\""},
      {"a spool line nested 100,000 deep",
       [&] {
         // The good line follows the bad one in the same file and must still be delivered, so the
         // whole file may not be thrown away.
         testing::WriteFile(
             install() / "spool" / "1000000000000000001-0001.jsonl",
             R"({"message":"m","raw_data":{"x":)" + deep + "}}\n" + spoolLine("old-good"));
       },
       "JSON massa niat: més de 64 nivells",
       "",
       {}},
      {"damaged spool lines",
       [&] {
         // Three lines are dropped: the garbage, the 2 MiB line and the last one, cut off in the
         // middle with no newline. The good line between them survives.
         testing::WriteFile(install() / "spool" / "1000000000000000001-0001.jsonl",
                            "garbage\n" + std::string(2 * 1024 * 1024, 'x') + "\n" +
                                spoolLine("old-good") + "{\"message\":");
       },
       "descartades=3"},
      {"a 1 MB provider name and field, and a 20 MB event",
       [&] {
         // This event grows to a little over 2 MiB, under the limit of 4194304 bytes, so it is
         // delivered with its long fields cut. The lengths 13 and 11 below are those of the texts
         // replaced.
         std::string xml = testing::MarkedEvent("1", 1, recent(), "huge");
         xml.replace(xml.find("Test-Provider"), 13, std::string(1 << 20, 'P'));
         xml.replace(xml.find("<EventData>"),
                     11,
                     "<EventData><Data Name='Image'>" + std::string(1 << 20, 'i') + "</Data>");
         std::string enormous = testing::MarkedEvent("1", 2, recent(), "enormous");
         // 20 MiB is over the limit, so this event is dropped whole and is the one counted in the
         // log line.
         enormous.replace(enormous.find("Test-Provider"), 13, std::string(20 << 20, 'P'));
         event("Microsoft-Windows-Sysmon%4Operational.xml", xml + enormous);
       },
       "1 esdeveniments de més de 4194304 bytes descartats",
       "",
       [](const nlohmann::ordered_json& e) {
         if (e["raw_data_json"]["command_line"] == "huge") {
           EXPECT_EQ(e["process_name"].get<std::string>().size(), 256u);
           EXPECT_EQ(e["raw_data_json"]["image"].get<std::string>().size(), 4096u);
         }
       }},
      {"settings out of range",
       [] {},
       "msg=\"valor de configuració fora de rang; s'usa un altre\" clau=grpc_max_retries",
       R"(, "grpc_max_retries": 0, "grpc_retry_backoff_s": -3, "events_per_cycle": 0,
          "scan_queue": {"workers": 1000000}, "panel_port": 70000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(install() / "config");
    // A new gateway for each case, so the dump holds no rows from earlier ones.
    GatewayProcess gw;
    ASSERT_FALSE(gw.Address().empty());
    writeConfig(std::stoi(gw.Address().substr(gw.Address().rfind(':') + 1)), c.extra_config);
    c.setup();
    // The good event has a channel file of its own, apart from those the cases damage.
    event("Microsoft-Windows-PowerShell%4Operational.xml",
          testing::MarkedEvent("4104", 7, recent(), "good"));
    auto agent = startAgent();
    std::vector<nlohmann::ordered_json> rows;
    auto has = [&](const std::string& marker) {
      for (const auto& e : rows) {
        // value() throws on anything but an object, so the type is checked first.
        if (e["raw_data_json"].is_object() &&
            e["raw_data_json"].value("command_line", "") == marker) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          rows = gw.Dump();
          // The extra conditions go by the case's name: renaming a case without changing the text
          // here would silently stop the test from requiring its "old-good" event.
          return has("good") && (c.name != "damaged spool lines" || has("old-good")) &&
                 (c.name != "a spool line nested 100,000 deep" || has("old-good")) &&
                 (!c.check || has("huge"));
        },
        60s))
        << agent->Stderr();
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::WaitFor(
          [&] { return agent->Stderr().find(c.logged) != std::string::npos; }, 10s))
          << agent->Stderr();
    }
    if (c.check) {
      // These are the rows of the last dump in the wait above, which already contains the "huge"
      // event.
      for (const auto& e : rows) {
        if (e["raw_data_json"].is_object()) {
          c.check(e);
        }
      }
    }
    EXPECT_TRUE(agent->Running()) << "the agent keeps running";
    agent->Signal(SIGTERM);
    auto code = agent->Wait(15s);
    ASSERT_TRUE(code.has_value()) << "the agent did not stop on SIGTERM";
    EXPECT_EQ(*code, 0) << agent->Stderr();
  }
}

// What stands where agent.json should be is refused at once with a clear error: the agent does
// not start, and neither waits nor runs out of memory or stack.
TEST_F(BadInputE2ETest, BadConfigurationFilesAreRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string logged;
  };
  const Case cases[] = {
      {"/dev/zero",
       [&] { std::filesystem::create_symlink("/dev/zero", config()); },
       "no és un fitxer normal"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0); }, "no és un fitxer normal"},
      {"nested 100,000 deep",
       [&] {
         testing::WriteFile(config(),
                            "{\"k\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
       },
       "JSON massa niat: més de 64 nivells"},
      {"50 MB",
       [&] { testing::WriteFile(config(), "{\"k\":\"" + std::string(50 << 20, 'x') + "\"}"); },
       "el fitxer passa de 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(install() / "config");
    // writeConfig is not called in this test: the symlink and the FIFO can be created only while
    // nothing exists at that path.
    c.setup();
    auto agent = startAgent();
    // The limit turns a hang, such as waiting on the FIFO or reading /dev/zero without end, into a
    // failure with the agent's output.
    auto code = agent->Wait(20s);
    ASSERT_TRUE(code.has_value()) << "the agent hangs: " << agent->Stderr();
    EXPECT_NE(*code, 0);
    EXPECT_NE(agent->Stderr().find(c.logged), std::string::npos) << agent->Stderr();
  }
}

// The short soak: events stream in while the agent is killed and started again and the gateway
// delays, fails, rejects and answers late; every event arrives exactly once.
TEST(DeliveryE2ETest, EveryEventArrivesExactlyOnceThroughKillsAndFaults) {
  testing::SoakOptions opts;
  opts.AgentBinary = CORVANE_BIN;
  opts.Duration = 20s;
  opts.EventsPerSecond = 20;
  opts.Kills = 3;
  testing::SoakResult r = testing::RunSoak(opts);
  RecordProperty("soak", testing::SoakSummary(r));
  std::cout << testing::SoakSummary(r) << "\n";
  // 20 events a second for 20 seconds is about 400, so 300 leaves room for a slow machine. This
  // check and the two after it make sure that events flowed and things did go wrong; without them,
  // a run with no traffic or no faults would pass.
  EXPECT_GT(r.Events, 300u);
  EXPECT_EQ(r.Kills, 3);
  EXPECT_GT(r.Faults, 0);
  EXPECT_EQ(r.Lost, 0u) << ::testing::PrintToString(r.LostSample) << "\n" << r.AgentLog;
  EXPECT_EQ(r.Duplicated, 0u) << ::testing::PrintToString(r.DuplicatedSample);
  EXPECT_TRUE(r.StoppedOnTerm) << r.AgentLog;
}

}  // namespace
}  // namespace corvane
