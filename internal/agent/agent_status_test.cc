// The status, the statistics and the panel as the running agent provides them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/fake_environment.h"
#include "internal/base/timefmt.h"
#include "internal/detlog/detlog.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/testing.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::agent {

class AgentTestPeer {
 public:
  static void cycle(Agent& a, const base::Context& ctx) { a.cycle(ctx); }
};

namespace {

using namespace std::chrono_literals;

class AgentStatusTest : public ::testing::Test {
 protected:
  AgentStatusTest() : env_("ProgramFiles", dir_.path().string()) {
    std::filesystem::create_directories(config::ConfigDir());
    for (const collector::Channel& c : collector::Channels()) {
      fakes_.event_log->SetChannel(std::string(c.Path), {});
    }
    platform::ProcessInfo self{.PID = 4242,
                               .Name = "corvane",
                               .Threads = 7,
                               .UserTime = 6s,
                               .SystemTime = 3s,
                               .ResidentBytes = 64 << 20,
                               .StartTime = clock_.Now() - 900s};
    fakes_.processes->SetSelfPID(4242);
    fakes_.processes->Add({.Info = self});
  }
  ~AgentStatusTest() override {
    detlog::Global().Close();
    yaralog::Global().Close();
  }

  std::unique_ptr<Agent> build(const std::string& extra = "") {
    auto [cfg, err] =
        config::Parse(R"({
        "tls_ca_cert": "insecure",
        "grpc_max_retries": 1,
        "grpc_retry_backoff_s": 0.001,
        "grpc_timeout_s": 5,
        "public_ip_enabled": false,
        "self_update_enabled": false,
        "rules_update_enabled": false,
        "api_port": 0,
        "panel_port": )" + std::to_string(panel_port_) +
                          R"(, "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                          gw_.Address().substr(gw_.Address().rfind(':') + 1) + "}]" + extra + "}",
                      config::Path());
    EXPECT_TRUE(err.ok()) << err.Message();
    auto a = Agent::New(logs_.logger(), "host_test", cfg, fakes_.Fill());
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture logs_;
  testing::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:10Z")};
  FakeEnvironment fakes_{clock_, dir_.path()};
  testing::TestGateway gw_;
  // 0: the panel takes any free port (the API too, see build), so tests running side by side
  // never compete for one.
  int panel_port_ = 0;
};

TEST_F(AgentStatusTest, TheStatusOfAFreshAgent) {
  auto a = build();
  nlohmann::ordered_json s = a->statusMap();
  EXPECT_EQ(s["agent_id"], a->agentID());
  EXPECT_EQ(s["host_name"], a->hostname());
  EXPECT_EQ(s["gateway"], "descobrint...");
  EXPECT_EQ(s["last_batch"], "");
  EXPECT_EQ(s["yara_active"], a->stats().YaraActive);
  // The spool exists; the components this build does not have are reported absent.
  EXPECT_EQ(s["spool"]["enabled"], true);
  EXPECT_EQ(s["spool"]["files"], 0);
  EXPECT_EQ(s["fswatch"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["rules"].dump(), R"({"external_enabled":false})");
  EXPECT_EQ(s["update"].dump(), R"({"enabled":false})");
  EXPECT_EQ(s["sysmon"]["installed"], false);
  EXPECT_EQ(s["network"]["public_ip_error"], "consulta desactivada per configuració");
  EXPECT_EQ(s["resources"]["processes"], 1);
  EXPECT_EQ(s["resources"]["cpu_percent"], 1);  // 9 s of CPU over 900 s
  EXPECT_EQ(s["resources"]["memory_mb"], 64);
  EXPECT_EQ(s["resources"]["threads"], 7);
  // The start line of this agent is in the detection log: one start.
  EXPECT_EQ(s["log_history"]["restart_count"], 1);
  EXPECT_EQ(s["stat_history"], nlohmann::ordered_json::array());
}

TEST_F(AgentStatusTest, EachCycleSamplesAndDetectionsAreCountedByKind) {
  auto a = build();
  model::Log hit =
      model::New(clock_.Now(), "collector", "network_connection", "network", "high", "connexió");
  hit.IOA = "c2_communication";
  a->enqueue(hit);
  AgentTestPeer::cycle(*a, base::Context::Background());

  nlohmann::ordered_json hist = a->statusMap()["stat_history"];
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["start"], "2026-03-01T10:00:00Z");
  EXPECT_EQ(hist[0]["cpu_avg"], 1);
  EXPECT_EQ(hist[0]["mem_avg_mb"], 64);
  // The agent's start line ("MAQUINA") is not a detection; the C2 alert is.
  EXPECT_EQ(hist[0]["detections"].dump(), R"({"C2":1})");
  EXPECT_EQ(hist[0]["scanned"], 0);
  EXPECT_EQ(a->statusMap()["alerts"].size(), 1u);
}

TEST_F(AgentStatusTest, TheRunningAgentServesItsPanelAndLogsResourceSamples) {
  auto a = build();
  base::Error run_err;
  std::jthread run;  // joined after the context below is cancelled, whatever fails first
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run = std::jthread([&, ctx = ctx] { run_err = a->Run(ctx); });

  const std::string listening = "msg=\"tauler HTML escoltant\"";
  ASSERT_TRUE(testing::WaitFor([&] { return logs_.Count({listening}) == 1; })) << logs_.All();
  const std::string line = logs_.Find({listening})[0];
  const size_t at = line.find("addr=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const int port = std::stoi(line.substr(at + 15));
  httplib::Client cli("127.0.0.1", port);
  std::optional<httplib::Response> res;
  ASSERT_TRUE(testing::WaitFor([&] {
    if (auto r = cli.Get("/panel/status")) {
      res = *r;
    }
    return res.has_value();
  }));
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["agent_id"], a->agentID());
  auto page = cli.Get("/panel");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("\"2.28.0\""), std::string::npos);
  EXPECT_EQ(logs_.Count({"component=panel", listening}), 1u);

  // Every five minutes of the clock, one resource line. The heartbeat and the main loop sleep on
  // the same clock, so the snapshot task may start its wait after an advance: advance again until
  // it has written.
  auto sampled = [&] { return logs_.Count({"msg=\"mostra periòdica\""}) > 0; };
  for (int i = 0; i < 10 && !sampled(); i++) {
    ASSERT_TRUE(clock_.WaitForSleepers(3));
    clock_.Advance(5min);
    testing::WaitFor(sampled, 1s);
  }
  auto lines = logs_.Find({"msg=\"mostra periòdica\""});
  ASSERT_FALSE(lines.empty()) << logs_.All();
  EXPECT_NE(lines[0].find(" memory_mb=64 rules_version=<nil> rules_count=<nil> quarantine_count=0"),
            std::string::npos)
      << lines[0];
  // 9 s of CPU over 900 s and five more minutes for each advance: 0.75 % after the first.
  EXPECT_NE(lines[0].find("level=INFO msg=\"mostra periòdica\" cpu_percent=0."), std::string::npos)
      << lines[0];
  cancel();
  run.join();
  EXPECT_FALSE(run_err);
}

TEST_F(AgentStatusTest, APanelPortInUseLeavesTheAgentRunning) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  panel_port_ = ntohs(addr.sin_port);

  auto a = build();
  base::Error run_err;
  std::jthread run;  // joined after the context below is cancelled, whatever fails first
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run = std::jthread([&, ctx = ctx] { run_err = a->Run(ctx); });
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs_.Count({"msg=\"tauler HTML no ha pogut arrencar\""}) == 1;
  })) << logs_.All();
  ASSERT_TRUE(clock_.WaitForSleepers(3));  // the rest of the agent runs on
  cancel();
  run.join();
  EXPECT_FALSE(run_err);
  ::close(taken);
}

}  // namespace
}  // namespace corvane::agent
