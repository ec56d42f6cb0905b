#include "internal/sender/sender.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <limits>

#include "internal/base/file.h"

namespace corvane::sender {

namespace pb = zoze::logs::v1;

namespace {

// SendLogs is called with the batch already in its wire form (see EncodeBatch), through the
// same blocking unary call the generated stub makes.
constexpr char kSendLogsMethod[] = "/zoze.logs.v1.LogIngestion/SendLogs";

constexpr base::Duration kHealthTimeout = std::chrono::seconds(5);
constexpr base::Duration kKeyCheckTimeout = std::chrono::seconds(10);
// Bounds of a call's deadline and of one back-off wait: far beyond any configuration, short
// enough that adding them to a clock reading cannot overflow.
constexpr base::Duration kLongestCall = std::chrono::hours(24 * 365);
constexpr base::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// The certificates of a PEM text, re-encoded: other blocks and certificates that do not parse
// are left out, so the TLS layer only ever sees usable roots. Empty when there is none.
std::string certificatesOf(std::string_view pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* sink = BIO_new(BIO_s_mem());
  if (in == nullptr || sink == nullptr) {
    BIO_free(in);
    BIO_free(sink);
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
      break;
    }
    if (std::string_view(name) == PEM_STRING_X509 ||
        std::string_view(name) == PEM_STRING_X509_OLD) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(sink, cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop always ends on a "no start line" error; leave no stale error for the next user of
  // this thread's OpenSSL error queue.
  ERR_clear_error();
  char* buf = nullptr;
  long n = BIO_get_mem_data(sink, &buf);
  if (n > 0) {
    out.assign(buf, static_cast<size_t>(n));
  }
  BIO_free(in);
  BIO_free(sink);
  return out;
}

// The operating system's trusted roots: the bundle OpenSSL is configured with (SSL_CERT_FILE
// overrides it, as for every OpenSSL program).
base::Result<std::string> systemRoots() {
  const char* env = std::getenv(X509_get_default_cert_file_env());  // NOLINT(concurrency-mt-unsafe)
  std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  auto pem = base::ReadFile(path);
  if (!pem.ok()) {
    return pem.error();
  }
  std::string certs = certificatesOf(*pem);
  if (certs.empty()) {
    return base::Errorf("{} no conté cap certificat PEM vàlid", path);
  }
  return certs;
}

// Header values must be printable ASCII; the TLS and HTTP/2 layers refuse anything else.
bool sendableKey(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

void addKey(grpc::ClientContext& call, std::string_view key) {
  // A key that cannot travel is left out, so the gateway refuses the call as unauthenticated
  // instead of the call failing locally.
  if (sendableKey(key)) {
    call.AddMetadata(std::string(kAPIKeyHeader), std::string(key));
  }
}

}  // namespace

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) {
    return base::Ok();
  }
  return base::Errorf(static_cast<base::Code>(status.error_code()),
                      "rpc error: code = {} desc = {}",
                      StatusCodeName(status.error_code()),
                      status.error_message());
}

CallContext::CallContext(const base::Context& ctx, base::Duration timeout) {
  base::Duration d = std::min({timeout, ctx.Remaining(timeout), kLongestCall});
  call_.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  cancel_ = ctx.OnCancel([this] { call_.TryCancel(); });
}

Sender::Sender(config::Config cfg,
               std::string agent_id,
               std::shared_ptr<gateway::Selector> selector,
               base::Logger log,
               const base::Clock& clock)
    : cfg_(std::move(cfg)),
      agent_id_(std::move(agent_id)),
      selector_(std::move(selector)),
      log_(std::move(log)),
      clock_(clock) {}

Sender::~Sender() = default;

base::Result<std::shared_ptr<grpc::ChannelCredentials>> Sender::transportCreds(
    const gateway::Endpoint& ep) {
  const std::string& mode = cfg_.TLSCACert;
  if (mode == "insecure") {
    log_.Warn("gRPC SENSE TLS (mode dev explícit)", {{"endpoint", ep.Host}});
    return grpc::InsecureChannelCredentials();
  }
  grpc::SslCredentialsOptions ssl;
  if (mode.empty() || mode == "system") {
    auto roots = systemRoots();
    if (!roots.ok()) {
      return base::Errorf("magatzem de CA del sistema: {}", roots.error());
    }
    ssl.pem_root_certs = std::move(*roots);
  } else {
    auto pem = base::ReadFile(mode);
    if (!pem.ok()) {
      return base::Errorf("llegint CA {}: {}", mode, pem.error());
    }
    ssl.pem_root_certs = certificatesOf(*pem);
    if (ssl.pem_root_certs.empty()) {
      return base::Errorf("CA {} no conté cap certificat PEM vàlid", mode);
    }
  }
  // gRPC's TLS refuses protocol versions below 1.2 and checks the certificate against the
  // target's host, which is the endpoint's Host.
  return grpc::SslCredentials(ssl);
}

base::Error Sender::connect(const gateway::Endpoint& ep) {
  auto creds = transportCreds(ep);
  if (!creds.ok()) {
    return creds.error();
  }
  const std::string address = ep.Address();
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMaxCallBytes);
  args.SetMaxReceiveMessageSize(kMaxCallBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);  // keep pinging an idle connection
  // A new channel really reconnects instead of reusing another channel's connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(address, *creds, args);
  if (!channel) {
    return base::Errorf("canal cap a {}: {}", address, base::Error("no s'ha pogut crear"));
  }
  client_.reset();
  send_logs_.reset();
  channel_ = std::move(channel);
  client_ = pb::LogIngestion::NewStub(channel_);
  send_logs_ = std::make_unique<grpc::internal::RpcMethod>(
      kSendLogsMethod, grpc::internal::RpcMethod::NORMAL_RPC, channel_);
  {
    base::MutexLock lock(state_mu_);
    current_ = ep;
    has_ep_ = true;
  }
  log_.Info("connectat al gateway", {{"endpoint", address}, {"tls", cfg_.TLSCACert}});
  return base::Ok();
}

base::Error Sender::ensure(const base::Context& ctx) {
  std::optional<gateway::Endpoint> primary = selector_->Primary(ctx);
  if (!primary) {
    return base::Error("cap endpoint de gateway disponible", base::Code::kUnavailable);
  }
  std::optional<gateway::Endpoint> cur = Current();
  if (client_ && cur && cur->Equal(*primary)) {
    return base::Ok();
  }
  return connect(*primary);
}

base::Duration Sender::backoff(int64_t attempt) const {
  int64_t base_ns = cfg_.RetryBackoff().count();
  if (attempt >= 64 || base_ns <= 0) {
    return base::Duration::zero();
  }
  // Doubles per attempt; an absurdly long product waits until the caller cancels.
  if (base_ns > (std::numeric_limits<int64_t>::max() >> attempt)) {
    return kLongestWait;
  }
  return std::min(base::Duration(base_ns << attempt), kLongestWait);
}

BatchContext Sender::batchContext(std::string_view batch_id) const {
  HostInfoFunc host;
  RulesInfoFunc rules;
  {
    base::MutexLock lock(state_mu_);
    host = host_info_;
    rules = rules_info_;
  }
  return BatchContext{
      agent_id_, host ? host() : HostInfo{}, rules ? rules() : RulesInfo{}, std::string(batch_id)};
}

std::optional<gateway::Endpoint> Sender::Current() const {
  base::MutexLock lock(state_mu_);
  if (!has_ep_) {
    return std::nullopt;
  }
  return current_;
}

bool Sender::SendBatch(const base::Context& ctx,
                       std::span<const model::Log> logs,
                       std::string_view batch_id) {
  if (logs.empty()) {
    return true;
  }
  // The host and rules fields come first, before the channel is waited for and without any lock
  // of the sender held.
  const BatchContext bc = batchContext(batch_id);
  if (!mu_.LockFor(ctx)) {
    log_.Warn("enviament abandonat: el canal està ocupat amb un altre lot",
              {{"logs", logs.size()}, {"err", ctx.Err()}});
    return false;
  }
  base::CancellableMutex::Adopt lock(mu_);
  if (base::Error err = ensure(ctx)) {
    log_.Error("no s'ha pogut establir connexió", {{"err", err}});
    return false;
  }
  auto encoded = EncodeBatch(logs, bc, clock_);
  if (!encoded.ok()) {
    log_.Error("no s'ha pogut construir el batch", {{"err", encoded.error()}});
    return false;
  }
  // No gateway accepts a message over the call limit, and gRPC would refuse it locally on every
  // attempt: fail at once instead of retrying what cannot succeed.
  if (encoded->Bytes().size() > static_cast<size_t>(kMaxCallBytes)) {
    log_.Error(
        "batch massa gran per enviar-lo",
        {{"bytes", encoded->Bytes().size()}, {"limit", kMaxCallBytes}, {"logs", logs.size()}});
    return false;
  }
  const grpc::ByteBuffer batch = encoded->TakeByteBuffer();

  for (int64_t attempt = 0;; attempt++) {
    if (attempt >= cfg_.MaxRetries) {
      log_.Error("batch perdut", {{"attempts", cfg_.MaxRetries}, {"logs", logs.size()}});
      return false;
    }
    CallContext call(ctx, cfg_.GRPCTimeout());
    addKey(*call.get(), cfg_.APIKey);
    pb::BatchAck ack;
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer,
                                                        pb::BatchAck,
                                                        grpc::ByteBuffer,
                                                        google::protobuf::MessageLite>(
        channel_.get(), *send_logs_, call.get(), batch, &ack);
    if (st.ok()) {
      if (ack.accepted()) {
        std::optional<gateway::Endpoint> cur = Current();
        log_.Info("batch acceptat",
                  {{"logs", ack.logs_received()}, {"endpoint", cur ? cur->Address() : ""}});
        return true;
      }
      log_.Warn("el gateway ha rebutjat el batch", {{"message", ack.message()}});
      return false;
    }
    log_.Warn("error gRPC",
              {{"code", StatusCodeName(st.error_code())},
               {"attempt", attempt + 1},
               {"details", st.error_message()}});
    switch (st.error_code()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::UNAVAILABLE: {
        std::optional<gateway::Endpoint> next = selector_->NextFailover(ctx);
        if (!next) {
          return false;  // the selector has logged the exhaustion
        }
        if (base::Error err = connect(*next)) {
          log_.Error("failover ha fallat", {{"err", err}});
        }
        break;
      }
      case grpc::StatusCode::PERMISSION_DENIED:
      case grpc::StatusCode::UNAUTHENTICATED:
        return false;
      default:
        break;
    }
    if (!clock_.Sleep(ctx, backoff(attempt))) {
      return false;
    }
  }
}

bool Sender::HealthCheck(const base::Context& ctx) {
  if (!mu_.LockFor(ctx)) {
    return false;
  }
  base::CancellableMutex::Adopt lock(mu_);
  if (base::Error err = ensure(ctx)) {
    log_.Warn("health check: sense connexió", {{"err", err}});
    return false;
  }
  CallContext call(ctx, kHealthTimeout);
  addKey(*call.get(), cfg_.APIKey);
  pb::HealthRequest req;
  req.set_agent_id(agent_id_);
  pb::HealthResponse resp;
  grpc::Status st = client_->HealthCheck(call.get(), req, &resp);
  if (!st.ok()) {
    log_.Warn("health check ha fallat", {{"err", StatusError(st)}});
    return false;
  }
  return resp.ok();
}

base::Error Sender::VerifyAPIKey(const base::Context& ctx, std::string_view key) {
  // Such a key could never reach the gateway (a pasted line break, say); asking would only get
  // a refusal that hides the reason, or a false yes from a gateway that checks no keys.
  if (!sendableKey(key)) {
    return base::Error("la clau conté caràcters no permesos (només ASCII imprimible)",
                       base::Code::kInvalidArgument);
  }
  if (!mu_.LockFor(ctx)) {
    return base::Errorf("no s'ha pogut connectar amb el Gateway: {}", ctx.Err());
  }
  base::CancellableMutex::Adopt lock(mu_);
  if (base::Error err = ensure(ctx)) {
    return base::Errorf("no s'ha pogut connectar amb el Gateway: {}", err);
  }
  CallContext call(ctx, kKeyCheckTimeout);
  addKey(*call.get(), key);
  pb::HealthRequest req;
  req.set_agent_id(agent_id_);
  pb::HealthResponse resp;
  grpc::Status st = client_->HealthCheck(call.get(), req, &resp);
  switch (st.error_code()) {
    case grpc::StatusCode::OK:
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
      return base::Error("el Gateway no respon; no s'ha pogut comprovar la clau",
                         base::Code::kUnavailable);
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return base::Error("el Gateway ha rebutjat la clau", base::Code::kUnauthenticated);
    default:
      return base::Errorf("comprovació fallida: {}", StatusError(st));
  }
  if (!resp.ok()) {
    return base::Error("el Gateway ha respost que no està operatiu", base::Code::kUnavailable);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<YaraScanningStub>> Sender::YaraScanningClient(
    const base::Context& ctx) {
  if (!mu_.LockFor(ctx)) {
    return ctx.Err();
  }
  base::CancellableMutex::Adopt lock(mu_);
  if (base::Error err = ensure(ctx)) {
    return err;
  }
  return pb::YaraScanning::NewStub(channel_);
}

void Sender::AuthContext(grpc::ClientContext& call) const { addKey(call, cfg_.APIKey); }

base::Error Sender::Close() {
  base::CancellableMutex::Lock lock(mu_);
  // A stub handed to the scanner keeps the channel alive until its last call ends.
  client_.reset();
  send_logs_.reset();
  channel_.reset();
  return base::Ok();
}

void Sender::SetHostInfo(HostInfoFunc fn) {
  base::MutexLock lock(state_mu_);
  host_info_ = std::move(fn);
}

void Sender::SetRulesInfo(RulesInfoFunc fn) {
  base::MutexLock lock(state_mu_);
  rules_info_ = std::move(fn);
}

}  // namespace corvane::sender
