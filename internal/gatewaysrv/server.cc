/*
 * Runs a gRPC gateway that takes log batches, health checks and file scans, and can be told to
 * misbehave on demand. The public Server is a thin shell over Impl, whose nested service classes
 * forward each ingestion and scan call to an Impl method; those methods first pass admit(), which
 * counts the call, checks the key and picks a fault, and only then do their own work. Fault rules,
 * counters and the stopping flag are shared by the call threads, the admin service and the owner
 * of Server, under one mutex. Startup must finish the scanner and the store before the port opens,
 * and shutdown must end the server before Impl is destroyed. The functions at the end are the
 * client side of the admin service, used against a gateway in another process.
 */
#include "internal/gatewaysrv/server.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>  // std::call_once
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/digest.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/gatewaysrv/admin.grpc.pb.h"
#include "internal/version/version.h"
#include "internal/yarascan/engine.h"
#include "proto/logs.grpc.pb.h"

namespace corvane::gatewaysrv {

namespace pb = zoze::logs::v1;
namespace adminpb = corvane::gatewayadmin::v1;

namespace {

// gRPC metadata keys are lower case on the wire, so the server lookup and the client in prepare()
// share this one spelling.
constexpr std::string_view kKeyHeader = "x-api-key";

// Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
// running time does not depend on where the first differing byte is, unlike ==.
bool sameKey(std::string_view want, std::string_view got) {
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// "host:port" or "[v6]:port" split into the host as written and the port text.
bool splitListen(const std::string& listen, std::string& host, std::string& port) {
  // The last colon is the separator, so "[::1]:8080" gives host "[::1]" and port "8080".
  // "localhost:" fails here because no port text follows the colon.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 >= listen.size()) {
    return false;
  }
  host = listen.substr(0, colon);
  port = listen.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // A colon left in the host means an IPv6 address, which is accepted only in brackets: "::1:80"
  // would be ambiguous and is refused. The brackets stay in `host`, since start() builds the
  // public address from it.
  if (host.find(':') != std::string::npos && !bracketed) {
    return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopbackPeer(const std::string& peer) {
  for (std::string_view prefix :
       {"ipv4:127.", "ipv6:[::1]", "ipv6:%5B::1%5D", "ipv6:[::ffff:127.", "ipv6:%5B::ffff:127."}) {
    if (peer.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// A JSON text that decodes within the nesting limit; `object` also requires an object at the
// top. Deeper raw data would be stored, and then crash whoever walks it.
base::Error checkJSON(const std::string& text, bool object) {
  // Only the first non-blank character is examined here: "[1]" is refused at once, while "{oops"
  // passes this step and is left for Validate to refuse.
  if (object) {
    std::string_view t = base::TrimSpace(text);
    if (t.empty() || t.front() != '{') {
      return base::Error("no és un objecte", base::Code::kInvalidArgument);
    }
  }
  return base::json::Validate(text);
}

// The final element of an uploaded path, whichever separator the agent uses; the rules see the
// file under that name (and its extension).
std::string uploadName(const std::string& path) {
  // Both separators are searched whatever the local platform, so "C:\tmp\a.exe" and "/tmp/a.exe"
  // both give "a.exe". The result never holds a separator and is never "." or "..", so joining it
  // to a folder names an entry directly inside that folder. "dir/" leaves an empty name and
  // becomes "upload".
  size_t sep = path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 200) {
    return "upload";
  }
  return name;
}

// A scratch copy of an upload, readable by this process only; no need to reach the disk.
base::Error writeScratch(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL makes the open fail if anything already has this name, so an existing file is never
  // overwritten.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::ErrnoError(errno, "open", path.string());
  }
  // write() may take only part of the data, so the loop drops what was written and goes on with
  // the rest; an interrupted call is repeated with nothing dropped.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::ErrnoError(err, "write", path.string());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    return base::ErrnoError(errno, "close", path.string());
  }
  return base::Ok();
}

// A fault together with its remaining uses. `left` has a meaning only when `limited` is true; an
// unlimited rule never runs out.
struct Rule {
  Fault fault;
  int64_t left = 0;  // calls left when limited
  bool limited = false;
};

}  // namespace

// The services are declared last and so are destroyed first, before server_. The gRPC server must
// therefore have ended before an Impl with a running server is destroyed, which ~Server sees to.
class Server::Impl {
 public:
  // The services keep a reference to this object, so an Impl must stay at one address;
  // Server::Start holds it by unique_ptr from the beginning.
  explicit Impl(Options opts)
      : opts_(std::move(opts)), ingestion_(*this), scanning_(*this), admin_(*this) {}
  ~Impl() {
    // scratch_ is set only once the folder exists, so this also cleans up when start() fails at a
    // later step. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

  base::Error start();
  base::Error startScanning();
  void stop();

  Options opts_;
  // start() sets store_, scanner_ and scratch_ before the port opens and nothing reassigns them
  // later, so call threads read these pointers and the path without mu_.
  std::unique_ptr<gatewaysrv::Store> store_;
  // Scans uploads when rules were given; each upload is written to a folder of its own under
  // scratch_ for the scan and removed after it.
  std::unique_ptr<yarascan::Scanner> scanner_;
  std::filesystem::path scratch_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;

  // Calls in delay() wait on cv_ with this mutex, which the wait releases, so other calls can
  // still be counted and rules replaced meanwhile.
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> calls_ GUARDED_BY(mu_);
  std::once_flag stop_once_;

  void count(std::string_view method) {
    base::MutexLock lock(mu_);
    calls_[std::string(method)]++;
  }

  // The same check serves the ordinary methods, through admit(), and the admin ones, through
  // Admin::allowed(). With no keys configured the header is not even looked up.
  grpc::Status checkKey(const grpc::ServerContext& ctx) const {
    if (opts_.Keys.empty()) {
      return grpc::Status::OK;
    }
    const auto& md = ctx.client_metadata();
    auto it = md.find(std::string(kKeyHeader));
    if (it == md.end()) {
      return {grpc::StatusCode::UNAUTHENTICATED, "falta la clau d'API (x-api-key)"};
    }
    std::string_view got(it->second.data(), it->second.size());
    for (const auto& key : opts_.Keys) {
      if (sameKey(key, got)) {
        return grpc::Status::OK;
      }
    }
    return {grpc::StatusCode::UNAUTHENTICATED, "clau d'API no vàlida"};
  }

  // Finds the first rule that fits and still has uses, and spends one. With a SendLogs rule of
  // count 2 followed by an unlimited rule for every method, two SendLogs calls get the first rule
  // and the third gets the second. Finding and spending happen under one lock, so two calls cannot
  // both take the last use. A copy is returned because the rules may be replaced while the call is
  // still running.
  std::optional<Fault> takeFault(std::string_view method) {
    base::MutexLock lock(mu_);
    for (Rule& r : rules_) {
      if (!r.fault.Method.empty() && r.fault.Method != method) {
        continue;
      }
      if (r.limited) {
        if (r.left == 0) {
          continue;
        }
        r.left--;
      }
      return r.fault;
    }
    return std::nullopt;
  }

  // Waits out a delay fault; false when the call was cancelled or the server is stopping.
  bool delay(grpc::ServerContext& ctx, base::Duration d) {
    // The steady clock keeps the wait right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + d;
    base::MutexLock lock(mu_);
    while (!stopping_ && !ctx.IsCancelled()) {
      // Each turn waits for 20 ms or for what is left, whichever is shorter: a 50 ms delay looks
      // again at about 20 and 40 ms and ends at 50. Stopping wakes it at once through cv_.
      auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        return true;
      }
      // A cancelled call has no notification of its own here: look again every 20 ms.
      (void)cv_.WaitUntil(mu_,
                          std::min(until, now + std::chrono::milliseconds(20)),
                          [&]() REQUIRES(mu_) { return stopping_; });
    }
    return false;
  }

  // The status a fault imposes (OK when it only delays or rejects).
  grpc::Status applyFault(grpc::ServerContext& ctx, const Fault& f) {
    // The delay comes first, so a rule with both a delay and a code answers late with that code. A
    // delay that is cut short answers UNAVAILABLE instead, whatever code the rule holds. Reject
    // does not show in the returned status; the caller has to look at the fault.
    if (f.Delay > base::Duration::zero() && !delay(ctx, f.Delay)) {
      return {grpc::StatusCode::UNAVAILABLE, "el gateway s'atura o la crida s'ha cancel·lat"};
    }
    if (f.Code != grpc::StatusCode::OK) {
      return {f.Code, f.Message.empty() ? "fallada injectada" : f.Message};
    }
    return grpc::Status::OK;
  }

  // Everything before a method's own work: counting, the key, the faults. `rejected` is set when
  // a fault asks for a negative answer.
  grpc::Status admit(grpc::ServerContext& ctx,
                     std::string_view method,
                     std::optional<Fault>& fault) {
    // Counting comes before the key check, so refused calls are counted too. The fault is taken
    // after it, so a call with a wrong key does not use up a limited rule. On an OK return `fault`
    // may still be set, and the caller must then apply Reject or LateAnswer itself.
    count(method);
    if (grpc::Status st = checkKey(ctx); !st.ok()) {
      return st;
    }
    fault = takeFault(method);
    if (fault) {
      return applyFault(ctx, *fault);
    }
    return grpc::Status::OK;
  }

  grpc::Status sendLogs(grpc::ServerContext& ctx, const pb::LogBatch& batch, pb::BatchAck& ack);
  grpc::Status healthCheck(grpc::ServerContext& ctx, pb::HealthResponse& resp);
  grpc::Status scanFile(grpc::ServerContext& ctx,
                        const pb::FileScanRequest& req,
                        pb::FileScanResult& resp);
  base::Result<std::vector<yarascan::Match>> scanUpload(const pb::FileScanRequest& req);

  // Serves both gRPC errors and negative acknowledgements; the latter are logged with code 0,
  // because their gRPC status is OK.
  void logRefused(const pb::LogBatch& batch, const std::string& peer, const grpc::Status& st) {
    opts_.Logger.Warn("batch no acceptat",
                      {{"batch_id", batch.batch_id()},
                       {"agent_id", batch.agent_id()},
                       {"logs", batch.logs_size()},
                       {"peer", peer},
                       {"code", static_cast<int>(st.error_code())},
                       {"motiu", st.error_message()}});
  }

  class Ingestion final : public pb::LogIngestion::Service {
   public:
    explicit Ingestion(Impl& impl) : impl_(impl) {}
    grpc::Status SendLogs(grpc::ServerContext* ctx,
                          const pb::LogBatch* req,
                          pb::BatchAck* resp) override {
      return impl_.sendLogs(*ctx, *req, *resp);
    }
    grpc::Status HealthCheck(grpc::ServerContext* ctx,
                             const pb::HealthRequest* /*req*/,
                             pb::HealthResponse* resp) override {
      return impl_.healthCheck(*ctx, *resp);
    }

   private:
    Impl& impl_;
  };

  class Scanning final : public pb::YaraScanning::Service {
   public:
    explicit Scanning(Impl& impl) : impl_(impl) {}
    grpc::Status ScanFile(grpc::ServerContext* ctx,
                          const pb::FileScanRequest* req,
                          pb::FileScanResult* resp) override {
      return impl_.scanFile(*ctx, *req, *resp);
    }

   private:
    Impl& impl_;
  };

  class Admin final : public adminpb::GatewayAdmin::Service {
   public:
    explicit Admin(Impl& impl) : impl_(impl) {}
    grpc::Status SetFaults(grpc::ServerContext* ctx,
                           const adminpb::SetFaultsRequest* req,
                           adminpb::SetFaultsReply* /*resp*/) override;
    grpc::Status Stats(grpc::ServerContext* ctx,
                       const adminpb::StatsRequest* /*req*/,
                       adminpb::StatsReply* resp) override;

   private:
    // Admin calls do not go through admit(): they are neither counted nor subject to faults, so a
    // rule that fails every method cannot block the call that clears it.
    grpc::Status allowed(const grpc::ServerContext& ctx) const {
      if (!loopbackPeer(ctx.peer())) {
        return {grpc::StatusCode::PERMISSION_DENIED,
                "el servei d'administració només accepta loopback"};
      }
      return impl_.checkKey(ctx);
    }
    Impl& impl_;
  };

  Ingestion ingestion_;
  Scanning scanning_;
  Admin admin_;
};

grpc::Status Server::Impl::sendLogs(grpc::ServerContext& ctx,
                                    const pb::LogBatch& batch,
                                    pb::BatchAck& ack) {
  const std::string peer = ctx.peer();
  std::optional<Fault> fault;
  if (grpc::Status st = admit(ctx, kSendLogs, fault); !st.ok()) {
    logRefused(batch, peer, st);
    return st;
  }
  ack.set_batch_id(batch.batch_id());
  // A rejection is a normal answer with accepted=false, not a gRPC error, and it returns before
  // anything is stored.
  if (fault && fault->Reject) {
    ack.set_accepted(false);
    ack.set_message(fault->Message.empty() ? "batch rebutjat (fallada injectada)" : fault->Message);
    logRefused(batch, peer, {grpc::StatusCode::OK, ack.message()});
    return grpc::Status::OK;
  }

  // Without a store the whole batch is acknowledged as received; with one, Insert's own figure
  // replaces this.
  int64_t stored = batch.logs_size();
  bool duplicate = false;
  if (store_) {
    // Nothing of a malformed batch is stored: check every entry before writing any.
    for (int i = 0; i < batch.logs_size(); i++) {
      const pb::LogEntry& e = batch.logs(i);
      base::Error err;
      // Empty raw data is allowed and skipped, whereas each ioas_json element must be an object,
      // so an empty one is refused. The first error found in an entry is kept and the remaining
      // elements are not checked.
      if (!e.raw_data_json().empty()) {
        err = checkJSON(e.raw_data_json(), false);
      }
      for (const auto& ioa : e.ioas_json()) {
        if (err.ok()) {
          err = checkJSON(ioa, true);
        }
      }
      if (err) {
        // Entries are numbered from 1 in the message: logs(0) is "entrada 1". The validator's own
        // text is added only for errors coded kOutOfRange.
        std::string why =
            "entrada " + std::to_string(i + 1) + ": raw_data_json o ioas_json no és JSON vàlid";
        if (err.Is(base::Code::kOutOfRange)) {
          why += ": " + err.Message();
        }
        grpc::Status st(grpc::StatusCode::INVALID_ARGUMENT, why);
        logRefused(batch, peer, st);
        return st;
      }
    }
    auto res = store_->Insert(batch, peer);
    if (!res.ok()) {
      grpc::Status st(grpc::StatusCode::INTERNAL, res.error().Message());
      logRefused(batch, peer, st);
      return st;
    }
    // The stored count goes back to the client, while the duplicate flag only reaches the log.
    stored = res->Stored;
    duplicate = res->Duplicate;
  }
  if (fault && fault->LateAnswer > base::Duration::zero()) {
    (void)delay(ctx, fault->LateAnswer);  // stored either way; the client may have given up
  }
  ack.set_accepted(true);
  ack.set_logs_received(static_cast<int32_t>(stored));
  opts_.Logger.Info("batch rebut",
                    {{"batch_id", batch.batch_id()},
                     {"agent_id", batch.agent_id()},
                     {"logs", batch.logs_size()},
                     {"peer", peer},
                     {"duplicat", duplicate}});
  return grpc::Status::OK;
}

grpc::Status Server::Impl::healthCheck(grpc::ServerContext& ctx, pb::HealthResponse& resp) {
  std::optional<Fault> fault;
  if (grpc::Status st = admit(ctx, kHealthCheck, fault); !st.ok()) {
    return st;
  }
  // As with SendLogs, Reject keeps the gRPC status OK and only changes the body. `ok` is false
  // only when a fault is present, so the status line below may dereference it.
  bool ok = !(fault && fault->Reject);
  resp.set_ok(ok);
  resp.set_version("corvane-gateway " + std::string(version::kVersion));
  resp.set_status(ok ? "ok" : (fault->Message.empty() ? "no operatiu" : fault->Message));
  return grpc::Status::OK;
}

grpc::Status Server::Impl::scanFile(grpc::ServerContext& ctx,
                                    const pb::FileScanRequest& req,
                                    pb::FileScanResult& resp) {
  std::optional<Fault> fault;
  if (grpc::Status st = admit(ctx, kScanFile, fault); !st.ok()) {
    return st;
  }
  // Tested before the scanner, so an injected rejection also works on a gateway started without
  // rules.
  if (fault && fault->Reject) {
    resp.set_accepted(false);
    resp.set_message(fault->Message.empty() ? "fitxer rebutjat (fallada injectada)"
                                            : fault->Message);
    return grpc::Status::OK;
  }
  if (!scanner_) {
    return {grpc::StatusCode::UNIMPLEMENTED, "aquest gateway no escaneja fitxers amb YARA"};
  }
  // Problems with the upload or its scan are reported inside the response with an OK status. The
  // message is logged before it is moved into the response.
  auto refuse = [&](std::string message) {
    opts_.Logger.Warn("escaneig no acceptat",
                      {{"agent_id", req.agent_id()}, {"path", req.path()}, {"motiu", message}});
    resp.set_accepted(false);
    resp.set_message(std::move(message));
    return grpc::Status::OK;
  };
  if (req.content().empty()) {
    return refuse("fitxer buit: no hi ha res a escanejar");
  }
  // The digest and the size are optional declarations: an empty digest or a size of 0 means not
  // declared and skips that check.
  if (!req.sha256().empty() && req.sha256() != base::SHA256Hex(req.content())) {
    return refuse("el sha256 declarat no coincideix amb el contingut rebut");
  }
  if (req.size_bytes() != 0 && req.size_bytes() != static_cast<int64_t>(req.content().size())) {
    return refuse("la mida declarada no coincideix amb el contingut rebut");
  }
  auto matches = scanUpload(req);
  if (!matches.ok()) {
    return refuse("escaneig fallit: " + matches.error().Message());
  }
  // Accepted means that the scan ran; a file that matches no rule gets accepted=true with an empty
  // match list.
  resp.set_accepted(true);
  for (const yarascan::Match& m : *matches) {
    pb::YaraMatch* out = resp.add_matches();
    out->set_rule(m.Rule);
    out->set_namespace_(m.Namespace);
    for (const std::string& t : m.Tags) {
      out->add_tags(t);
    }
    out->mutable_meta()->insert(m.Meta.begin(), m.Meta.end());
  }
  opts_.Logger.Info("fitxer escanejat",
                    {{"agent_id", req.agent_id()},
                     {"path", req.path()},
                     {"trigger", req.trigger()},
                     {"bytes", static_cast<int64_t>(req.content().size())},
                     {"coincidencies", static_cast<int64_t>(matches->size())}});
  return grpc::Status::OK;
}

// Each upload gets its own folder, so simultaneous uploads with the same file name do not collide
// and each file can keep its name for the rules.
base::Result<std::vector<yarascan::Match>> Server::Impl::scanUpload(
    const pb::FileScanRequest& req) {
  // mkdtemp replaces the XXXXXX in place, which is why it is given a mutable string; the path is
  // read back from it only afterwards.
  std::string tmpl = (scratch_ / "scan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::ErrnoError(errno, "mkdtemp", scratch_.string());
  }
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / uploadName(req.path());
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  if (base::Error err = writeScratch(file, req.content())) {
    cleanup();
    return err;
  }
  // The scan gets a background context rather than the call's, so a client that cancels does not
  // interrupt it. The folder has to stay until ScanFile returns.
  auto matches = scanner_->ScanFile(base::Context::Background(), file.string());
  cleanup();
  return matches;
}

grpc::Status Server::Impl::Admin::SetFaults(grpc::ServerContext* ctx,
                                            const adminpb::SetFaultsRequest* req,
                                            adminpb::SetFaultsReply* /*resp*/) {
  if (grpc::Status st = allowed(*ctx); !st.ok()) {
    return st;
  }
  // The new list is built and checked in full before the lock is taken, so a request with one bad
  // code leaves the current rules as they were.
  std::vector<Fault> faults;
  for (const auto& f : req->faults()) {
    // gRPC status codes run from 0 (OK) to 16 (UNAUTHENTICATED).
    if (f.code() < 0 || f.code() > 16) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "codi gRPC fora de rang"};
    }
    // Fault is filled by position, so these values must follow the order of its fields in the
    // header. Negative delays are raised to zero.
    faults.push_back(Fault{f.method(),
                           static_cast<grpc::StatusCode>(f.code()),
                           f.reject(),
                           std::chrono::milliseconds(std::max<int64_t>(0, f.delay_ms())),
                           f.count(),
                           f.message(),
                           std::chrono::milliseconds(std::max<int64_t>(0, f.late_ms()))});
  }
  base::MutexLock lock(impl_.mu_);
  impl_.rules_.clear();
  for (auto& f : faults) {
    // A count of 3 gives a limited rule with three uses; 0 or a negative count gives an unlimited
    // one.
    impl_.rules_.push_back(Rule{f, f.Count, f.Count > 0});
  }
  return grpc::Status::OK;
}

grpc::Status Server::Impl::Admin::Stats(grpc::ServerContext* ctx,
                                        const adminpb::StatsRequest* /*req*/,
                                        adminpb::StatsReply* resp) {
  if (grpc::Status st = allowed(*ctx); !st.ok()) {
    return st;
  }
  {
    // The lock covers only the copy of the counters and is released before the store is queried,
    // so a slow query does not hold up calls waiting to be counted.
    base::MutexLock lock(impl_.mu_);
    for (const auto& [method, n] : impl_.calls_) {
      (*resp->mutable_calls())[method] = n;
    }
  }
  if (impl_.store_) {
    auto n = impl_.store_->EntryCount();
    if (!n.ok()) {
      return {grpc::StatusCode::INTERNAL, n.error().Message()};
    }
    resp->set_entries(*n);
  }
  return grpc::Status::OK;
}

base::Error Server::Impl::start() {
  std::string host;
  std::string port_text;
  if (!splitListen(opts_.Listen, host, port_text)) {
    return base::Errorf("adreça d'escolta invàlida {:?}: s'esperava HOST:PORT", opts_.Listen);
  }
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // Naming either file asks for TLS, and one without the other is an error rather than a quiet
  // fall back to plaintext.
  if (!opts_.TLSCert.empty() || !opts_.TLSKey.empty()) {
    if (opts_.TLSCert.empty() || opts_.TLSKey.empty()) {
      return base::Error("TLS necessita alhora el certificat i la clau");
    }
    auto cert = base::ReadFile(opts_.TLSCert);
    if (!cert.ok()) {
      return base::Errorf("llegint el certificat {}: {}", opts_.TLSCert.string(), cert.error());
    }
    auto key = base::ReadFile(opts_.TLSKey);
    if (!key.ok()) {
      return base::Errorf("llegint la clau {}: {}", opts_.TLSKey.string(), key.error());
    }
    grpc::SslServerCredentialsOptions ssl;
    // The pair takes the private key first and the certificate chain second.
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  // Scanning and the store are set up before the port opens because calls can arrive as soon as
  // BuildAndStart runs. A failure here returns without ever having listened.
  if (!opts_.RulesDir.empty()) {
    if (base::Error err = startScanning()) {
      return err;
    }
  }
  if (opts_.Store) {
    auto store = Store::Open(opts_.DB);
    if (!store.ok()) {
      return store.error();
    }
    store_ = std::move(*store);
  }

  grpc::ServerBuilder builder;
  // gRPC writes the bound port into port_ during BuildAndStart. It differs from the requested one
  // when that was 0, and it stays 0 when binding fails, which is why both the server and the port
  // are checked below.
  builder.AddListeningPort(opts_.Listen, creds, &port_);
  builder.RegisterService(&ingestion_);
  builder.RegisterService(&scanning_);
  if (opts_.Admin) {
    builder.RegisterService(&admin_);
  }
  // 32 MiB in each direction; gRPC's default limit for received messages is 4 MiB, which larger
  // uploads and batches would exceed.
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  // Agents ping every 20 s, also between calls; a second gateway on a taken port is an error.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // The 10 s minimum lies below the agents' 20 s interval; gRPC closes connections that ping more
  // often than the server permits.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return base::Errorf(base::Code::kUnavailable, "no s'ha pogut escoltar a {}", opts_.Listen);
  }
  // The host is kept as written and only the port is replaced: "[::1]:0" becomes "[::1]:40123" if
  // that port was chosen.
  address_ = host + ":" + std::to_string(port_);
  return base::Ok();
}

// Loads the rules before making the scratch folder, so rules that fail to load leave no folder
// behind. scanner_ and scratch_ are set together at the end, so a scanner never exists without its
// folder.
base::Error Server::Impl::startScanning() {
  auto lib = yarascan::Library::Init();
  if (!lib.ok()) {
    return lib.error();
  }
  auto engine = yarascan::New(*lib, opts_.RulesDir.string(), opts_.Logger);
  if (!engine.ok()) {
    return base::Errorf(
        "regles YARA del gateway ({}): {}", opts_.RulesDir.string(), engine.error());
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-gateway-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::ErrnoError(errno, "mkdtemp", tmpl);
  }
  scanner_ = std::move(*engine);
  scratch_ = tmpl;
  opts_.Logger.Info("escaneig YARA actiu", {{"rules", opts_.RulesDir.string()}});
  return base::Ok();
}

void Server::Impl::stop() {
  // May be called from several threads and more than once: the first call does the work, and the
  // others return when it has finished.
  std::call_once(stop_once_, [this] {
    {
      base::MutexLock lock(mu_);
      // The flag is set and the waiters are woken before Shutdown, so calls held in delay() end
      // right away instead of using up the grace period.
      stopping_ = true;
    }
    cv_.SignalAll();
    if (server_) {
      // Running calls get five seconds to end; after that gRPC cancels them.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    }
  });
}

// If start() fails, destroying impl releases whatever had been set up, the scratch folder
// included.
base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (base::Error err = impl->start()) {
    return err;
  }
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Both steps have to come before impl_ is destroyed, since handlers still running would use its
// services, store and scanner. After an earlier Stop() the first step does nothing.
Server::~Server() {
  impl_->stop();
  impl_->server_->Wait();
}

const std::string& Server::Address() const { return impl_->address_; }
int Server::Port() const { return impl_->port_; }

void Server::SetFaults(std::vector<Fault> faults) {
  base::MutexLock lock(impl_->mu_);
  impl_->rules_.clear();
  for (auto& f : faults) {
    // Initialisers in braces are evaluated left to right, so f has already been moved from when
    // the later values are read; the count is taken out beforehand.
    int64_t n = f.Count;
    impl_->rules_.push_back(Rule{std::move(f), n, n > 0});
  }
}

int64_t Server::Calls(std::string_view method) const {
  base::MutexLock lock(impl_->mu_);
  // A method never called has no entry in the map, and this lookup does not create one, unlike
  // operator[].
  auto it = impl_->calls_.find(std::string(method));
  return it == impl_->calls_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Server::AllCalls() const {
  base::MutexLock lock(impl_->mu_);
  return impl_->calls_;
}

// Impl keeps ownership, so the pointer must not be used after the Server is gone.
gatewaysrv::Store* Server::store() const { return impl_->store_.get(); }

void Server::Stop() { impl_->stop(); }

void Server::Wait() { impl_->server_->Wait(); }

base::Result<std::vector<std::string>> ReadKeysFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    return base::Errorf("llegint les claus {}: {}", path.string(), text.error());
  }
  std::vector<std::string> keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a final newline nl is npos, and substr then takes everything left, so the last line
    // still counts. The text "k1 \n# old\n\nk2" gives k1 and k2.
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The # is looked for after trimming, so an indented comment line is skipped as well.
    if (!line.empty() && line.front() != '#') {
      keys.emplace_back(line);
    }
  }
  return keys;
}

namespace {

// Creating the channel does not connect yet: an unreachable target shows up only when the first
// call is made, whereas an unreadable CA file fails here.
base::Result<std::unique_ptr<adminpb::GatewayAdmin::Stub>> adminStub(
    const std::string& target, const std::filesystem::path& ca_cert) {
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!ca_cert.empty()) {
    auto pem = base::ReadFile(ca_cert);
    if (!pem.ok()) {
      return base::Errorf("llegint CA {}: {}", ca_cert.string(), pem.error());
    }
    grpc::SslCredentialsOptions ssl;
    // These roots take the place of gRPC's default ones, so only certificates that chain to this
    // file are accepted.
    ssl.pem_root_certs = *pem;
    creds = grpc::SslCredentials(ssl);
  }
  return adminpb::GatewayAdmin::NewStub(grpc::CreateChannel(target, creds));
}

void prepare(grpc::ClientContext& call, const std::string& api_key) {
  // The deadline is an absolute time, so it has to be set just before each call. Without one, a
  // call to a gateway that never answers could wait forever.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!api_key.empty()) {
    call.AddMetadata(std::string(kKeyHeader), api_key);
  }
}

// The status number is carried over unchanged as the base::Code, so callers can test the returned
// error by code.
base::Error statusError(const grpc::Status& st) {
  return base::Errorf(static_cast<base::Code>(st.error_code()),
                      "rpc error: code = {} desc = {}",
                      static_cast<int>(st.error_code()),
                      st.error_message());
}

}  // namespace

base::Error SetRemoteFaults(const std::string& target,
                            const std::string& api_key,
                            const std::filesystem::path& ca_cert,
                            const std::vector<Fault>& faults) {
  auto stub = adminStub(target, ca_cert);
  if (!stub.ok()) {
    return stub.error();
  }
  adminpb::SetFaultsRequest req;
  // The rules are sent in list order, which matters because the first one that fits a call wins.
  for (const auto& f : faults) {
    auto* out = req.add_faults();
    out->set_method(f.Method);
    out->set_code(static_cast<int32_t>(f.Code));
    out->set_reject(f.Reject);
    // The protocol carries whole milliseconds and the cast rounds toward zero: 1500 µs is sent as
    // 1, and anything under 1 ms as no delay.
    out->set_delay_ms(std::chrono::duration_cast<std::chrono::milliseconds>(f.Delay).count());
    out->set_count(f.Count);
    out->set_message(f.Message);
    out->set_late_ms(std::chrono::duration_cast<std::chrono::milliseconds>(f.LateAnswer).count());
  }
  grpc::ClientContext call;
  prepare(call, api_key);
  adminpb::SetFaultsReply reply;
  if (grpc::Status st = (*stub)->SetFaults(&call, req, &reply); !st.ok()) {
    return statusError(st);
  }
  return base::Ok();
}

base::Result<RemoteStats> GetRemoteStats(const std::string& target,
                                         const std::string& api_key,
                                         const std::filesystem::path& ca_cert) {
  auto stub = adminStub(target, ca_cert);
  if (!stub.ok()) {
    return stub.error();
  }
  grpc::ClientContext call;
  prepare(call, api_key);
  adminpb::StatsReply reply;
  if (grpc::Status st = (*stub)->Stats(&call, adminpb::StatsRequest(), &reply); !st.ok()) {
    return statusError(st);
  }
  RemoteStats out;
  out.Calls.insert(reply.calls().begin(), reply.calls().end());
  // A gateway that runs without a store leaves this field unset, which reads as 0.
  out.Entries = reply.entries();
  return out;
}

}  // namespace corvane::gatewaysrv
