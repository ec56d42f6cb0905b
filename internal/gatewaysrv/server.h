// A real gRPC gateway for tests, demos and operators trying the agent: serves LogIngestion and
// YaraScanning in plaintext or TLS, checks API keys on every call, stores received entries in
// SQLite, and answers with injected faults when told to.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/gatewaysrv/store.h"

namespace corvane::gatewaysrv {

inline constexpr int kMaxMessageBytes = 32 * 1024 * 1024;

inline constexpr std::string_view kSendLogs = "SendLogs";
inline constexpr std::string_view kHealthCheck = "HealthCheck";
inline constexpr std::string_view kScanFile = "ScanFile";

// One fault rule; the first rule that matches a call and has calls left decides its answer.
struct Fault {
  std::string Method;  // kSendLogs, kHealthCheck or kScanFile; empty: every method
  grpc::StatusCode Code = grpc::StatusCode::OK;  // not OK: answer with this status
  bool Reject = false;     // accepted=false (SendLogs, ScanFile), ok=false (HealthCheck)
  base::Duration Delay{};  // wait before answering (then Code or Reject, if set, apply)
  int64_t Count = 0;       // calls the rule applies to; 0 or negative: every call
  std::string Message;     // status message or rejection reason
  // SendLogs: store the batch, then wait this long before answering, as a gateway whose answer
  // arrives after the client's time-out.
  base::Duration LateAnswer{};
};

struct Options {
  // "host:port" or "[v6]:port"; port 0 picks a free one (see Server::Address).
  std::string Listen = "127.0.0.1:0";
  // SQLite database; ignored when Store is false.
  std::filesystem::path DB = "gateway.db";
  // False: acknowledge batches without storing them (benchmarks of the sending side).
  bool Store = true;
  // Accepted API keys; empty accepts every key.
  std::vector<std::string> Keys;
  // PEM files; both empty for plaintext.
  std::filesystem::path TLSCert;
  std::filesystem::path TLSKey;
  // YARA rules ("*.yar", and "external/*.yar") that ScanFile scans uploads with; empty: the
  // gateway offers no scanning and ScanFile answers UNIMPLEMENTED. Rules that do not load make
  // Start fail.
  std::filesystem::path RulesDir;
  // Serve the admin service (fault switches, counters) to loopback peers.
  bool Admin = false;
  base::Logger Logger;
};

class Server {
 public:
  // Binds, opens the store and starts serving on gRPC's own threads.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  // Stops and waits for every call to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address it listens on, with the chosen port: "127.0.0.1:40123".
  const std::string& Address() const;
  int Port() const;

  // Replaces every fault rule (an empty list clears them).
  void SetFaults(std::vector<Fault> faults);
  // Calls received for `method` (before the key check and any fault).
  int64_t Calls(std::string_view method) const;
  std::map<std::string, int64_t> AllCalls() const;
  // The store, or null when not storing.
  gatewaysrv::Store* store() const;

  // Ends calls waiting on a delay fault, stops accepting calls and waits for running ones.
  void Stop();
  // Blocks until Stop has been called and the server has ended.
  void Wait();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads an API-key file: one key per line; blank lines and lines starting with # are skipped,
// surrounding white space is removed.
base::Result<std::vector<std::string>> ReadKeysFile(const std::filesystem::path& path);

// Sets the fault rules of a gateway running as another process (served with Admin).
// `ca_cert` is the PEM file to trust for TLS, empty for plaintext.
base::Error SetRemoteFaults(const std::string& target,
                            const std::string& api_key,
                            const std::filesystem::path& ca_cert,
                            const std::vector<Fault>& faults);
// Calls per method and stored entries of such a gateway.
struct RemoteStats {
  std::map<std::string, int64_t> Calls;
  int64_t Entries = 0;
};
base::Result<RemoteStats> GetRemoteStats(const std::string& target,
                                         const std::string& api_key,
                                         const std::filesystem::path& ca_cert);

}  // namespace corvane::gatewaysrv
