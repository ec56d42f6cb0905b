// Runs the real corvane-gateway program: the sender delivers to it over TLS with an API key,
// faults are switched from outside (admin service and the fault command), dump prints what was
// stored, and command-line mistakes give their exit codes.
#include <gtest/gtest.h>

#include "internal/gateway/gateway.h"
#include "internal/sender/sender.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane {
namespace {

using testing::GatewayOptions;
using testing::GatewayProcess;
using testing::RunToCompletion;

// Runs the gateway as a child process and sends to it from a sender inside the test, then judges
// the result by what the program itself reports: its dumped rows, its call count, or its exit code
// and error text. The sender is built from the running gateway's address and CA file, so a test
// checks that the address is not empty before asking for one. Batches of numbered records give
// each row a message that can be told apart.
class GatewayE2ETest : public ::testing::Test {
 protected:
  // A sender whose only gateway is `gw`; plaintext when `gw` serves no TLS.
  std::unique_ptr<sender::Sender> senderFor(const GatewayProcess& gw,
                                            std::string key = "agent-key") {
    config::Config cfg;
    cfg.TLSCACert = gw.CACert().empty() ? "insecure" : gw.CACert().string();
    cfg.APIKey = std::move(key);
    // Ten milliseconds between attempts keeps the tests that go through retries fast.
    cfg.RetryBackoffS = 0.01;
    std::string port = gw.Address().substr(gw.Address().rfind(':') + 1);
    auto selector = gateway::NewSelector(
        {.Fallback = {{"127.0.0.1", std::stoi(port), 10, 100}}, .Logger = base::Logger::Discard()},
        base::SystemClock());
    return std::make_unique<sender::Sender>(
        cfg, "agent-e2e", selector, base::Logger::Discard(), base::SystemClock());
  }

  std::vector<model::Log> records(int n) {
    std::vector<model::Log> out;
    for (int i = 0; i < n; i++) {
      model::Log l = model::New(base::SystemClock().Now(),
                                "security",
                                "logon",
                                "auth",
                                "low",
                                "inici " + std::to_string(i));
      // The backslash and angle brackets are characters that escaping could change on the way; the
      // dump must give back the same path.
      model::EnsureRawData(l) = {{"EventID", 4624}, {"path", "C:\\<dir>"}};
      out.push_back(std::move(l));
    }
    return out;
  }

  base::Context ctx_;
};

TEST_F(GatewayE2ETest, StoresWhatTheSenderDeliversAndDumpsIt) {
  GatewayProcess gw(GatewayOptions{.Keys = {"agent-key"}, .TLS = true});
  ASSERT_FALSE(gw.Address().empty());
  auto s = senderFor(gw);
  ASSERT_TRUE(s->SendBatch(ctx_, records(3)));

  auto rows = gw.Dump();
  // Fatal on a mismatch, because the lines below index rows[0] and rows[1].
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys.front(), "timestamp");
  // Zero-based, so this is the 27th key; together with the first and the last it pins the column
  // order of a dumped row.
  EXPECT_EQ(keys[26], "event_total");
  EXPECT_EQ(keys.back(), "batch_id");
  EXPECT_EQ(rows[1]["message"], "inici 1");
  EXPECT_EQ(rows[1]["agent_id"], "agent-e2e");
  EXPECT_EQ(rows[1]["raw_data_json"]["EventID"], 4624);
  EXPECT_EQ(rows[1]["raw_data_json"]["path"], "C:\\<dir>");
  // The suffix is the record's place in its batch, counted from one in six digits: rows[1] is the
  // second record, hence 000002.
  EXPECT_EQ(rows[1]["event_id"], rows[1]["batch_id"].get<std::string>() + "-000002");
  // Three records travel in one call, since a batch is not split here.
  EXPECT_EQ(gw.Calls("SendLogs"), 1);

  // A wrong key is refused and stores nothing.
  auto intruder = senderFor(gw, "other");
  EXPECT_FALSE(intruder->SendBatch(ctx_, records(1)));
  EXPECT_EQ(gw.Dump().size(), 3u);
}

TEST_F(GatewayE2ETest, FaultsSetFromOutside) {
  GatewayProcess gw;
  ASSERT_FALSE(gw.Address().empty());
  auto s = senderFor(gw);

  // The rejection covers one call and is not retried: the first batch fails outright and the next
  // one goes through.
  gw.SetFaults({gatewaysrv::Fault{.Reject = true, .Count = 1}});
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));

  auto set = RunToCompletion({testing::GatewayBinary().string(),
                              "fault",
                              "--target",
                              gw.Address(),
                              "--code",
                              "13",
                              "--count",
                              "2"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));  // two retries, then delivered
  // One rejected call, one delivered, then two failed attempts and the delivery that follows them:
  // 1 + 1 + 3 = 5.
  EXPECT_EQ(gw.Calls("SendLogs"), 5);

  // In spite of the variable's name, this switches a fault on. No --count is given, and the fault
  // outlasts the sender's retries, so the batch below fails.
  auto cleared = RunToCompletion(
      {testing::GatewayBinary().string(), "fault", "--target", gw.Address(), "--unavailable"});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  // Two batches of one record each were delivered; the failed ones left no rows.
  EXPECT_EQ(gw.Dump().size(), 2u);
}

TEST_F(GatewayE2ETest, FaultToolReadsItsKeyFromAFile) {
  GatewayProcess gw(GatewayOptions{.Keys = {"agent-key"}});
  ASSERT_FALSE(gw.Address().empty());
  testing::TempDir dir;
  // The key file ends in a newline and is still accepted below, so the line ending does not count
  // as part of the key.
  testing::WriteFile(dir / "key.txt", "agent-key\n");
  testing::WriteFile(dir / "wrong.txt", "other-key\n");
  auto withKeyFile = [&](const std::filesystem::path& file) {
    return RunToCompletion({testing::GatewayBinary().string(),
                            "fault",
                            "--target",
                            gw.Address(),
                            "--reject",
                            "--key-file",
                            file.string()});
  };

  auto refused = withKeyFile(dir / "wrong.txt");
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  auto set = withKeyFile(dir / "key.txt");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // This sender holds the right key, so its failure shows that the fault was set and not that the
  // key was refused.
  EXPECT_FALSE(senderFor(gw)->SendBatch(ctx_, records(1)));
}

// Exit code 2 stands for mistakes visible in the arguments themselves, and 1 for a well-formed
// command that fails when carried out, such as a missing file or a port in use.
TEST_F(GatewayE2ETest, CommandLineMistakes) {
  testing::TempDir dir;
  std::string bin = testing::GatewayBinary().string();
  // Its address serves as a port already taken for the serve case and as a target for the fault
  // cases.
  GatewayProcess running;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{bin}, 2, "usage:"},
      {{bin, "bogus"}, 2, "corvane-gateway: ordre desconeguda: bogus"},
      {{bin, "serve", "--db", (dir / "g.db").string()},
       2,
       "corvane-gateway: falta --listen HOST:PORT"},
      {{bin, "serve", "--listen"}, 2, "corvane-gateway: falta el valor de --listen"},
      {{bin, "serve", "--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
       2,
       "corvane-gateway: --tls-cert i --tls-key van junts"},
      {{bin, "serve", "--listen", running.Address(), "--db", (dir / "g.db").string()},
       1,
       "corvane-gateway: no s'ha pogut escoltar a " + running.Address()},
      {{bin, "serve", "--listen", "127.0.0.1:0", "--keys", (dir / "none").string()},
       1,
       "corvane-gateway: llegint les claus " + (dir / "none").string()},
      {{bin, "dump", "--db", (dir / "missing.db").string()},
       1,
       "corvane-gateway: obrint la base de dades " + (dir / "missing.db").string()},
      {{bin, "fault", "--target", running.Address()}, 2, "corvane-gateway: cal una fallada"},
      {{bin,
        "fault",
        "--target",
        running.Address(),
        "--clear",
        "--key-file",
        (dir / "none").string()},
       1,
       "corvane-gateway: --key-file: "},
  };
  // As a user runs it: gRPC's own diagnostics stay quiet unless asked for.
  testing::ScopedEnv default_verbosity("GRPC_VERBOSITY", std::nullopt);
  for (const auto& c : cases) {
    // args[0] is the program, so the case with no command has no args[1] to name it by.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no command");
    auto r = RunToCompletion(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // Searching backwards from position 0 can match only at the very start, so the error must be
    // the first thing printed. A gRPC diagnostic ahead of it would fail the case.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace corvane
