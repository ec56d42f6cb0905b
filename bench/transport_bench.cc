// Delivery through the sender against the floor it cannot beat: records per second that
// SendBatch delivers to the local gateway in batches of 500 typical records, next to a raw unary
// SendLogs call carrying the same serialized batch on an identical channel. The gateway only
// acknowledges here, so it is not the bottleneck. BM_SenderVsRaw alternates both in one loop and
// reports the sender's overhead over the raw call; BM_EncodeBatch is the part of that overhead
// spent mapping records to entries. BM_GatewayIngestSQLite measures how fast the gateway stores
// batches in SQLite.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/gatewaysrv/server.h"
#include "internal/sender/sender.h"

namespace {

using namespace corvane;
namespace pb = zoze::logs::v1;

// The records' own time: nothing here depends on it.
constexpr base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

constexpr size_t kBatchSize = 500;

std::vector<model::Log> typicalRecords() {
  std::vector<model::Log> out;
  for (size_t i = 0; i < kBatchSize; i++) {
    model::Log l = model::New(kRecordTime,
                              "sysmon",
                              "process_create",
                              "process",
                              i % 10 == 0 ? "high" : "info",
                              "Procés creat: C:\\Windows\\System32\\cmd.exe /c whoami /all "
                              "(pare C:\\Program Files\\App\\app.exe, usuari CORP\\anna)");
    l.AgentID = "0f8e2c4a-agent";
    l.HostName = "PC-COMPTABILITAT-07";
    l.OS = "windows";
    l.ProcessName = "cmd.exe";
    l.ProcessPID = std::to_string(4000 + i);
    l.UserName = "CORP\\anna";
    auto& raw = model::EnsureRawData(l);
    raw = {{"EventID", 1},
           {"Image", "C:\\Windows\\System32\\cmd.exe"},
           {"CommandLine", "cmd.exe /c whoami /all"},
           {"ParentImage", "C:\\Program Files\\App\\app.exe"},
           {"ParentCommandLine", "\"C:\\Program Files\\App\\app.exe\" --background"},
           {"ProcessGuid", "{5770385f-c22a-43e0-bf4c-06f5698ffbd9}"},
           {"ParentProcessGuid", "{5770385f-0000-43e0-bf4c-06f5698ffbd9}"},
           {"User", "CORP\\anna"},
           {"IntegrityLevel", "Medium"},
           {"Hashes", "SHA256=3B2C1D9A5E8F7A6B4C3D2E1F0A9B8C7D6E5F4A3B2C1D0E9F8A7B6C5D4E3F2A1B"},
           {"CurrentDirectory", "C:\\Users\\anna\\"},
           {"LogonId", "0x3e7"}};
    if (i % 10 == 0) {
      l.IOA = "recon_whoami";
      l.IOASeverity = "medium";
      l.IOAs = {
          {.Type = "recon_whoami", .Severity = "medium", .Mitre = "T1033", .Pattern = "whoami"}};
    }
    out.push_back(std::move(l));
  }
  return out;
}

// One acknowledging gateway for the whole program.
gatewaysrv::Server& ackGateway() {
  static std::unique_ptr<gatewaysrv::Server> server = [] {
    auto s = gatewaysrv::Server::Start(gatewaysrv::Options{
        .Listen = "127.0.0.1:0", .Store = false, .Logger = base::Logger::Discard()});
    if (!s.ok()) {
      std::fprintf(stderr, "gateway: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

std::unique_ptr<sender::Sender> newSender(int port) {
  config::Config cfg;
  cfg.TLSCACert = "insecure";
  cfg.APIKey = "bench-key";
  auto selector = gateway::NewSelector(
      {.Fallback = {{"127.0.0.1", port, 10, 100}}, .Logger = base::Logger::Discard()},
      base::SystemClock());
  return std::make_unique<sender::Sender>(
      cfg, "bench-agent", selector, base::Logger::Discard(), base::SystemClock());
}

// A channel made like the sender's.
std::unique_ptr<pb::LogIngestion::Stub> rawStub(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(sender::kMaxCallBytes);
  args.SetMaxReceiveMessageSize(sender::kMaxCallBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return pb::LogIngestion::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

bool rawSend(pb::LogIngestion::Stub& stub, const pb::LogBatch& batch) {
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  call.AddMetadata("x-api-key", "bench-key");
  pb::BatchAck ack;
  return stub.SendLogs(&call, batch, &ack).ok() && ack.accepted();
}

pb::LogBatch builtBatch(const std::vector<model::Log>& logs) {
  google::protobuf::Arena arena;
  auto batch = sender::BuildBatch(arena, logs, {"bench-agent", {}, {}}, base::SystemClock());
  if (!batch.ok()) {
    std::abort();
  }
  return **batch;
}

void BM_SendBatch(benchmark::State& state) {
  auto logs = typicalRecords();
  auto s = newSender(ackGateway().Port());
  base::Context ctx;
  for (auto _ : state) {
    if (!s->SendBatch(ctx, logs)) {
      state.SkipWithError("SendBatch failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchSize));
}
BENCHMARK(BM_SendBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same serialized batch on a raw unary call.
void BM_RawSendLogs(benchmark::State& state) {
  pb::LogBatch batch = builtBatch(typicalRecords());
  auto stub = rawStub(ackGateway().Address());
  for (auto _ : state) {
    if (!rawSend(*stub, batch)) {
      state.SkipWithError("raw call failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchSize));
  state.counters["batch_bytes"] = static_cast<double>(batch.ByteSizeLong());
}
BENCHMARK(BM_RawSendLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one loop, so machine noise hits them alike; overhead_pct is the sender's cost over
// the raw call.
void BM_SenderVsRaw(benchmark::State& state) {
  auto logs = typicalRecords();
  pb::LogBatch batch = builtBatch(logs);
  auto s = newSender(ackGateway().Port());
  auto stub = rawStub(ackGateway().Address());
  base::Context ctx;
  using clock = std::chrono::steady_clock;
  clock::duration raw{};
  clock::duration sent{};
  for (auto _ : state) {
    auto t0 = clock::now();
    bool ok = rawSend(*stub, batch);
    auto t1 = clock::now();
    ok = ok && s->SendBatch(ctx, logs);
    auto t2 = clock::now();
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
    raw += t1 - t0;
    sent += t2 - t1;
  }
  double raw_s = std::chrono::duration<double>(raw).count();
  double sent_s = std::chrono::duration<double>(sent).count();
  double n = static_cast<double>(state.iterations() * kBatchSize);
  state.counters["raw_records_per_s"] = n / raw_s;
  state.counters["sender_records_per_s"] = n / sent_s;
  state.counters["overhead_pct"] = 100.0 * (sent_s - raw_s) / raw_s;
}
BENCHMARK(BM_SenderVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gateway storing every entry in SQLite, fed by raw calls.
void BM_GatewayIngestSQLite(benchmark::State& state) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto server = gatewaysrv::Server::Start(
        gatewaysrv::Options{.DB = dir / "gateway.db", .Logger = base::Logger::Discard()});
    if (!server.ok()) {
      state.SkipWithError(server.error().Message().c_str());
      return;
    }
    pb::LogBatch batch = builtBatch(typicalRecords());
    auto stub = rawStub((*server)->Address());
    int64_t n = 0;
    for (auto _ : state) {
      batch.set_batch_id("bench-" + std::to_string(n++));  // a new batch each time
      if (!rawSend(*stub, batch)) {
        state.SkipWithError("ingestion failed");
        break;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchSize));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GatewayIngestSQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
// What SendBatch pays before its call: the records written as the batch's wire bytes.
void BM_EncodeBatch(benchmark::State& state) {
  auto logs = typicalRecords();
  for (auto _ : state) {
    auto batch = sender::EncodeBatch(logs, {"bench-agent", {}, {}}, base::SystemClock());
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchSize));
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMillisecond);
}  // namespace
