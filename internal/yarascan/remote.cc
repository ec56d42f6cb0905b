/*
 * Uploads files to a gateway over gRPC to be matched against YARA rules and turns the reply into
 * local matches. A successful probe sets a flag, and single-file and directory scans share one
 * private path that refuses to work while the flag is clear. That path checks the file by name,
 * reads a bounded copy, obtains a client, makes the call and copies the matches out. The flag is
 * the scanner's only member that changes after construction, and a reader-writer lock guards it. A
 * failed probe clears it again, whereas a failed upload leaves it as it was.
 */
#include "internal/yarascan/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/base/digest.h"
#include "internal/base/mutex.h"
#include "internal/base/unique_fd.h"

namespace corvane::yarascan {

namespace {

namespace pb = zoze::logs::v1;

constexpr int64_t kMiB = 1048576;

// When `too_large` is set, `content` holds the first max + 1 bytes and not the whole file, so it
// must not be uploaded.
struct Upload {
  std::string content;
  platform::FileID id;
  bool too_large = false;
};

// Reads the file that `path` names, at most `max` bytes: one more means it grew past the limit.
base::Result<Upload> readUpload(const std::string& path, int64_t max) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, so the type check below
  // gets its chance to reject it. O_NOCTTY stops a terminal from becoming the controlling one.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return base::ErrnoError(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::ErrnoError(errno, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a device under a file's name: nothing that could be uploaded as a file.
    return base::Error(path + ": no és un fitxer regular", base::Code::kInvalidArgument);
  }
  Upload up;
  // Taken from the open descriptor, so the identity and the bytes belong to the same file even if
  // the path is replaced meanwhile.
  up.id = platform::FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // Until the end of the file, which may have grown since it was examined.
  const size_t limit = static_cast<size_t>(max) + 1;
  // The spare byte lets an unchanged file finish without growing the buffer: for 100 bytes the
  // buffer is 101, the first read gives 100 and the second, with one byte free, gives 0 for the
  // end.
  up.content.resize(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, limit));
  size_t got = 0;
  while (got < limit) {
    // A full buffer has to grow before the next read, because a read of zero bytes returns 0 and
    // would pass for the end of the file.
    if (got == up.content.size()) {
      up.content.resize(std::min(up.content.size() * 2, limit));
    }
    ssize_t n = ::read(fd.get(), up.content.data() + got, up.content.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::ErrnoError(errno, "read", path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  up.too_large = got > static_cast<size_t>(max);
  up.content.resize(got);
  return up;
}

// Callers hold it as a Scanner and reach Probe by casting to Prober. The provider is held by
// reference, not owned.
class Remote final : public Scanner, public Prober {
 public:
  Remote(RemoteClientProvider& provider, std::string agent_id, int64_t max_bytes, base::Logger log)
      : provider_(provider),
        agent_id_(std::move(agent_id)),
        log_(std::move(log)),
        max_bytes_(max_bytes) {}

  // Calls the same ScanFile method as a real upload, with a single zero byte as content, and looks
  // at the call status alone. The previous confirmation stays in force until the outcome is known.
  base::Error Probe(const base::Context& ctx) override {
    auto client = provider_.YaraScanningClient(ctx);
    if (!client.ok()) {
      setConfirmed(false);
      return base::Errorf("connexió amb el Gateway: {}", client.error());
    }
    sender::CallContext call(ctx, kRemoteProbeTimeout);
    provider_.AuthContext(*call.get());
    pb::FileScanRequest req;
    req.set_agent_id(agent_id_);
    req.set_path("__probe__");
    req.set_trigger("capability-probe");
    req.set_content(std::string(1, '\0'));
    pb::FileScanResult res;
    grpc::Status st = (*client)->ScanFile(call.get(), req, &res);
    if (!st.ok()) {
      setConfirmed(false);
      base::Error err = sender::StatusError(st);
      if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        return base::Errorf(
            "el Gateway connectat no implementa YaraScanning (versió sense Opció B, o encara no "
            "actualitzat): {}",
            err);
      }
      return base::Errorf("comprovació de YaraScanning: {}", err);
    }
    // Whatever the answer says, the service is there.
    setConfirmed(true);
    return base::Ok();
  }

  // The lock covers just this read, so a probe on another thread may change the flag right after;
  // an upload already past the check carries on.
  bool Available() const override {
    base::ReaderLock lock(mu_);
    return confirmed_;
  }
  base::Error Close() override { return base::Ok(); }
  bool HasMemoryRules() const override { return false; }
  base::Error Reload() override { return base::Ok(); }

  // Each path handed to the callback repeats the availability check, so a probe that fails during
  // the walk turns the remaining uploads into errors.
  ScanResults ScanDirectory(const base::Context& ctx, const std::string& root) override {
    // No size limit in the walk: the upload limit applies, with its own note.
    return ScanTree(
        ctx, root, 0, [&](const std::string& path) { return scanPath(ctx, path, "sweep"); });
  }
  base::Result<std::vector<Match>> ScanFile(const base::Context& ctx,
                                            const std::string& path) override {
    return scanPath(ctx, path, "manual");
  }
  base::Result<std::vector<Match>> ScanProcess(const base::Context&, int32_t) override {
    return base::Error(
        "escaneig de memòria no disponible en mode remot (yara_mode=remote): enviar bolcats de "
        "memòria de processos al Gateway és un risc de privadesa deliberadament no assumit; "
        "useu el build -tags yara si cal aquesta capacitat",
        base::Code::kUnimplemented);
  }
  ScanResults ScanProcesses(const base::Context&) override {
    return {.matches = {},
            .err = base::Error("escaneig de memòria no disponible en mode remot (yara_mode=remote)",
                               base::Code::kUnimplemented)};
  }

 private:
  void setConfirmed(bool v) {
    base::WriterLock lock(mu_);
    confirmed_ = v;
  }

  void skipLarge(const std::string& path, int64_t size) const {
    log_.Debug("fitxer massa gran per a l'escaneig remot, s'omet",
               {{"path", path}, {"size", size}, {"max", max_bytes_}});
  }

  // An empty list means either that the gateway found nothing or that the file was skipped as
  // empty or too large. Everything else that prevents a scan is an error.
  base::Result<std::vector<Match>> scanPath(const base::Context& ctx,
                                            const std::string& path,
                                            const std::string& trigger) {
    if (!Available()) {
      return base::Error(
          "motor YARA remot no confirmat contra el Gateway (Probe() no ha tingut èxit)");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("stat {}: {}", path, base::ErrnoError(errno, "stat", path));
    }
    if (S_ISDIR(st.st_mode)) {
      return base::Errorf("{} és un directori", path);
    }
    const int64_t size = st.st_size;
    if (size == 0) {
      return std::vector<Match>{};
    }
    // The limit itself is allowed: with 26214400 a file of exactly that size is uploaded and one
    // of 26214401 is skipped.
    if (size > max_bytes_) {
      skipLarge(path, size);
      return std::vector<Match>{};
    }
    auto up = readUpload(path, max_bytes_);
    if (!up.ok()) {
      return base::Errorf("llegint {}: {}", path, up.error());
    }
    // Reached when the file grew between the check by name and the read. The size logged is then
    // the limit plus one, where reading stopped.
    if (up->too_large) {
      skipLarge(path, static_cast<int64_t>(up->content.size()));
      return std::vector<Match>{};
    }

    // Asked for after the file has been read, so a skipped or unreadable file needs no gateway
    // connection.
    auto client = provider_.YaraScanningClient(ctx);
    if (!client.ok()) {
      return base::Errorf("connexió amb el Gateway: {}", client.error());
    }
    sender::CallContext call(ctx, kRemoteUploadTimeout);
    provider_.AuthContext(*call.get());
    pb::FileScanRequest req;
    req.set_agent_id(agent_id_);
    req.set_path(path);
    req.set_trigger(trigger);
    // The digest and the size must be taken before the content is moved into the request below;
    // afterwards the string can no longer be relied on. The identity in `up` stays usable for the
    // matches.
    req.set_sha256(base::SHA256Hex(up->content));
    // The size of what is sent, should the file have changed since it was examined.
    req.set_size_bytes(static_cast<int64_t>(up->content.size()));
    req.set_content(std::move(up->content));
    pb::FileScanResult res;
    grpc::Status status = (*client)->ScanFile(call.get(), req, &res);
    if (!status.ok()) {
      return base::Errorf("ScanFile remot: {}", sender::StatusError(status));
    }
    // A refusal arrives in a call that itself succeeded, so it needs its own check; without it a
    // refused file would look like one with no matches.
    if (!res.accepted()) {
      return base::Errorf("el Gateway ha rebutjat l'escaneig: {}", res.message());
    }
    std::vector<Match> out;
    out.reserve(static_cast<size_t>(res.matches_size()));
    for (const pb::YaraMatch& m : res.matches()) {
      Match match;
      match.Rule = m.rule();
      match.Namespace = m.namespace_();
      match.Tags.assign(m.tags().begin(), m.tags().end());
      match.Meta.insert(m.meta().begin(), m.meta().end());
      match.FilePath = path;
      // What was uploaded: a quarantine must find this file, not one put there since.
      match.File = up->id;
      out.push_back(std::move(match));
    }
    return out;
  }

  RemoteClientProvider& provider_;
  const std::string agent_id_;
  const base::Logger log_;
  const int64_t max_bytes_;
  mutable base::SharedMutex mu_;
  bool confirmed_ GUARDED_BY(mu_) = false;
};

// Forwards both calls to a sender it does not own, which keeps the scanner dependent on the small
// interface alone.
class SenderClients final : public RemoteClientProvider {
 public:
  explicit SenderClients(sender::Sender& s) : s_(s) {}
  void AuthContext(grpc::ClientContext& call) const override { s_.AuthContext(call); }
  base::Result<std::unique_ptr<pb::YaraScanning::Stub>> YaraScanningClient(
      const base::Context& ctx) override {
    return s_.YaraScanningClient(ctx);
  }

 private:
  sender::Sender& s_;
};

}  // namespace

std::unique_ptr<RemoteClientProvider> SenderProvider(sender::Sender& s) {
  return std::make_unique<SenderClients>(s);
}

std::unique_ptr<Scanner> NewRemote(RemoteClientProvider& provider,
                                   std::string agent_id,
                                   int64_t max_upload_mb,
                                   const base::Logger& log) {
  // Zero and negative values take the default, so 0 gives 25 and a limit of 25 * 1048576 =
  // 26214400 bytes. The cap stops at the largest value minus one because readUpload adds one to
  // it.
  int64_t mb = max_upload_mb < 1 ? kDefaultMaxUploadMB : max_upload_mb;
  // A limit beyond what fits in bytes means no practical limit.
  int64_t max = mb > std::numeric_limits<int64_t>::max() / kMiB - 1
                    ? std::numeric_limits<int64_t>::max() - 1
                    : mb * kMiB;
  return std::make_unique<Remote>(
      provider, std::move(agent_id), max, log.With({{"component", "yara-remote"}}));
}

}  // namespace corvane::yarascan
