// The agent's single gRPC channel to the gateway. Delivers batches of records (retrying, backing
// off and failing over between the gateways the selector offers), probes the gateway's health,
// checks candidate API keys, and lends its channel to the remote YARA scanner. It never stores
// records: a batch it cannot deliver is reported as a failure and the caller keeps it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/cancellable_mutex.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/gateway/gateway.h"
#include "internal/model/model.h"
#include "internal/sender/batch.h"
#include "proto/logs.grpc.pb.h"

namespace corvane::sender {

// Send and receive limit of every call, in bytes.
inline constexpr int kMaxCallBytes = 32 * 1024 * 1024;
// Metadata key that carries the gateway API key.
inline constexpr std::string_view kAPIKeyHeader = "x-api-key";

using HostInfoFunc = std::function<HostInfo()>;
using RulesInfoFunc = std::function<RulesInfo()>;
using YaraScanningStub = zoze::logs::v1::YaraScanning::Stub;

// The name of a status code as the "error gRPC" warning writes it: "Unavailable",
// "DeadlineExceeded", "Unauthenticated".
std::string_view StatusCodeName(grpc::StatusCode code);
// A failed status as an error "rpc error: code = <name> desc = <message>" with the same code.
base::Error StatusError(const grpc::Status& status);

// A grpc::ClientContext tied to a base::Context: its deadline is the earlier of `timeout` from
// now and the context's deadline, and cancelling the context cancels the call.
class CallContext {
 public:
  CallContext(const base::Context& ctx, base::Duration timeout);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &call_; }

 private:
  grpc::ClientContext call_;
  base::CancelRegistration cancel_;  // after call_: unregistered before call_ goes away
};

// Thread-safe: one mutex serialises the operations on the channel; SendBatch holds it through its
// attempts and back-off waits. A caller waits for it only as long as its own context lets it.
// Current, SetHostInfo and SetRulesInfo never wait for an operation.
class Sender {
 public:
  // Reads api_key, tls_ca_cert, grpc_max_retries, grpc_retry_backoff_s and grpc_timeout_s from
  // `cfg`. `log` should carry component=sender. `clock` times the back-off waits and sent_at
  // (it must outlive the sender). No connection is made here.
  Sender(config::Config cfg,
         std::string agent_id,
         std::shared_ptr<gateway::Selector> selector,
         base::Logger log,
         const base::Clock& clock);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Delivers `logs` as one batch; true when the gateway accepted all of it. An empty list is
  // true at once. False means nothing is known to be delivered. The batch carries `batch_id`
  // when given (the same at every attempt of a spool file, so the gateway recognises a resend
  // of a batch it stored but answered too late), else a new random id.
  bool SendBatch(const base::Context& ctx,
                 std::span<const model::Log> logs,
                 std::string_view batch_id = {});
  // True when the primary gateway answers that it is operational.
  bool HealthCheck(const base::Context& ctx);
  // Checks `key` against the gateway; the error's text is meant for the user.
  base::Error VerifyAPIKey(const base::Context& ctx, std::string_view key);
  // A stub on the current channel for ScanFile calls, which run without the sender's mutex.
  // The caller adds the key with AuthContext and sets its own deadline (CallContext).
  base::Result<std::unique_ptr<YaraScanningStub>> YaraScanningClient(const base::Context& ctx);
  // Adds the configured API key to a call's metadata.
  void AuthContext(grpc::ClientContext& call) const;
  // The gateway the channel leads to; nullopt before the first connection. Answers at once,
  // even while an operation runs.
  std::optional<gateway::Endpoint> Current() const EXCLUDES(state_mu_);
  // Closes the channel (the next operation opens a new one).
  base::Error Close();

  // Called by SendBatch before it waits for the channel, outside every lock of the sender; they
  // must answer at once (from a cache) and must not call back into the sender.
  void SetHostInfo(HostInfoFunc fn);
  void SetRulesInfo(RulesInfoFunc fn);

 private:
  base::Error ensure(const base::Context& ctx) REQUIRES(mu_);
  base::Error connect(const gateway::Endpoint& ep) REQUIRES(mu_);
  base::Result<std::shared_ptr<grpc::ChannelCredentials>> transportCreds(
      const gateway::Endpoint& ep);
  base::Duration backoff(int64_t attempt) const;
  BatchContext batchContext(std::string_view batch_id) const EXCLUDES(state_mu_);

  const config::Config cfg_;
  const std::string agent_id_;
  const std::shared_ptr<gateway::Selector> selector_;
  const base::Logger log_;
  const base::Clock& clock_;

  // The channel and its stubs, held through a whole operation. A caller with a short deadline
  // (the shutdown record, an urgent event) gives up instead of waiting behind a batch that is
  // retrying against a silent gateway.
  mutable base::CancellableMutex mu_;
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mu_);
  std::unique_ptr<zoze::logs::v1::LogIngestion::Stub> client_ GUARDED_BY(mu_);
  std::unique_ptr<grpc::internal::RpcMethod> send_logs_ GUARDED_BY(mu_);  // on channel_

  // What is read without waiting for an operation; held only to copy a field.
  mutable base::Mutex state_mu_ ACQUIRED_AFTER(mu_);
  HostInfoFunc host_info_ GUARDED_BY(state_mu_);
  RulesInfoFunc rules_info_ GUARDED_BY(state_mu_);
  gateway::Endpoint current_ GUARDED_BY(state_mu_);  // where channel_ leads
  bool has_ep_ GUARDED_BY(state_mu_) = false;
};

}  // namespace corvane::sender
