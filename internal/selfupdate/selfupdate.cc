/*
 * Keeps the agent up to date from a signed manifest. Run repeats Check on a jittered interval;
 * Check lets one pass through at a time, and check fetches the manifest, verifies its signature,
 * compares versions and hands a newer one to apply, which downloads the installer, compares its
 * length and hash with the manifest and starts it silently. Progress is kept under mu_ for State
 * to report, and the lock is not held across network or disk work. A small state file carries the
 * last attempted pair of versions over a restart, so an installer that changes nothing is not
 * started again and again.
 */
#include "internal/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/unique_fd.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/peversion.h"

#ifndef CORVANE_UPDATE_PUBLIC_KEY
#error "CORVANE_UPDATE_PUBLIC_KEY must name the publisher's Ed25519 public key (base64)"
#endif

namespace corvane::selfupdate {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;

// Appended to the start error in the state and the event, hence the leading space and dash. The
// error returned by apply does not carry it.
constexpr std::string_view kAppControlAdvice =
    " — SEMBLA un bloqueig per política de Control d'Aplicacions (WDAC/AppLocker), no un error "
    "transitori: tornarà a fallar mentre l'instal·lador no estigui signat o no hi hagi una "
    "excepció per a Corvane. Cal signar el binari (Authenticode) o que un administrador afegeixi "
    "una excepció a la política per a aquesta màquina.";

// Standard base64 with padding, nothing else accepted.
base::Result<std::string> decodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  // An empty text passes and decodes to an empty string; Verify then refuses it by its length.
  if (s.size() % 4 != 0) {
    return Error("longitud no múltiple de 4");
  }
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // Padding counts only in the last group and only as its third or fourth character. Anywhere
      // else "=" reaches the check below, where it has no value and is refused.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      // Once a "=" was seen, another character in the group is an error, so "AB=C" is refused.
      if (pad > 0 || (v[k] = value(c)) < 0) {
        return Error("caràcter no vàlid");
      }
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5 and 46, so n is
    // 0x4D616E, the bytes of "Man". Each "=" drops one byte from the end.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2)
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1)
      out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool verifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) {
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument must be null, and the message goes in
  // whole through the one-shot EVP_DigestVerify. Only a result of 1 counts as verified; zero and
  // negative results both mean failure.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx,
                             reinterpret_cast<const unsigned char*>(sig.data()),
                             sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Lower-case hexadecimal SHA-256 and length of a file.
struct FileDigest {
  std::string SHA256;
  int64_t Size = 0;
};

// Reads the file in blocks of 65536 bytes and counts Size from the bytes that were hashed, so both
// values describe the same read.
base::Result<FileDigest> digestFile(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::ErrnoError(errno, "open", path.string());
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Error("SHA-256 no disponible", base::Code::kInternal);
  }
  FileDigest d;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Kept before the context is freed, since that call may change errno.
      int e = errno;
      EVP_MD_CTX_free(ctx);
      return base::ErrnoError(e, "read", path.string());
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    d.Size += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  d.SHA256 = base::HexLower(md, len);
  return d;
}

// The product version of an installer's version resource.
base::Result<std::string> fileProductVersion(const fs::path& path) {
  auto info = platform::ReadFileVersionInfo(path.string());
  if (!info.ok()) {
    return Errorf("sense informació de versió: {}", info.error());
  }
  auto translations = info->Translations();
  if (translations.empty()) {
    return Error("sense taula de traduccions");
  }
  auto [lang, code_page] = translations.front();
  auto value =
      info->Query(fmt::format("\\StringFileInfo\\{:04x}{:04x}\\ProductVersion", lang, code_page));
  if (!value) {
    return Error("sense ProductVersion");
  }
  return *value;
}

// The offered and running versions recorded by the last installer start.
bool alreadyTried(const fs::path& state_file, std::string_view offered, std::string_view current) {
  auto text = base::ReadFile(state_file);
  if (!text.ok()) {
    return false;
  }
  std::string_view t = base::TrimSpace(*text);
  size_t bar = t.find('|');
  if (bar == std::string_view::npos) {
    return false;
  }
  return t.substr(0, bar) == offered && t.substr(bar + 1) == current;
}

// Each call moves the state by a fixed step and returns a scrambled copy of it. It serves to
// spread delays, not to produce secrets.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

}  // namespace

// The key is still base64 text here and is decoded on each Verify, so a malformed one shows up as
// a failed check of a manifest, not at start.
std::string_view BuiltInPublicKey() { return CORVANE_UPDATE_PUBLIC_KEY; }

base::Result<Manifest> ParseManifest(std::string_view text) {
  // The last argument turns exceptions off: bad input gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return Error("no és JSON vàlid");
  }
  if (!j.is_object()) {
    return Error("no és un objecte JSON");
  }
  Manifest m;
  // A missing or null key leaves the field at its default and is no error; a value of another type
  // is. Required fields are checked for presence in Verify, after the signature.
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return Error();
    }
    if (!it->is_string()) {
      return Errorf("\"{}\" no és un text", key);
    }
    out = it->get<std::string>();
    return Error();
  };
  for (auto [key, field] : {std::pair{"version", &m.Version},
                            std::pair{"released_at", &m.ReleasedAt},
                            std::pair{"url", &m.URL},
                            std::pair{"sha256", &m.SHA256},
                            std::pair{"min_version", &m.MinVersion},
                            std::pair{"notes", &m.Notes},
                            std::pair{"signature", &m.Signature}}) {
    if (Error err = str(key, *field)) {
      return err;
    }
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // An unsigned number above INT64_MAX would turn negative in the conversion, so it is refused,
    // as is a fraction such as 10.5. Zero and negative sizes pass here and are refused by Verify.
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      m.Size = it->get<int64_t>();
    } else {
      return Error("\"size\" no és un enter de 64 bits");
    }
  }
  return m;
}

// The exact bytes the signature covers: tag, version, URL, hash, size and minimum version, joined
// by newlines with none at the end. A change of order, separator or case breaks the verification
// of manifests already signed. The hash is lower-cased so that its spelling in the manifest does
// not matter. ReleasedAt and Notes stay outside, so no decision may rest on them.
std::string SignedPayload(const Manifest& m) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}",
                     kPayloadTag,
                     m.Version,
                     m.URL,
                     base::ToLowerASCII(m.SHA256),
                     m.Size,
                     m.MinVersion);
}

Error Verify(const Manifest& m, std::string_view public_key_b64) {
  auto key = decodeBase64(public_key_b64);
  if (!key.ok() || key->size() != 32) {
    return Error("clau pública incrustada invàlida");
  }
  auto sig = decodeBase64(base::TrimSpace(m.Signature));
  if (!sig.ok()) {
    return Error("signatura no és base64 vàlid");
  }
  if (sig->size() != 64) {
    return Errorf("mida de signatura incorrecta ({})", sig->size());
  }
  if (!verifyEd25519(*key, *sig, SignedPayload(m))) {
    return Error("la signatura no correspon al contingut del manifest");
  }
  // Checked only after the signature, so an incomplete manifest reported here is one the key
  // holder really signed. The hash must have the 64 digits of a SHA-256 in hexadecimal.
  if (m.Version.empty() || m.URL.empty() || m.SHA256.size() != 64 || m.Size <= 0) {
    return Error("manifest signat però incomplet");
  }
  if (!base::ToLowerASCII(m.URL).starts_with("https://")) {
    return Error("la URL de l'instal·lador no és HTTPS");
  }
  return Error();
}

// Accepts exactly three numeric parts; a suffix from "+" or "-" on is dropped, so "1.4.0-rc1" is
// read as 1.4.0 and compares equal to it.
base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The search starts at the second character, so a leading sign is not taken for a suffix;
  // "-1.2.3" keeps it and fails the digit test.
  size_t cut = t.size() > 1 ? t.find_first_of("+-", 1) : std::string_view::npos;
  if (cut != std::string_view::npos) {
    t = t.substr(0, cut);
  }
  auto bad = [&] { return Errorf("versió amb format inesperat: {}", base::Quote(t)); };
  int64_t parts[3];
  std::string_view rest = t;
  for (int i = 0; i < 3; i++) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return bad();
    }
    std::string_view p = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Eighteen digits always fit in 64 bits, so stoll below cannot go out of range.
    if (p.empty() || p.size() > 18 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    parts[i] = std::stoll(std::string(p));
  }
  return Version{parts[0], parts[1], parts[2]};
}

// Recognises the block by fragments of the message in Spanish, Catalan and English, whatever the
// error code. Both check, to count blocks, and apply, to add its advice, rely on it, so the
// system's text must survive in errors passed upwards.
bool LooksLikeAppControlBlock(std::string_view error_text) {
  std::string lower = base::ToLowerASCII(error_text);
  for (std::string_view needle : {"directiva de control de aplicaciones",
                                  "control de aplicaciones",
                                  "directiva de control d'aplicacions",
                                  "control d'aplicacions",
                                  "application control policy",
                                  "blocked by policy",
                                  "code integrity"}) {
    if (lower.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

PruneResult PruneUpdateDirs(const fs::path& dir, int keep) {
  PruneResult r;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist yet has nothing to prune and is no error.
    if (ec != std::errc::no_such_file_or_directory) {
      r.Err = Errorf("llegint {}: {}", dir.string(), ec.message());
    }
    return r;
  }
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> found;
  for (const fs::directory_entry& e : it) {
    std::error_code tec;
    // Only real directories with the download prefix are candidates; symbolic links and other
    // content of the directory are left alone.
    if (!e.path().filename().string().starts_with(kDownloadPrefix) || !e.is_directory(tec) ||
        e.is_symlink(tec)) {
      continue;
    }
    fs::file_time_type t = e.last_write_time(tec);
    // An entry whose time cannot be read counts as the oldest, so it is among the first to go.
    found.push_back({e.path(), tec ? fs::file_time_type::min() : t});
  }
  std::stable_sort(
      found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  // The list is newest first, so the first keep entries survive: with keep 2 and five directories,
  // indexes 2 to 4 are removed. A negative keep is taken as 0 and removes them all.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < found.size(); i++) {
    std::error_code rec;
    fs::remove_all(found[i].path, rec);
    if (rec) {
      // Only the first failure is reported, but the remaining directories are still tried.
      if (!r.Err) {
        r.Err = Errorf("esborrant {}: {}", found[i].path.string(), rec.message());
      }
      continue;
    }
    r.Removed++;
  }
  return r;
}

std::unique_ptr<Updater> Updater::New(Options opts,
                                      const base::Logger& log,
                                      const base::Clock& clock) {
  return std::unique_ptr<Updater>(new Updater(std::move(opts), log, clock));
}

// Replaces unusable options with working ones: an interval below one hour becomes six hours, a
// negative jitter becomes none, and a missing event callback becomes one that does nothing, so
// event can call it without a test.
Updater::Updater(Options opts, const base::Logger& log, const base::Clock& clock)
    : url_(opts.URL.empty() ? std::string(kDefaultURL) : opts.URL),
      current_(opts.Current),
      state_file_(opts.StateFile),
      interval_(opts.IntervalHours < 1 ? std::chrono::hours(6)
                                       : std::chrono::hours(opts.IntervalHours)),
      jitter_(opts.JitterMinutes < 0 ? std::chrono::minutes(0)
                                     : std::chrono::minutes(opts.JitterMinutes)),
      on_event_(opts.OnEvent ? opts.OnEvent : [](std::string_view, std::string_view) {}),
      public_key_(opts.PublicKey.empty() ? std::string(BuiltInPublicKey()) : opts.PublicKey),
      extra_ca_file_(opts.ExtraCAFile),
      runner_(opts.Runner),
      manifest_timeout_(opts.ManifestTimeout),
      download_timeout_(opts.DownloadTimeout),
      log_(log),
      clock_(clock),
      state_(kStateIdle) {
  auto seed = base::SecureRandomBytes(sizeof(uint64_t));
  // The clock value is the fallback seed for when no random bytes can be had. Delays then remain
  // spread, only more predictably.
  uint64_t s = static_cast<uint64_t>(clock.Now().time_since_epoch().count());
  if (seed.ok()) {
    std::memcpy(&s, seed->data(), sizeof s);
  }
  base::MutexLock lock(mu_);
  rng_ = s;
}

void Updater::SetBeforeInstall(BeforeInstallFunc fn) {
  base::MutexLock lock(mu_);
  before_install_ = std::move(fn);
}

base::Duration Updater::nextDelay() {
  // Besides meaning no jitter, this keeps the modulo below from dividing by zero. The result runs
  // from 0 up to, but not including, jitter_.count().
  if (jitter_.count() <= 0) {
    return base::Duration(0);
  }
  base::MutexLock lock(mu_);
  return base::Duration(
      static_cast<int64_t>(splitmix(rng_) % static_cast<uint64_t>(jitter_.count())));
}

// A sibling of the directory that holds the state file: for /x/y/z it is /x/update.
fs::path Updater::updateDir() const { return state_file_.parent_path().parent_path() / "update"; }

// Replaces state and error together, so a call without an error clears the previous one. It takes
// mu_ itself; code that already holds the lock, as in the postponed branch of check, writes the
// two fields directly.
void Updater::setState(std::string_view state, std::string last_error) {
  base::MutexLock lock(mu_);
  state_ = std::string(state);
  last_error_ = std::move(last_error);
}

void Updater::event(std::string_view message) const { on_event_("ACTUALITZA", message); }

nlohmann::json Updater::State() const {
  base::MutexLock lock(mu_);
  nlohmann::json j{{"state", state_}, {"url", url_}, {"current", current_}};
  if (!available_.empty()) {
    j["available"] = available_;
  }
  if (!last_error_.empty()) {
    j["last_error"] = last_error_;
  }
  if (!base::IsZero(last_check_)) {
    j["last_check"] = base::FormatRFC3339Nano(last_check_);
  }
  return j;
}

Error Updater::Run(const base::Context& ctx) {
  PruneResult pr = PruneUpdateDirs(updateDir(), kKeepDownloads);
  if (pr.Err) {
    log_.Warn("no s'han pogut purgar directoris d'actualització antics", {{"err", pr.Err}});
  }
  if (pr.Removed > 0) {
    log_.Info("directoris d'actualització antics purgats a l'arrencada",
              {{"esborrats", pr.Removed}});
  }
  // A sleep that returns false ends the loop without an error, here and after each check. A failed
  // check is only logged, and the next one comes at the usual interval.
  if (!clock_.Sleep(ctx, kFirstCheckDelay + nextDelay())) {
    return Error();
  }
  for (;;) {
    if (Error err = Check(ctx)) {
      log_.Warn("comprovació d'actualització fallida", {{"err", err}});
    }
    if (!clock_.Sleep(ctx, interval_ + nextDelay())) {
      return Error();
    }
  }
}

Error Updater::Check(const base::Context& ctx) {
  bool expected = false;
  // Swaps false for true in one step, so of two simultaneous callers one proceeds and the other is
  // told at once that a check is running, without waiting.
  if (!checking_.compare_exchange_strong(expected, true)) {
    return Error("ja hi ha una comprovació d'actualització en curs",
                 base::Code::kFailedPrecondition);
  }
  Error err = check(ctx);
  checking_ = false;
  return err;
}

base::Result<Manifest> Updater::fetchManifest(const base::Context& ctx) {
  httpclient::Options o{.UserAgent = "Corvane-SelfUpdate/" + current_,
                        .Timeout = manifest_timeout_,
                        .MaxBodyBytes = kMaxManifestBytes,
                        .ExtraCAFile = extra_ca_file_};
  auto got = httpclient::Fetch(ctx, url_, o);
  if (!got.ok()) {
    return got.error();
  }
  if (got->response.Status != 200) {
    return Errorf("manifest: resposta {}", got->response.StatusLine);
  }
  auto m = ParseManifest(got->body);
  if (!m.ok()) {
    // A body cut at the limit normally shows up as broken JSON, so the message names the limit as
    // the likely cause.
    if (got->response.Truncated) {
      return Errorf("manifest invàlid: més de {} bytes: {}", kMaxManifestBytes, m.error());
    }
    return Errorf("manifest invàlid: {}", m.error());
  }
  return m;
}

Error Updater::check(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    last_check_ = clock_.Now();
    state_ = std::string(kStateChecking);
    last_error_.clear();
  }
  auto fetched = fetchManifest(ctx);
  if (!fetched.ok()) {
    setState(kStateError, fetched.error().Message());
    return fetched.error();
  }
  const Manifest& m = *fetched;

  // No field of the manifest is acted on before this passes; until then the offered version is
  // only quoted in messages.
  if (Error err = Verify(m, public_key_)) {
    log_.Error("SIGNATURA D'ACTUALITZACIÓ INVÀLIDA: no s'aplica",
               {{"err", err}, {"url", url_}, {"versio_oferta", m.Version}});
    event(fmt::format("SIGNATURA INVÀLIDA al manifest d'actualització ({}, versió oferta {}): {}",
                      url_,
                      m.Version,
                      err.Message()));
    setState(kStateBadSignature, err.Message());
    return Errorf("signatura invàlida: {}", err);
  }

  auto offered = ParseVersion(m.Version);
  if (!offered.ok()) {
    setState(kStateError, offered.error().Message());
    return offered.error();
  }
  auto running = ParseVersion(current_);
  if (!running.ok()) {
    setState(kStateError, running.error().Message());
    return running.error();
  }
  // An equal or older version ends here as up to date, so a correctly signed old manifest cannot
  // bring about a downgrade.
  if (!(*offered > *running)) {
    {
      base::MutexLock lock(mu_);
      available_.clear();
    }
    setState(kStateUpToDate);
    log_.Info("cap actualització pendent", {{"actual", current_}, {"publicada", m.Version}});
    return Error();
  }

  if (!m.MinVersion.empty()) {
    auto min = ParseVersion(m.MinVersion);
    // With 1.2.0 running and a minimum of 1.3.0 the update is reported as not applicable. That is
    // an outcome, not a failure, so no error is returned.
    if (min.ok() && *running < *min) {
      std::string why = fmt::format(
          "la versió {} exigeix com a mínim la {} (actual {})", m.Version, m.MinVersion, current_);
      log_.Warn("actualització no aplicable", {{"motiu", why}});
      setState(kStateNotApplicable, why);
      return Error();
    }
  }

  {
    base::MutexLock lock(mu_);
    available_ = m.Version;
  }
  log_.Info("actualització disponible", {{"actual", current_}, {"nova", m.Version}});
  event(fmt::format("actualització disponible: {} -> {}", current_, m.Version));

  {
    base::MutexLock lock(mu_);
    // Postpones only the version that was blocked; another version is tried at once. When the time
    // is over one attempt is made, and if it is blocked too the count is still high enough and the
    // time is renewed, so postponing resumes directly.
    if (blocked_version_ == m.Version && blocked_count_ >= kBlocksBeforePostponing &&
        clock_.Now() - blocked_at_ < kPostponeFor) {
      state_ = std::string(kStatePostponed);
      last_error_ = fmt::format(
          "s'ajorna l'intent de {}: sembla un bloqueig persistent (política de Control "
          "d'Aplicacions); es tornarà a provar més endavant sense necessitat de reiniciar "
          "l'agent",
          m.Version);
      log_.Warn("actualització ajornada per bloqueig persistent aparent", {{"versio", m.Version}});
      return Error();
    }
  }

  // Called without the lock, since apply takes it in setState. Afterwards a block adds to the
  // count of the same version or starts again at 1 for another, success clears it, and other
  // failures leave it as it was.
  Error err = apply(ctx, m);
  base::MutexLock lock(mu_);
  if (err && LooksLikeAppControlBlock(err.Message())) {
    blocked_count_ = blocked_version_ == m.Version ? blocked_count_ + 1 : 1;
    blocked_version_ = m.Version;
    blocked_at_ = clock_.Now();
  } else if (!err) {
    blocked_version_.clear();
    blocked_count_ = 0;
  }
  return err;
}

Error Updater::download(const base::Context& ctx, const Manifest& m, const fs::path& dest) {
  // The file is created only for an answer that has a body to keep; executable for the owner,
  // since it is started from here.
  base::UniqueFd fd;
  Error open_err;
  auto sink = [&](std::string_view piece) -> Error {
    if (!fd.valid()) {
      fd = base::UniqueFd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
      if (!fd.valid()) {
        return base::ErrnoError(errno, "open", dest.string());
      }
    }
    // write may take only part of a piece, so the loop goes on with what remains.
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return base::ErrnoError(errno, "write", dest.string());
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  };
  httpclient::Options o{
      .UserAgent = "Corvane-SelfUpdate/" + current_,
      .Timeout = download_timeout_,
      .MaxBodyBytes = m.Size >= kMaxInstallerBytes ? kMaxInstallerBytes : m.Size + 1,
      .HTTPSOnly = true,
      .ExtraCAFile = extra_ca_file_};
  auto got = httpclient::Get(ctx, m.URL, o, sink);
  if (!got.ok()) {
    return got.error();
  }
  if (got->Status != 200) {
    return Errorf("instal·lador: resposta {}", got->StatusLine);
  }
  if (!fd.valid()) {
    // An empty body: an empty file, which the length check refuses.
    fd = base::UniqueFd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!fd.valid()) {
      return base::ErrnoError(errno, "open", dest.string());
    }
  }
  // Closed by hand because a late write error may only appear here. release gives up ownership, so
  // the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) {
    return base::ErrnoError(errno, "close", dest.string());
  }
  return Error();
}

Error Updater::apply(const base::Context& ctx, const Manifest& m) {
  // The same pair on record means an installer for this version was started and the agent still
  // runs the old one. Starting it again would repeat that on every check.
  if (alreadyTried(state_file_, m.Version, current_)) {
    std::string text = fmt::format(
        "la versió {} ja s'ha intentat i l'agent segueix a {}: probable error de publicació (el "
        "manifest i l'instal·lador no coincideixen). No es torna a intentar.",
        m.Version,
        current_);
    setState(kStateError, text);
    event(text);
    return Error(text);
  }

  setState(kStateDownloading);
  fs::path dir = updateDir();
  if (Error err = base::MkdirAll(dir, 0700)) {
    Error e = Errorf("creant el directori d'actualització: {}", err);
    setState(kStateError, e.Message());
    return e;
  }
  // Done before the new directory is made, so the download about to start is neither counted nor
  // removed.
  PruneResult pr = PruneUpdateDirs(dir, kKeepDownloads);
  if (pr.Err) {
    log_.Warn("no s'han pogut purgar directoris d'actualització antics",
              {{"err", pr.Err}, {"esborrats", pr.Removed}});
  }
  if (pr.Removed > 0) {
    log_.Info("directoris d'actualització antics purgats", {{"esborrats", pr.Removed}});
  }
  std::string tmpl = (dir / (std::string(kDownloadPrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in tmpl, so the installer path can only be built
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Error e = base::ErrnoError(errno, "mkdtemp", tmpl);
    setState(kStateError, e.Message());
    return e;
  }
  fs::path installer = fs::path(tmpl) / kInstallerName;

  if (Error err = download(ctx, m, installer)) {
    setState(kStateError, err.Message());
    return err;
  }
  // Hashes the file as it lies on disk, not the stream as it arrived, so writing errors are caught
  // as well.
  auto digest = digestFile(installer);
  if (!digest.ok()) {
    setState(kStateError, digest.error().Message());
    return digest.error();
  }
  if (digest->Size != m.Size) {
    Error e = Errorf("mida inesperada: {} != {}", digest->Size, m.Size);
    event(fmt::format("instal·lador rebutjat: {}", e.Message()));
    setState(kStateError, e.Message());
    return e;
  }
  // Case is ignored because the digest is lower case while the manifest may spell its hash in
  // capitals.
  if (!base::EqualFoldASCII(digest->SHA256, m.SHA256)) {
    Error e = Errorf("sha256 no coincideix: {} != {}", digest->SHA256, m.SHA256);
    log_.Error("INSTAL·LADOR REBUTJAT", {{"err", e}});
    event(fmt::format("instal·lador REBUTJAT (hash incorrecte): {}", e.Message()));
    setState(kStateBadHash, e.Message());
    return e;
  }

  log_.Info("instal·lador verificat, aplicant actualització",
            {{"versio", m.Version}, {"sha256", digest->SHA256.substr(0, 16) + "…"}});
  event(fmt::format("aplicant actualització a {} (verificada)", m.Version));
  setState(kStateInstalling);
  BeforeInstallFunc before;
  {
    base::MutexLock lock(mu_);
    // Copied under the lock and called outside it, so the callback may itself use methods that
    // take mu_, such as State.
    before = before_install_;
  }
  if (before) {
    before(m.Version);
  }

  auto product = fileProductVersion(installer);
  if (!product.ok()) {
    log_.Warn("no s'ha pogut llegir la versió de l'instal·lador",
              {{"err", product.error()}, {"nota", "es continua igualment"}});
  } else {
    auto pv = ParseVersion(*product);
    auto offered = ParseVersion(m.Version);
    if (pv.ok() && offered.ok() && *pv != *offered) {
      std::string text = fmt::format(
          "l'instal·lador conté la versió {} i el manifest anuncia la {}: error de publicació, "
          "no s'instal·la",
          *product,
          m.Version);
      setState(kStateError, text);
      event(text);
      return Error(text);
    }
    log_.Info("versió de l'instal·lador verificada", {{"versio", *product}});
  }

  (void)base::WriteFileSynced(state_file_, m.Version + "|" + current_, 0600);

  std::vector<std::string> argv = {
      installer.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
  Error last;
  for (int i = 1; i <= kStartAttempts; i++) {
    base::Result<int32_t> pid = runner_ != nullptr
                                    ? runner_->Start(argv)
                                    : base::Result<int32_t>(Error("cap executor de programes"));
    if (pid.ok()) {
      // Success means only that the process was started; the state stays at installing, and the
      // record written above remains for alreadyTried to judge by at a later check.
      log_.Info("instal·lador llançat en mode silenciós", {{"pid", *pid}});
      return Error();
    }
    last = pid.error();
    log_.Warn("no s'ha pogut executar l'instal·lador; es reintenta",
              {{"intent", i}, {"err", last}});
    // The pause grows with each attempt: 3 seconds after the first failure, 6 after the second. An
    // interrupted sleep gives up the remaining attempts.
    if (!clock_.Sleep(ctx, std::chrono::seconds(3 * i))) {
      break;
    }
  }
  ::unlink(state_file_.c_str());
  // Nothing was started, so the record has just been removed; left in place, it would make
  // alreadyTried refuse this version at the next check.
  std::string text = last.Message();
  if (LooksLikeAppControlBlock(text)) {
    text += kAppControlAdvice;
  }
  setState(kStateError, text);
  event(fmt::format("no s'ha pogut executar l'instal·lador: {}", text));
  // Carries the original message, by which check recognises a policy block and counts it.
  return Errorf("executant l'instal·lador: {}", last);
}

}  // namespace corvane::selfupdate
