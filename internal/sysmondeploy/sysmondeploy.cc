/*
 * Finds out whether a Sysmon service runs and, on request, installs Sysmon or hands it a changed
 * configuration. EnsureInstalled starts from the detection and takes one of three paths: refresh a
 * managed Sysmon, leave a foreign one alone, or download the program, check its signer, run it and
 * write the markers. The order matters: the program is run only after checkSigner accepts it, and
 * the marker of ownership is written only after detection has seen the new service. The detection
 * cache under mu_ is the only part of a Deployer that changes after construction.
 */
#include "internal/sysmondeploy/sysmondeploy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/authenticode/authenticode.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/unique_fd.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/authenticode.h"

namespace corvane::sysmondeploy {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;

// Asked in this order, so Sysmon64 is the one reported when both services run.
constexpr std::array<std::string_view, 2> kServiceNames = {"Sysmon64", "Sysmon"};
constexpr std::array<std::string_view, 2> kAcceptedSigners = {"Microsoft Corporation",
                                                              "Microsoft Windows Publisher"};

// Two lowercase digits for each byte, so 0x0a gives "0a". Stored configuration hashes are compared
// as text, so another form would make an unchanged configuration look changed.
std::string hexOf(const unsigned char* digest, unsigned int n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; i++) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Ends the digest: OpenSSL takes no more data on this context afterwards, so this is called
  // once, after the last Add.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &n);
    return hexOf(digest, n);
  }

 private:
  // A context from EVP_MD_CTX_new has to go back through EVP_MD_CTX_free, hence the deleter.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Hex();
}

// What a run of a program gave: its combined output, and an error when it could not run or
// ended with a non-zero code ("exit status N").
struct Outcome {
  Error err;
  std::string output;
};

// Keeps apart a program that could not be run (the runner's error, no output) and one that ended
// badly (its output beside "exit status N"), so that callers can quote what the program printed.
Outcome runProgram(platform::CommandRunner& runner,
                   const base::Context& ctx,
                   const std::vector<std::string>& argv) {
  auto r =
      runner.Run(ctx, argv, std::chrono::duration_cast<std::chrono::milliseconds>(kRunTimeout));
  if (!r.ok()) {
    return {r.error(), ""};
  }
  // Standard output comes first and error output after it, whatever order they were written in.
  Outcome o{Error(), r->out + r->err};
  if (r->exit_code != 0) {
    o.err = Error(fmt::format("exit status {}", r->exit_code));
  }
  return o;
}

// stat follows symbolic links, so a link to a regular file counts. A missing path, a folder or a
// failed stat gives false.
bool isRegularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{{"installed", s.Installed}};
  if (!s.Service.empty()) {
    j["service"] = s.Service;
  }
  j["managed_by_corvane"] = s.Managed;
  if (!s.Note.empty()) {
    j["note"] = s.Note;
  }
}

std::string WindowsDir(std::string_view system_root) {
  // A value made of separators only, such as "/", is emptied here and so ends in the default too.
  while (!system_root.empty() && (system_root.back() == '/' || system_root.back() == '\\')) {
    system_root.remove_suffix(1);
  }
  return std::string(system_root.empty() ? kDefaultWindowsDir : system_root);
}

std::vector<std::string> sysmonExeCandidates(std::string_view service,
                                             std::string_view windows_dir) {
  // The deployer passes a folder that WindowsDir has already cut; cutting it a second time changes
  // nothing.
  const std::string w = WindowsDir(windows_dir);
  std::vector<std::string> out;
  for (const std::string& dir : {w, w + "/System32"}) {
    // The service's own name leads, because installedSysmonExe takes the first file that exists.
    // For the service Sysmon64 the first two names are equal, which only means that one path is
    // looked at twice.
    for (const std::string& name :
         {std::string(service) + ".exe", std::string("Sysmon64.exe"), std::string("Sysmon.exe")}) {
      out.push_back(dir + "/" + name);
    }
  }
  return out;
}

// Refuses in three ways, each with its own message: no valid signature, a signer who is not
// accepted, and a signer who could not be read. A valid signature without a readable name is
// therefore not enough.
Error checkSigner(bool is_signed, std::string_view subject, std::string_view detail) {
  if (!is_signed) {
    return Errorf(
        base::Code::kPermissionDenied, "el binari descarregat NO té signatura vàlida ({})", detail);
  }
  // A subject of blanks, such as two spaces, skips the search and ends in the last refusal, which
  // gives the detail in place of a name.
  if (!base::TrimSpace(subject).empty()) {
    for (std::string_view accepted : kAcceptedSigners) {
      if (subject.find(accepted) != std::string_view::npos) {
        return Error();
      }
    }
    return Errorf(base::Code::kPermissionDenied,
                  "signat per {} i s'esperava {}",
                  base::Quote(subject),
                  kExpectedSigner);
  }
  return Errorf(base::Code::kPermissionDenied,
                "no s'ha pogut llegir el signant del binari ({}); no s'executa res que no es "
                "pugui atribuir a {}",
                detail,
                kExpectedSigner);
}

Deployer::Deployer(Options opts,
                   const base::Logger& log,
                   platform::ServiceManagerConnector services,
                   platform::CommandRunner& commands,
                   const base::Clock& clock)
    : url_(opts.URL.empty() ? std::string(kDefaultURL) : std::move(opts.URL)),
      config_path_(std::move(opts.ConfigPath)),
      install_dir_(std::move(opts.InstallDir)),
      windows_dir_(WindowsDir(opts.WindowsDir)),
      on_event_(std::move(opts.OnEvent)),
      extra_ca_file_(std::move(opts.ExtraCAFile)),
      log_(log),
      services_(std::move(services)),
      commands_(commands),
      clock_(clock) {}

// The constructor is private and std::make_unique cannot reach it, hence the plain new.
std::unique_ptr<Deployer> Deployer::New(Options opts,
                                        const base::Logger& log,
                                        platform::ServiceManagerConnector services,
                                        platform::CommandRunner& commands,
                                        const base::Clock& clock) {
  return std::unique_ptr<Deployer>(
      new Deployer(std::move(opts), log, std::move(services), commands, clock));
}

fs::path Deployer::downloadPath() const { return install_dir_ / "update" / "Sysmon64.exe"; }

void Deployer::event(std::string_view message) const {
  if (on_event_) {
    on_event_(kEventKind, message);
  }
}

// Reads the cache under the lock, asks the service manager without it, then locks again to store
// the answer. Two threads that find the cache too old may both ask; the answer stored last stays.
Status Deployer::Detect() {
  {
    base::MutexLock l(mu_);
    // An age of exactly kDetectTTL is already too old: after 29 seconds the stored answer is
    // returned, after 30 a new one is made.
    if (!base::IsZero(detect_at_) && clock_.Now() - detect_at_ < kDetectTTL) {
      return detect_st_;
    }
  }
  Status st = detectUncached();
  base::MutexLock l(mu_);
  detect_st_ = st;
  // The age counts from the end of the query, so a slow service manager does not shorten the life
  // of its answer.
  detect_at_ = clock_.Now();
  return st;
}

// Clears only the time. The old status stays in detect_st_, but Detect tests for the zero time
// before it would return it.
void Deployer::invalidateDetect() {
  base::MutexLock l(mu_);
  detect_at_ = base::Time();
}

// A missing connector, an unreachable service manager and a service that cannot be opened or
// queried all come out as "not installed". Of these only the unreachable manager leaves a trace,
// in the debug log.
Status Deployer::detectUncached() {
  if (!services_) {
    return Status{};
  }
  auto manager = services_();
  if (!manager.ok()) {
    log_.Debug("no s'ha pogut consultar el gestor de serveis", {{"err", manager.error()}});
    return Status{};
  }
  // A stopped Sysmon counts as not installed.
  std::string found;
  for (std::string_view name : kServiceNames) {
    auto handle = (*manager)->Open(std::string(name));
    if (!handle.ok()) {
      continue;
    }
    auto state = (*handle)->Query();
    if (state.ok() && *state == platform::ServiceState::kRunning) {
      found = name;
      break;
    }
  }
  if (found.empty()) {
    return Status{};
  }
  // Whose Sysmon it is depends on this file alone, and on its existence, not its content. Without
  // it the agent treats even its own installation as foreign.
  if (!isRegularFile(install_dir_ / "config" / "sysmon_managed")) {
    return Status{true, found, false, std::string(kForeignNote)};
  }
  return Status{true, found, true, ""};
}

// Decides on a detection that may come from the cache. On the installation path a failing step
// returns at once, before the markers are written, so a failed attempt never claims ownership.
Error Deployer::EnsureInstalled(const base::Context& ctx) {
  Status st = Detect();
  if (st.Installed && st.Managed) {
    return refreshConfigIfChanged(ctx, st);
  }
  if (st.Installed) {
    log_.Warn("Sysmon ja instal·lat per un tercer; no se'n toca la configuració",
              {{"servei", st.Service}});
    event(fmt::format(
        "Sysmon ja present (servei {}), gestionat externament. {}", st.Service, st.Note));
    return Error();
  }

  struct stat cfg_st {};
  // Checked before the download, since the installer needs this file as an argument. An empty
  // ConfigPath fails here as well.
  if (::stat(config_path_.c_str(), &cfg_st) != 0) {
    return Errorf("falta el fitxer de configuració de Sysmon: {}",
                  base::ErrnoError(errno, "stat", config_path_.string()));
  }

  log_.Info("desplegant Sysmon", {{"url", url_}});
  event("instal·lant Sysmon (descàrrega des de Microsoft)");
  auto exe = download(ctx);
  if (!exe.ok()) {
    event(fmt::format("descàrrega fallida: {}", exe.error()));
    return exe.error();
  }

  // A verifier of its own: no revocation lists to consult, no cache shared with the scans.
  authenticode::Result verdict;
  auto trust =
      platform::NewCodeTrust(authenticode::DefaultTrustSources(install_dir_ / "certs"), clock_);
  struct stat exe_st {};
  // Roots that do not load and a file that cannot be examined become an unsigned verdict, so they
  // take the same way out as a bad signature: the file is deleted, an event is sent and nothing is
  // run.
  if (!trust.ok()) {
    verdict = {false,
               "",
               fmt::format("no s'han pogut carregar els certificats de signatura de codi: {}",
                           trust.error())};
  } else if (::stat(exe->c_str(), &exe_st) != 0) {
    verdict = {false, "", base::ErrnoError(errno, "stat", exe->string()).Message()};
  } else {
    auto verifier = authenticode::Verifier::New(
        std::shared_ptr<const platform::CodeTrust>(std::move(*trust)), false, clock_);
    verdict = verifier->Verify(exe->string(), exe_st.st_size, exe_st.st_mtim.tv_sec);
  }
  if (Error err = checkSigner(verdict.Signed, verdict.Subject, verdict.Detail)) {
    (void)::unlink(exe->c_str());
    event(fmt::format("instal·lació ABORTADA: {}", err));
    return err;
  }
  log_.Info("binari de Sysmon verificat", {{"signant", verdict.Subject}});

  // -i installs with the given configuration; -accepteula accepts the licence without a prompt,
  // which nobody could answer in an unattended run.
  Outcome run =
      runProgram(commands_, ctx, {exe->string(), "-accepteula", "-i", config_path_.string()});
  // Done before the result is looked at. The "not installed" answer from the start of this call
  // may still be in the cache, and the Detect below would return it for a service that now runs.
  invalidateDetect();
  if (run.err) {
    Error err = Errorf("instal·lant Sysmon: {} ({})", run.err, base::TrimSpace(run.output));
    event(fmt::format("instal·lació fallida: {}", err));
    return err;
  }

  // Exit code 0 is not enough: the service has to be running before the agent marks it as its own.
  if (!Detect().Installed) {
    Error err("Sysmon no apareix com a servei després d'instal·lar-lo");
    event(err.Message());
    return err;
  }
  const fs::path config_dir = install_dir_ / "config";
  (void)base::MkdirAll(config_dir, 0755);
  const base::Time now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  (void)base::WriteFileAtomic(config_dir / "sysmon_managed", base::FormatRFC3339Nano(now), 0600);
  // With no hash file to compare, the next refreshConfigIfChanged applies the configuration again,
  // so a file that cannot be read here costs one extra run.
  if (auto text = base::ReadFile(config_path_); text.ok()) {
    (void)base::WriteFileAtomic(config_dir / "sysmon_config_hash", sha256Hex(*text), 0600);
  }
  // The detection made before the marker existed would show the new Sysmon as someone else's.
  invalidateDetect();
  log_.Info("Sysmon instal·lat correctament");
  event(fmt::format(
      "Sysmon instal·lat i verificat (signant: {}). La detecció de processos de vida curta ja és "
      "operativa.",
      verdict.Subject));
  return Error();
}

// Writes and hashes the body piece by piece as it arrives, so the whole program is never held
// here. The path is returned only after the file has been closed without error.
base::Result<fs::path> Deployer::download(const base::Context& ctx) {
  const fs::path dir = install_dir_ / "update";
  // The chmod that follows sets the mode also on a folder that was there before.
  if (Error err = base::MkdirAll(dir, 0700)) {
    return err;
  }
  // Only the agent may put a program here that it is about to run.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::ErrnoError(errno, "chmod", dir.string());
  }
  const fs::path target = downloadPath();

  // The file is made with the first byte of a 200 answer, so a refused download leaves what was
  // there before.
  base::UniqueFd fd;
  bool created = false;
  Sha256 hash;
  int64_t written = 0;
  // O_NOFOLLOW makes the open fail when the target itself is a symbolic link, O_TRUNC drops an
  // earlier download, and O_CLOEXEC keeps the descriptor out of programs started later.
  auto open = [&]() -> Error {
    // Owner only; executable, as it is run next.
    fd = base::UniqueFd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) {
      return base::ErrnoError(errno, "open", target.string());
    }
    created = true;
    return Error();
  };
  // A body above MaxBodyBytes is cut, not refused. The cut file loses the signature at its end and
  // is then turned down by the signature check.
  httpclient::Options o{
      .UserAgent = "Corvane-Sysmon",
      .Timeout = kDownloadTimeout,
      .MaxBodyBytes = kMaxDownloadBytes,
      .ExtraCAFile = extra_ca_file_,
  };
  auto res = httpclient::Get(ctx, url_, o, [&](std::string_view piece) -> Error {
    if (!created) {
      if (Error err = open()) {
        return err;
      }
    }
    hash.Add(piece);
    // write may take only part of the piece, so the rest is offered again until none is left; an
    // interruption by a signal is no failure.
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return base::ErrnoError(errno, "write", target.string());
      }
      piece.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return Error();
  });
  Error err = res.ok() ? Error() : res.error();
  if (!err && res->Status != 200) {
    return Errorf(base::Code::kUnavailable, "resposta {}", res->StatusLine);
  }
  if (!err && !created) {
    err = open();  // an empty answer is an empty file, which the signature check refuses
  }
  // The mode given to open counts only for a new file and is narrowed by the umask; an existing
  // file keeps its own until this call.
  if (!err && ::fchmod(fd.get(), 0700) != 0) {
    err = base::ErrnoError(errno, "chmod", target.string());
  }
  // release comes first so that the UniqueFd does not close the same number again. The result
  // counts, as a write error may surface only at close, and Linux refuses to run a file still open
  // for writing.
  if (!err && ::close(fd.release()) != 0) {
    err = base::ErrnoError(errno, "close", target.string());
  }
  if (err) {
    if (created) {
      fd = base::UniqueFd();
      (void)::unlink(target.c_str());
    }
    return err;
  }
  std::string digest = hash.Hex();
  log_.Info("Sysmon descarregat",
            {{"bytes", written}, {"sha256", digest.substr(0, 16) + "\xE2\x80\xA6"}});
  return target;
}

// Runs Sysmon with -c only when the file's hash differs from the stored one. An unreadable
// configuration or a missing program is logged and counts as success; a failed run is an error. In
// none of these cases is the hash replaced, so the next call tries again.
Error Deployer::refreshConfigIfChanged(const base::Context& ctx, const Status& st) {
  auto text = base::ReadFile(config_path_);
  if (!text.ok()) {
    log_.Warn("no s'ha pogut llegir la config de Sysmon per comparar", {{"err", text.error()}});
    return Error();
  }
  const std::string hash = sha256Hex(*text);
  const fs::path hash_file = install_dir_ / "config" / "sysmon_config_hash";
  // The trim lets a stored hash with a newline at its end match. A missing or unreadable hash file
  // counts as a change.
  if (auto applied = base::ReadFile(hash_file); applied.ok() && base::TrimSpace(*applied) == hash) {
    return Error();
  }
  const std::string exe = installedSysmonExe(st.Service);
  if (exe.empty()) {
    log_.Warn("no s'ha trobat el binari de Sysmon per reaplicar la config",
              {{"candidats", sysmonExeCandidates(st.Service, windows_dir_)}});
    event(
        "AVÍS: no s'ha trobat el binari de Sysmon a cap ubicació coneguda; la config no s'ha pogut "
        "actualitzar");
    return Error();
  }
  event("actualitzant la configuració de Sysmon (canvi al filtre)");
  Outcome run = runProgram(commands_, ctx, {exe, "-c", config_path_.string()});
  if (run.err) {
    Error err =
        Errorf("reaplicant config de Sysmon: {} ({})", run.err, base::TrimSpace(run.output));
    event(fmt::format("actualització de config FALLIDA: {}", err));
    return err;
  }
  (void)base::WriteFileAtomic(hash_file, hash, 0600);
  log_.Info("configuració de Sysmon actualitzada");
  event("configuració de Sysmon actualitzada correctament");
  return Error();
}

std::string Deployer::installedSysmonExe(std::string_view service) const {
  for (const std::string& candidate : sysmonExeCandidates(service, windows_dir_)) {
    if (isRegularFile(candidate)) {
      return candidate;
    }
  }
  return "";
}

}  // namespace corvane::sysmondeploy
