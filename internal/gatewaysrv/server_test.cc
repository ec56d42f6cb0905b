/*
 * Starts gateways in the test process, calls them over gRPC and checks what the client is told,
 * what the store keeps and what is logged. entry() and batch() build predictable input, Client
 * sends it, and the tests read it back through the harness or by opening the database. A refusal
 * is usually checked from both ends: by the status or ack, and by the store holding nothing of it.
 * Tests that need their own options, log or database file call Server::Start themselves, while
 * each TestGateway begins with no entries, counted calls or faults from another test.
 */
#include "internal/gatewaysrv/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/log_fields.h"
#include "internal/testing/testing.h"
#include "proto/logs.grpc.pb.h"

namespace corvane::gatewaysrv {
namespace {

using namespace std::chrono_literals;
namespace pb = zoze::logs::v1;
using testing::GatewayOptions;
using testing::TestGateway;

// The number marks the entry in three fields: i = 2 gives message "m2", port 2 and event id "b-2",
// so a test can check order after a round trip. Event ids repeat from batch to batch, because they
// depend on i alone. The gateway accepts the entry only if raw is JSON text.
pb::LogEntry entry(int i, std::string raw = R"({"k":"v"})") {
  pb::LogEntry e;
  e.set_timestamp("2026-03-01T09:15:30Z");
  e.set_agent_id("agent-1");
  e.set_message("m" + std::to_string(i));
  e.set_network_port(i);
  e.set_raw_data_json(std::move(raw));
  e.add_ioas_json(R"({"type":"t","severity":"low"})");
  e.set_event_id("b-" + std::to_string(i));
  return e;
}

// Entries are numbered from 1 while logs() counts from 0, so logs(0) holds "m1". An empty id is
// allowed and turns off the duplicate check in Store::Insert.
pb::LogBatch batch(std::string id, int n) {
  pb::LogBatch b;
  b.set_batch_id(std::move(id));
  b.set_agent_id("agent-1");
  b.set_sent_at(1772356530000);
  for (int i = 1; i <= n; i++) {
    *b.add_logs() = entry(i);
  }
  return b;
}

// A plain client of the gateway, as any agent would be.
class Client {
 public:
  // A max_send of -1 lifts the client's own limit on message size, so an oversized batch travels
  // to the gateway and the refusal comes from there.
  explicit Client(const std::string& address, int max_send = -1) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(max_send);
    // Channels to one address with equal arguments may otherwise share a connection from gRPC's
    // global pool. A local pool gives each Client a connection of its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    logs_ = pb::LogIngestion::NewStub(channel_);
    scan_ = pb::YaraScanning::NewStub(channel_);
  }

  // A ClientContext serves one call only, so every method here makes a new one.
  grpc::Status Send(const pb::LogBatch& b, pb::BatchAck* ack, std::string key = "k") {
    grpc::ClientContext call;
    prepare(call, key);
    return logs_->SendLogs(&call, b, ack);
  }
  grpc::Status Health(pb::HealthResponse* resp, std::string key = "k") {
    grpc::ClientContext call;
    prepare(call, key);
    return logs_->HealthCheck(&call, pb::HealthRequest(), resp);
  }
  // Sends an empty request and drops the result, for tests that look only at the status.
  grpc::Status Scan(std::string key = "k") {
    grpc::ClientContext call;
    prepare(call, key);
    pb::FileScanResult resp;
    return scan_->ScanFile(&call, pb::FileScanRequest(), &resp);
  }
  grpc::Status ScanFile(const pb::FileScanRequest& req,
                        pb::FileScanResult* resp,
                        std::string key = "k") {
    grpc::ClientContext call;
    prepare(call, key);
    return scan_->ScanFile(&call, req, resp);
  }
  // Lets a test build its own stub, with another deadline or raw bytes, over the connection this
  // client already has.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  // The deadline turns a gateway that never answers into a failed call after ten seconds instead
  // of a hung test.
  static void prepare(grpc::ClientContext& call, const std::string& key) {
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    // An empty key sends no header at all, which the gateway reports differently from a wrong key.
    if (!key.empty()) {
      call.AddMetadata("x-api-key", key);
    }
  }
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::LogIngestion::Stub> logs_;
  std::unique_ptr<pb::YaraScanning::Stub> scan_;
};

TEST(GatewayServerTest, StoresEveryEntryAndDumpsItAsJSON) {
  TestGateway gw;
  Client c(gw.Address());
  pb::LogBatch b = batch("batch-1", 2);
  // The second entry covers the other branch of each JSON field: raw data that is valid JSON but
  // null, and no indicators.
  b.mutable_logs(1)->set_raw_data_json("null");
  b.mutable_logs(1)->clear_ioas_json();
  pb::BatchAck ack;
  ASSERT_TRUE(c.Send(b, &ack).ok());
  EXPECT_TRUE(ack.accepted());
  EXPECT_EQ(ack.batch_id(), "batch-1");
  EXPECT_EQ(ack.logs_received(), 2);

  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].BatchID, "batch-1");
  EXPECT_EQ(entries[0].BatchAgentID, "agent-1");
  EXPECT_EQ(entries[0].SentAt, 1772356530000);
  // Comparing the encoded messages covers all fields at once, so a field lost on its way through
  // the database columns shows up here without being named.
  EXPECT_EQ(entries[0].Entry.SerializeAsString(), b.logs(0).SerializeAsString());
  EXPECT_EQ(entries[1].Entry.SerializeAsString(), b.logs(1).SerializeAsString());

  // Pins the whole line: fields in message order with batch_id last, unset ones written as "" or
  // 0. Raw data is embedded as JSON, but each indicator stays a string with its quotes escaped.
  EXPECT_EQ(EntryJSONLine(entries[0]),
            R"({"timestamp":"2026-03-01T09:15:30Z","agent_id":"agent-1","host_name":"","os":"",)"
            R"("source":"","event_type":"","event_category":"","severity":"","message":"m1",)"
            R"("ioa":"","ioa_severity":"","process_name":"","process_pid":"","user_name":"",)"
            R"("network_src_ip":"","network_dst_ip":"","network_port":1,"raw_data_json":{"k":"v"},)"
            R"("ioas_json":["{\"type\":\"t\",\"severity\":\"low\"}"],"host_private_ip":"",)"
            R"("host_public_ip":"","host_mac":"","agent_version":"","rules_repo":"",)"
            R"("rules_version":"","event_id":"b-1","event_total":0,"batch_id":"batch-1"})");
  // The text "null" must come out as a JSON null, not as a string of four letters.
  auto second = nlohmann::json::parse(EntryJSONLine(entries[1]));
  EXPECT_TRUE(second["raw_data_json"].is_null());
  EXPECT_TRUE(second["ioas_json"].empty());
}

TEST(GatewayServerTest, MalformedEntriesRejectTheWholeBatch) {
  TestGateway gw;
  Client c(gw.Address());
  struct Case {
    std::string name;
    // Breaks one entry in place and leaves the rest of the batch valid.
    std::function<void(pb::LogEntry&)> spoil;
  } cases[] = {
      {"raw data not JSON", [](pb::LogEntry& e) { e.set_raw_data_json("{\"k\":"); }},
      {"IOA not JSON", [](pb::LogEntry& e) { e.add_ioas_json("nope"); }},
      {"IOA not an object", [](pb::LogEntry& e) { e.add_ioas_json("[1]"); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    pb::LogBatch b = batch("bad-" + cs.name, 3);
    // Index 2 is the third entry, and the error counts from 1, hence "entrada 3" below. The two
    // entries before it are valid, so storing entries one by one without undoing them would leave
    // something behind.
    cs.spoil(*b.mutable_logs(2));
    pb::BatchAck ack;
    grpc::Status st = c.Send(b, &ack);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "entrada 3: raw_data_json o ioas_json no és JSON vàlid");
  }
  EXPECT_TRUE(gw.Entries().empty());
}

// Raw data or an indicator nested deeper than any decoder walks is refused whole, with the reason;
// nothing of its batch is stored, and the gateway keeps serving.
TEST(GatewayServerTest, DeeplyNestedEntriesRejectTheWholeBatch) {
  TestGateway gw;
  Client c(gw.Address());
  // At 100000 levels, far beyond the 64 named in the error, a decoder that calls itself for each
  // level could run out of stack.
  const std::string deep(100000, '[');
  // The first case is well-formed JSON whose only trouble is its depth. The others are also broken
  // at the end, yet must give the same message, so the depth has to be noticed before the end is
  // reached.
  struct Case {
    std::string name;
    std::function<void(pb::LogEntry&)> spoil;
  } cases[] = {
      {"raw data", [&](pb::LogEntry& e) { e.set_raw_data_json(deep + std::string(100000, ']')); }},
      {"raw data unclosed", [&](pb::LogEntry& e) { e.set_raw_data_json("{\"a\":" + deep); }},
      {"IOA", [&](pb::LogEntry& e) { e.add_ioas_json("{\"a\":" + deep + "}"); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    pb::LogBatch b = batch("deep-" + cs.name, 3);
    cs.spoil(*b.mutable_logs(1));
    pb::BatchAck ack;
    grpc::Status st = c.Send(b, &ack);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(),
              "entrada 2: raw_data_json o ioas_json no és JSON vàlid: JSON massa niat: més de 64 "
              "nivells");
  }
  EXPECT_TRUE(gw.Entries().empty());
  // The refusals must leave the gateway able to take a good batch over the same connection.
  pb::BatchAck ack;
  ASSERT_TRUE(c.Send(batch("fine", 2), &ack).ok());
  EXPECT_EQ(gw.Entries().size(), 2U);
}

// A database written before raw data was checked may hold raw data too deep to walk: dump shows it
// as its text instead of crashing.
TEST(GatewayServerTest, DumpShowsRawDataTooDeepToWalkAsText) {
  // Filled in by hand, because the gateway refuses such an entry on arrival. No server is needed:
  // EntryJSONLine works on the struct alone.
  StoredEntry stored;
  stored.BatchID = "b";
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  stored.Entry.set_raw_data_json(deep);
  auto line = nlohmann::json::parse(EntryJSONLine(stored));
  // The raw data becomes a JSON string inside the line, so the line itself stays shallow and still
  // parses.
  EXPECT_EQ(line["raw_data_json"], deep);
}

TEST(GatewayServerTest, UndecodableAndOversizedMessagesStoreNothing) {
  TestGateway gw;
  Client c(gw.Address());

  // A LogIngestion stub can only send a properly encoded batch. The generic stub passes the bytes
  // through untouched.
  grpc::GenericStub generic(c.channel());
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Slice garbage(std::string("\x1a\xff\xff\xff\x0f garbage"));
  grpc::ByteBuffer request(&garbage, 1);
  grpc::ByteBuffer response;
  // The callback runs on a gRPC thread, so st and done change under this mutex and st is read only
  // once done has been seen.
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;
  grpc::Status st;
  generic.UnaryCall(&call,
                    "/zoze.logs.v1.LogIngestion/SendLogs",
                    grpc::StubOptions(),
                    &request,
                    &response,
                    [&](grpc::Status s) {
                      base::MutexLock lock(mu);
                      st = std::move(s);
                      done = true;
                      cv.SignalAll();
                    });
  {
    base::MutexLock lock(mu);
    ASSERT_TRUE(cv.WaitFor(mu, 10s, [&] { return done; }));
  }
  // Any failure will do here; the code belongs to gRPC's handling of undecodable bytes.
  EXPECT_FALSE(st.ok());

  // The message text alone is kMaxMessageBytes long, so with its tags and the other fields the
  // encoded batch is over the limit.
  pb::LogBatch big = batch("big", 1);
  big.mutable_logs(0)->set_message(std::string(kMaxMessageBytes, 'x'));
  pb::BatchAck ack;
  EXPECT_EQ(c.Send(big, &ack).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // Covers both refusals above, before the next batch adds its one entry.
  EXPECT_TRUE(gw.Entries().empty());
  EXPECT_TRUE(c.Send(batch("after", 1), &ack).ok());  // still serving
  EXPECT_EQ(gw.Entries().size(), 1u);
}

// A client that lost an ack sends the batch again. The retry must look like a success and report
// the 4 entries already stored, while the store still holds 4 and not 8.
TEST(GatewayServerTest, RetriedBatchIsStoredOnce) {
  TestGateway gw;
  Client c(gw.Address());
  pb::BatchAck ack;
  ASSERT_TRUE(c.Send(batch("same", 4), &ack).ok());
  ASSERT_TRUE(c.Send(batch("same", 4), &ack).ok());
  EXPECT_TRUE(ack.accepted());
  EXPECT_EQ(ack.logs_received(), 4);
  EXPECT_EQ(gw.Entries().size(), 4u);
}

// Six clients each send 20 batches of 25 entries, which makes 120 batches and 3000 entries.
TEST(GatewayServerTest, ConcurrentBatchesLoseNothing) {
  TestGateway gw;
  constexpr int kClients = 6;
  constexpr int kBatches = 20;
  constexpr int kEntries = 25;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all clients and
    // Entries() below sees the finished store.
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClients; t++) {
      // t is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, t] {
        Client c(gw.Address());
        for (int i = 0; i < kBatches; i++) {
          pb::BatchAck ack;
          // Ids such as "3/7" differ between threads and rounds. Equal ids would be taken for
          // retries and their entries would not be stored.
          grpc::Status st =
              c.Send(batch(std::to_string(t) + "/" + std::to_string(i), kEntries), &ack);
          EXPECT_TRUE(st.ok() && ack.accepted()) << st.error_message();
        }
      });
    }
  }
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), size_t{kClients * kBatches * kEntries});
  // Each batch's entries are stored together and in their order.
  std::set<std::string> batches;
  // Steps from the start of one batch to the next: 0, 25, 50 and so on. The size check above keeps
  // i + j within the list.
  for (size_t i = 0; i < entries.size(); i += kEntries) {
    batches.insert(entries[i].BatchID);
    for (int j = 0; j < kEntries; j++) {
      EXPECT_EQ(entries[i + j].BatchID, entries[i].BatchID);
      EXPECT_EQ(entries[i + j].Entry.message(), "m" + std::to_string(j + 1));
    }
  }
  // With 120 different ids at the batch starts, no batch was stored twice in place of another.
  EXPECT_EQ(batches.size(), size_t{kClients * kBatches});
}

TEST(GatewayServerTest, EveryCallNeedsAValidKey) {
  TestGateway gw(GatewayOptions{.Keys = {"k", "second"}});
  Client c(gw.Address());
  pb::BatchAck ack;
  pb::HealthResponse health;
  // Keys must match exactly: another letter case or a trailing space is refused, and a missing key
  // has its own message.
  struct Case {
    std::string key;
    grpc::StatusCode want;
    std::string message;
  } cases[] = {
      {"k", grpc::StatusCode::OK, ""},
      {"second", grpc::StatusCode::OK, ""},
      {"", grpc::StatusCode::UNAUTHENTICATED, "falta la clau d'API (x-api-key)"},
      {"K", grpc::StatusCode::UNAUTHENTICATED, "clau d'API no vàlida"},
      {"k ", grpc::StatusCode::UNAUTHENTICATED, "clau d'API no vàlida"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE("key '" + cs.key + "'");
    // The empty batch id keeps the second accepted send from being taken for a retry of the first.
    grpc::Status st = c.Send(batch("", 1), &ack, cs.key);
    EXPECT_EQ(st.error_code(), cs.want);
    EXPECT_EQ(st.error_message(), cs.message);
    EXPECT_EQ(c.Health(&health, cs.key).error_code(), cs.want);
    // This gateway is given no rules directory, so a valid key gets as far as UNIMPLEMENTED. A bad
    // key must fail before that, with the same code as the other calls.
    EXPECT_EQ(c.Scan(cs.key).error_code(),
              cs.want == grpc::StatusCode::OK ? grpc::StatusCode::UNIMPLEMENTED : cs.want);
  }
  // Two of the five keys are valid and each stored one entry. The call count below includes the
  // refused calls.
  EXPECT_EQ(gw.Entries().size(), 2u);
  EXPECT_EQ(gw.Calls(kSendLogs), 5);
}

// A gateway that scans uploads with rules of its own.
class GatewayScanningTest : public ::testing::Test {
 protected:
  // Must run before a gateway starts, which holds because each test creates its own in its body.
  // One rule looks at the content, the other only at the file's extension, so each can be made to
  // match alone.
  void SetUp() override {
    testing::WriteFile(rules_ / "tools.yar",
                       "rule mimikatz_marker : credential_theft {\n"
                       "  meta:\n    severity = \"critical\"\n    family = \"kiwi\"\n"
                       "  strings:\n    $m = \"sekurlsa::logonpasswords\"\n"
                       "  condition:\n    $m\n}\n"
                       "rule script_named {\n  condition:\n    extension == \".ps1\"\n}\n");
  }

  static pb::FileScanRequest request(std::string path, std::string content) {
    pb::FileScanRequest req;
    req.set_agent_id("agent-1");
    req.set_path(std::move(path));
    req.set_trigger("manual");
    // The size has to be read before the next statement moves the content away.
    req.set_size_bytes(static_cast<int64_t>(content.size()));
    req.set_content(std::move(content));
    return req;
  }

  // Must stay above rules_: members are initialized in the order they are declared, and rules_ is
  // computed from dir_.
  testing::TempDir dir_;
  std::filesystem::path rules_ = dir_ / "rules";
};

TEST_F(GatewayScanningTest, UploadsAreScannedWithTheGatewaysRules) {
  TestGateway gw(GatewayOptions{.Keys = {"k"}, .RulesDir = rules_});
  Client c(gw.Address());

  pb::FileScanResult res;
  ASSERT_TRUE(
      c.ScanFile(request("C:\\Users\\u\\tool.exe", "xx sekurlsa::logonpasswords xx"), &res).ok());
  EXPECT_TRUE(res.accepted());
  ASSERT_EQ(res.matches_size(), 1);
  EXPECT_EQ(res.matches(0).rule(), "mimikatz_marker");
  // The namespace comes from the rules file's name, tools.yar without its extension.
  EXPECT_EQ(res.matches(0).namespace_(), "tools");
  ASSERT_EQ(res.matches(0).tags_size(), 1);
  EXPECT_EQ(res.matches(0).tags(0), "credential_theft");
  EXPECT_EQ(res.matches(0).meta().at("severity"), "critical");
  EXPECT_EQ(res.matches(0).meta().at("family"), "kiwi");

  // The rules see the uploaded file under its own name.
  res.Clear();
  // The content holds nothing the first rule looks for, so a match can come only from the ".ps1"
  // in the path.
  ASSERT_TRUE(c.ScanFile(request("/home/u/Downloads/run.ps1", "Write-Host hola"), &res).ok());
  EXPECT_TRUE(res.accepted());
  ASSERT_EQ(res.matches_size(), 1);
  EXPECT_EQ(res.matches(0).rule(), "script_named");

  res.Clear();
  // A file that matches no rule is still accepted: accepted tells that the upload was taken and
  // scanned, and the matches carry the outcome.
  ASSERT_TRUE(c.ScanFile(request("clean.exe", "nothing to see"), &res).ok());
  EXPECT_TRUE(res.accepted());
  EXPECT_EQ(res.matches_size(), 0);

  // The key is checked as for every call.
  EXPECT_EQ(c.ScanFile(request("clean.exe", "x"), &res, "wrong").error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(GatewayScanningTest, UploadsThatDoNotHoldTogetherAreRefused) {
  TestGateway gw(GatewayOptions{.RulesDir = rules_});
  Client c(gw.Address());
  // Has the length of a sha256 but is not the hash of "content".
  pb::FileScanRequest wrong_hash = request("a.exe", "content");
  wrong_hash.set_sha256(std::string(64, '0'));
  pb::FileScanRequest wrong_size = request("a.exe", "content");
  // Declares 3 bytes for a content of 7.
  wrong_size.set_size_bytes(3);
  struct Case {
    pb::FileScanRequest req;
    std::string message;
  } cases[] = {
      {request("a.exe", ""), "fitxer buit: no hi ha res a escanejar"},
      {wrong_hash, "el sha256 declarat no coincideix amb el contingut rebut"},
      {wrong_size, "la mida declarada no coincideix amb el contingut rebut"},
  };
  for (const Case& cs : cases) {
    pb::FileScanResult res;
    // Unlike a malformed batch, which fails with INVALID_ARGUMENT, a refused upload is an OK call
    // whose result says accepted = false and gives the reason.
    ASSERT_TRUE(c.ScanFile(cs.req, &res).ok());
    EXPECT_FALSE(res.accepted());
    EXPECT_EQ(res.message(), cs.message);
  }
}

TEST_F(GatewayScanningTest, RulesThatDoNotLoadStopTheStart) {
  // Nothing here creates the "empty" directory, so there are no rules to load. Port 0 lets the
  // system pick a free port, and Store = false leaves the database out of it.
  auto server = Server::Start(Options{.Listen = "127.0.0.1:0",
                                      .Store = false,
                                      .RulesDir = dir_ / "empty",
                                      .Logger = base::Logger::Discard()});
  ASSERT_FALSE(server.ok());
  // Looks only for the gateway's own part of the message, so the loader's wording can change.
  EXPECT_NE(server.error().Message().find("regles YARA del gateway"), std::string::npos);
}

TEST(GatewayServerTest, HealthCheckAnswersOperational) {
  TestGateway gw;
  Client c(gw.Address());
  pb::HealthResponse resp;
  ASSERT_TRUE(c.Health(&resp).ok());
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(resp.status(), "ok");
  // Compared whole, so this string has to change together with the gateway's version.
  EXPECT_EQ(resp.version(), "corvane-gateway 2.28.0");
}

TEST(GatewayServerTest, FaultsApplyToTheNextCallsOrAlways) {
  TestGateway gw;
  Client c(gw.Address());
  pb::BatchAck ack;
  pb::HealthResponse health;
  // Faults for one method are used up in list order. The first takes SendLogs calls 1 and 2, the
  // second takes call 3, and call 4 goes through. The health fault sets no Count, so it stays
  // until the list is replaced.
  gw.SetFaults({
      Fault{.Method = std::string(kSendLogs), .Code = grpc::StatusCode::UNAVAILABLE, .Count = 2},
      Fault{.Method = std::string(kSendLogs), .Reject = true, .Count = 1, .Message = "ple"},
      Fault{.Method = std::string(kHealthCheck), .Code = grpc::StatusCode::UNAUTHENTICATED},
  });
  EXPECT_EQ(c.Send(batch("1", 1), &ack).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Placed between two sends to show that a call to another method does not use up their count.
  EXPECT_EQ(c.Health(&health).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(c.Send(batch("2", 1), &ack).error_code(), grpc::StatusCode::UNAVAILABLE);
  // A Reject fault gives an OK status with accepted = false, so the ack has to be checked as well
  // as the status.
  ASSERT_TRUE(c.Send(batch("3", 1), &ack).ok());
  EXPECT_FALSE(ack.accepted());
  EXPECT_EQ(ack.message(), "ple");
  ASSERT_TRUE(c.Send(batch("4", 1), &ack).ok());
  EXPECT_TRUE(ack.accepted());
  EXPECT_EQ(c.Health(&health).error_code(), grpc::StatusCode::UNAUTHENTICATED);  // always
  ASSERT_EQ(gw.Entries().size(), 1u);
  EXPECT_EQ(gw.Entries()[0].BatchID, "4");
  // Calls that met a fault are counted too, so all four sends appear although one batch was
  // stored.
  EXPECT_EQ(gw.Calls(kSendLogs), 4);
  EXPECT_EQ(gw.Calls(kHealthCheck), 2);

  // Setting a list replaces the old one, so an empty list ends the lasting health fault.
  gw.SetFaults({});
  EXPECT_TRUE(c.Health(&health).ok());
}

TEST(GatewayServerTest, DelayedCallEndsWithTheClientsDeadlineAndAtStop) {
  TestGateway gw;
  Client c(gw.Address());
  // Connected before the delays start, so the short deadline below is spent on the call alone.
  pb::HealthResponse health;
  ASSERT_TRUE(c.Health(&health).ok());
  // Without a Method the delay applies to whichever call comes, and 60 s is far beyond the
  // deadlines used below.
  gw.SetFaults({Fault{.Delay = 60s}});
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 200ms);
  // Client would set its own ten-second deadline, so this call goes through a separate stub on the
  // same channel.
  auto stub = pb::LogIngestion::NewStub(c.channel());
  pb::BatchAck ack;
  EXPECT_EQ(stub->SendLogs(&call, batch("slow", 1), &ack).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  // A call still waiting when the gateway stops ends at once. Whether the gateway ever saw the
  // call that timed out depends on how far it got in 200 ms (not far, in a loaded sanitizer run):
  // the count to wait for starts from what it is now.
  const int64_t seen = gw.Calls(kSendLogs);
  grpc::Status st;
  // The thread writes st, and the test reads it only after the join.
  std::jthread waiting([&] { st = c.Send(batch("slow2", 1), &ack); });
  // Stop() must find the call already waiting in the gateway; stopping earlier would only test a
  // refused connection.
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Calls(kSendLogs) == seen + 1; }));
  gw.Stop();
  waiting.join();
  EXPECT_FALSE(st.ok());
  // Neither delayed batch may be stored, whether its wait was ended by the deadline or by the
  // stop.
  EXPECT_TRUE(gw.Entries().empty());
}

TEST(GatewayServerTest, LogsOneLinePerBatch) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto server = Server::Start(Options{.DB = dir / "g.db", .Logger = log.logger()});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Client c((*server)->Address());
  pb::BatchAck ack;
  ASSERT_TRUE(c.Send(batch("a", 3), &ack).ok());
  (*server)->SetFaults({Fault{.Code = grpc::StatusCode::UNAVAILABLE, .Count = 1}});
  EXPECT_FALSE(c.Send(batch("b", 2), &ack).ok());
  // Two lines in all, so starting the server and setting faults must log nothing at this logger's
  // level.
  ASSERT_EQ(log.Lines().size(), 2u);
  auto received = testing::WithMessage(log, "batch rebut");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(testing::LogField(received[0], "batch_id"), "a");
  EXPECT_EQ(testing::LogField(received[0], "logs"), "3");
  auto refused = testing::WithMessage(log, "batch no acceptat");
  ASSERT_EQ(refused.size(), 1u);
  // 14 is the number of UNAVAILABLE among the gRPC status codes; the log holds the number, not the
  // name.
  EXPECT_EQ(testing::LogField(refused[0], "code"), "14");
}

TEST(GatewayServerTest, StoreKeepsEntriesAcrossRestarts) {
  testing::TempDir dir;
  // The server lives inside the loop body, so the first one is destroyed before the second opens
  // the same file and finds the tables already there.
  for (int run = 0; run < 2; run++) {
    auto server = Server::Start(Options{.DB = dir / "g.db", .Logger = base::Logger::Discard()});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    Client c((*server)->Address());
    pb::BatchAck ack;
    ASSERT_TRUE(c.Send(batch("run" + std::to_string(run), 2), &ack).ok());
  }
  auto store = Store::Open(dir / "g.db", /*read_only=*/true);
  ASSERT_TRUE(store.ok());
  auto entries = (*store)->Entries();
  ASSERT_TRUE(entries.ok());
  // Two runs of two entries. Entries come back in the order they were inserted, so the first
  // belongs to run0 and the last to run1.
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].BatchID, "run0");
  EXPECT_EQ((*entries)[3].BatchID, "run1");
}

TEST(GatewayServerTest, StartErrors) {
  testing::TempDir dir;
  // Keeps its port occupied for the whole test, which the "port taken" case depends on.
  TestGateway taken;
  struct Case {
    std::string name;
    Options opts;
    std::string want;
  } cases[] = {
      {"no port",
       Options{.Listen = "127.0.0.1"},
       "adreça d'escolta invàlida \"127.0.0.1\": s'esperava HOST:PORT"},
      {"unbracketed IPv6",
       Options{.Listen = "::1:0"},
       "adreça d'escolta invàlida \"::1:0\": s'esperava HOST:PORT"},
      {"port taken",
       Options{.Listen = taken.Address()},
       "no s'ha pogut escoltar a " + taken.Address()},
      {"key without certificate",
       Options{.TLSKey = dir / "k.pem"},
       "TLS necessita alhora el certificat i la clau"},
      {"missing certificate",
       Options{.TLSCert = dir / "c.pem", .TLSKey = dir / "k.pem"},
       "llegint el certificat " + (dir / "c.pem").string() + ": open " + (dir / "c.pem").string() +
           ": no such file or directory"},
      {"database in a missing directory",
       Options{.DB = dir / "no" / "g.db"},
       "obrint la base de dades " + (dir / "no" / "g.db").string() +
           ": unable to open database file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that don't choose a database get one in the temporary directory, so no run leaves a
    // file in the working directory.
    if (c.opts.DB == "gateway.db") {
      c.opts.DB = dir / "g.db";
    }
    c.opts.Logger = base::Logger::Discard();
    auto server = Server::Start(c.opts);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().Message(), c.want);
  }
}

TEST(GatewayServerTest, KeysFile) {
  testing::TempDir dir;
  // One line for each thing the reader has to handle: comments with and without a space after the
  // sign, blanks around a key, an empty line and a Windows line end.
  testing::WriteFile(dir / "keys", "# agents\n  alpha  \n\nbeta\r\n#gamma\n");
  auto keys = ReadKeysFile(dir / "keys");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(ReadKeysFile(dir / "missing").ok());
}

TEST(GatewayServerTest, AdminServiceNeedsTheKey) {
  TestGateway gw(GatewayOptions{.Keys = {"k"}});
  // Left pending on purpose: the send below must meet it. The refused call in between carries an
  // empty list, so if it took effect the fault would be gone and the batch accepted.
  EXPECT_TRUE(SetRemoteFaults(gw.Address(), "k", "", {Fault{.Reject = true, .Count = 1}}).ok());
  base::Error refused = SetRemoteFaults(gw.Address(), "wrong", "", {});
  EXPECT_TRUE(refused.Is(base::Code::kUnauthenticated)) << refused.Message();

  Client c(gw.Address());
  pb::BatchAck ack;
  ASSERT_TRUE(c.Send(batch("x", 1), &ack).ok());
  EXPECT_FALSE(ack.accepted());
  auto stats = GetRemoteStats(gw.Address(), "k", "");
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  // The rejected send counts as a call but adds no entry.
  EXPECT_EQ(stats->Calls[std::string(kSendLogs)], 1);
  EXPECT_EQ(stats->Entries, 0);
}

}  // namespace
}  // namespace corvane::gatewaysrv
