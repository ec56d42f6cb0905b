/*
 * Keeps a folder of downloaded rule files up to date, for whichever collection (YARA or Sigma) a
 * Collection value describes. Run decides when to try and calls Update, which downloads a zip
 * archive, has ExtractRules filter it into a staging folder, renames that folder into place and
 * asks the reloader, if there is one, to load it. The previous folder is kept aside until the
 * reload succeeds and is put back if it fails. VERSION.json inside the live folder carries the
 * metadata across restarts. mu_ guards that metadata and the state which State, Meta and
 * StatusInfo report.
 */
#include "internal/rulesupdate/rulesupdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/unique_fd.h"
#include "internal/httpclient/httpclient.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/engine.h"

namespace corvane::rulesupdate {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;

// Matched anywhere in the lower-cased file name, so "expl_" drops both "expl_a.yar" and
// "my_expl_a.yar". A fragment with a capital letter would match nothing.
constexpr std::array<std::string_view, 7> kSkipFragments = {
    "generic_anomalies",
    "general_cloaking",
    "gen_webshells_ext_vars",
    "thor-webshells",
    "expl_",
    "configured_vulns_ext_vars",
    "gen_suspicious_strings",
};

// Stands for "no time" in the JSON: instantText writes it for an unset time and DecodeMeta reads
// it back as unset.
constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

std::string instantText(base::Time t) {
  return base::IsZero(t) ? std::string(kZeroInstant) : base::FormatRFC3339Nano(t);
}

// Removes `path` and everything under it, without following links; a missing path is fine.
Error removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return Errorf("esborrant {}: {}", path.string(), ec.message());
  }
  return Error();
}

// rename(2) fails when the target is a folder with content, so Update clears or moves away the
// target before each swap. A failed sync is not reported, since the rename itself has taken place.
Error renamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::ErrnoError(errno, "rename", from.string() + " " + to.string());
  }
  // The swap lasts through a power cut only once the rules directory is synced.
  (void)base::SyncDir(to.parent_path());
  return Error();
}

bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// At most kMaxEntryBytes of one entry, whatever size it declares.
base::Result<std::string> readEntry(zip_t* za, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) {
    return Error(zip_strerror(za));
  }
  std::string out;
  char buf[1 << 16];
  Error err;
  // Stops at the end of the entry or at the cap. An entry longer than the cap comes back cut to
  // that length, without an error.
  while (static_cast<int64_t>(out.size()) < kMaxEntryBytes) {
    auto want = static_cast<zip_uint64_t>(
        std::min<int64_t>(sizeof buf, kMaxEntryBytes - static_cast<int64_t>(out.size())));
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      // The message belongs to the open entry, so it is copied before zip_fclose releases it.
      err = Error(zip_file_strerror(f));
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  if (err) {
    return err;
  }
  return out;
}

// True for entries recorded as links or folders on a Unix system: not rule files.
bool notARegularFile(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX) {
    return false;
  }
  // Unix systems store the file mode in the upper 16 bits: attributes 0xA1FF0000 give 0xA1FF,
  // octal 120777, a symbolic link.
  auto mode = static_cast<mode_t>(attributes >> 16);
  return S_ISLNK(mode) || S_ISDIR(mode);
}

// Creates or truncates `path` and writes `data`, without forcing it to disk (the caller syncs the
// whole folder once). A link in its place is not followed.
Error writePlain(const fs::path& path, std::string_view data) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return base::ErrnoError(errno, "open", path.string());
  }
  while (!data.empty()) {
    // write may take only part of the data. What it took is dropped from the front and the loop
    // goes on with the rest.
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "write", path.string());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because a delayed write error can surface here. release() gives up ownership
  // first, so the destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) {
    return base::ErrnoError(errno, "close", path.string());
  }
  return Error();
}

// Forces everything written under `dir` to disk in one call: one flush of its file system costs
// far less than one per file when a collection holds hundreds.
Error syncTree(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return base::ErrnoError(errno, "open", dir.string());
  }
  if (::syncfs(fd.get()) != 0) {
    return base::ErrnoError(errno, "syncfs", dir.string());
  }
  return Error();
}

// Accepts only a name that stays directly inside the target folder once joined to it. The empty
// name is refused too, which is what ExtractRules gets for a collection without an OutputName.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The ordered JSON type keeps the fields in the order they are set here, which makes the file's
// layout stable.
std::string EncodeMeta(const Meta& m) {
  nlohmann::ordered_json j;
  j["source"] = m.Source;
  j["version"] = m.Version;
  j["downloaded_at"] = instantText(m.DownloadedAt);
  j["files"] = m.Files;
  j["rules"] = m.Rules;
  j["skipped"] = m.Skipped;
  return base::json::Dump(j, {.Indent = 2, .EscapeHTML = true});
}

base::Result<Meta> DecodeMeta(std::string_view text) {
  auto parsed = base::json::ParseOrdered(text);
  if (!parsed.ok()) {
    return parsed.error();
  }
  if (!parsed->is_object()) {
    return Error("VERSION.json no conté un objecte JSON", base::Code::kInvalidArgument);
  }
  Meta m;
  base::json::FieldReader r(*parsed);
  std::string at;
  int64_t files = 0;
  int64_t rules = 0;
  int64_t skipped = 0;
  // The whole list is built before the loop starts, so every field is read first and then the
  // earliest error in this order is returned.
  for (Error err : {r.String("source", m.Source),
                    r.String("version", m.Version),
                    r.String("downloaded_at", at),
                    r.Int("files", files),
                    r.Int("rules", rules),
                    r.Int("skipped", skipped)}) {
    if (err) {
      return err;
    }
  }
  if (!at.empty() && at != kZeroInstant) {
    auto t = base::ParseRFC3339(at);
    if (!t.ok()) {
      return t.error();
    }
    m.DownloadedAt = *t;
  }
  // The file may hold numbers an int cannot: -5 becomes 0 and 3000000000 becomes 2147483647.
  auto narrow = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
  };
  m.Files = narrow(files);
  m.Rules = narrow(rules);
  m.Skipped = narrow(skipped);
  return m;
}

// Shortens an address to the first two path parts after the code host:
// "owner/repo/archive/main.zip" behind the host gives "owner/repo". With fewer parts all of the
// rest is returned, and a source that does not name the host comes back unchanged.
std::string ShortSource(std::string_view source) {
  const std::string host = std::string(kCodeHost) + "/";
  size_t at = source.find(host);
  if (source.empty() || at == std::string_view::npos) {
    return std::string(source);
  }
  std::string_view rest = source.substr(at + host.size());
  size_t first = rest.find('/');
  if (first == std::string_view::npos) {
    return std::string(rest);
  }
  size_t second = rest.find('/', first + 1);
  return std::string(rest.substr(0, second));
}

bool shouldSkip(std::string_view lower_base) {
  for (std::string_view f : kSkipFragments) {
    if (lower_base.find(f) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A plain text search, so a rule file that mentions one of these fields only in a comment is
// skipped as well.
bool usesUnsupportedFields(std::string_view text) {
  return text.find("number_of_signatures") != std::string_view::npos ||
         text.find("pe.signatures") != std::string_view::npos;
}

// Works on decoded characters rather than bytes, so a multi-byte letter becomes a single
// underscore. "My rule.v2" gives "my_rule_v2".
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRune(s.substr(i), n);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_') {
      out.push_back(static_cast<char>(r));
    } else if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
    } else {
      out.push_back('_');
    }
    i += n;
  }
  return out;
}

// The two checks are independent, so a double ending goes completely: "a.yar.yara" loses ".yara",
// then ".yar", and gives "ext_a.yar".
std::string yaraOutputName(std::string_view lower_base) {
  std::string_view stem = lower_base;
  if (stem.ends_with(".yara")) {
    stem.remove_suffix(5);
  }
  if (stem.ends_with(".yar")) {
    stem.remove_suffix(4);
  }
  return "ext_" + Sanitize(stem) + ".yar";
}

Collection YaraCollection() {
  return Collection{
      .Folder = "external",
      .ArchiveDir = "/yara/",
      .Extensions = {".yar", ".yara"},
      .SkipName = shouldSkip,
      .SkipContent = usesUnsupportedFields,
      .OutputName = yaraOutputName,
      .CountRules = yarascan::countRulesIn,
      .UserAgent = "Corvane-RulesUpdate",
      .OnState =
          [](std::string_view state,
             std::string_view source,
             const Meta& m,
             std::string_view error_text) {
            yaralog::RulesUpdate(state, source, m.Version, m.Files, m.Rules, m.Skipped, error_text);
          },
  };
}

// Removes one ending at most: "a.yml.yaml" keeps its inner ".yml", whose dot Sanitize replaces,
// and gives "ext_a_yml.yml".
std::string sigmaOutputName(std::string_view lower_base) {
  std::string_view stem = lower_base;
  if (stem.ends_with(".yaml")) {
    stem.remove_suffix(5);
  } else if (stem.ends_with(".yml")) {
    stem.remove_suffix(4);
  }
  return "ext_" + Sanitize(stem) + ".yml";
}

// Counts the lines that begin with "title:" in the first column, without parsing the YAML. Two
// documents in one file, each with its own title, count as 2, while an indented "title:" does not
// count.
int countSigmaRules(std::string_view text) {
  int n = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.starts_with("title:")) {
      n++;
    }
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return n;
}

// SkipName, SkipContent and OnState are not set here. The code that uses them tests each one
// before calling it.
Collection SigmaCollection() {
  return Collection{
      .Folder = std::string(kSigmaFolder),
      .ArchiveDir = "/rules/",
      .Extensions = {".yml", ".yaml"},
      .OutputName = sigmaOutputName,
      .CountRules = countSigmaRules,
      .UserAgent = "Corvane-RulesUpdate",
  };
}

base::Result<Counts> ExtractRules(std::string_view archive,
                                  const Collection& c,
                                  const fs::path& dir) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to take over the buffer. It reads straight from `archive`, which must
  // stay unchanged until this function returns.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (src == nullptr) {
    Error err(zip_error_strerror(&zerr), base::Code::kInternal);
    zip_error_fini(&zerr);
    return err;
  }
  zip_t* opened = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (opened == nullptr) {
    Error err(zip_error_strerror(&zerr), base::Code::kInvalidArgument);
    zip_error_fini(&zerr);
    // Opening takes ownership of the source only when it succeeds, so on failure it has to be
    // freed here. After success it goes away with the archive handle.
    zip_source_free(src);
    return err;
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(opened, zip_discard);

  Counts counts;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      continue;
    }
    // Names are compared in lower case with forward slashes, so the collection's folder and
    // extensions must be written that way too.
    std::string name = base::ToLowerASCII(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string_view lower_base = name;
    if (size_t slash = lower_base.rfind('/'); slash != std::string_view::npos) {
      lower_base.remove_prefix(slash + 1);
    }
    bool wanted = false;
    for (const std::string& ext : c.Extensions) {
      wanted = wanted || lower_base.ends_with(ext);
    }
    // The folder may stand anywhere in the path but needs a parent, because ArchiveDir begins with
    // a slash: with "/yara/", "repo/yara/a.yar" is taken and "yara/a.yar" is not.
    if (!wanted || name.find(c.ArchiveDir) == std::string::npos) {
      continue;
    }
    // Skipped counts just the files turned down by name or by content. Links, empty or unreadable
    // entries and failed writes are passed over without being counted.
    if (c.SkipName && c.SkipName(lower_base)) {
      counts.Skipped++;
      continue;
    }
    if (notARegularFile(za.get(), index)) {
      continue;
    }
    auto text = readEntry(za.get(), index);
    if (!text.ok() || text->empty()) {
      continue;
    }
    if (c.SkipContent && c.SkipContent(*text)) {
      counts.Skipped++;
      continue;
    }
    std::string out = c.OutputName ? c.OutputName(lower_base) : std::string();
    if (!plainFileName(out)) {
      continue;
    }
    // An Error is true when something failed, so a file that could not be written is left out of
    // the counts and the others still go ahead.
    if (writePlain(dir / out, *text)) {
      continue;
    }
    counts.Files++;
    counts.Rules += c.CountRules ? c.CountRules(*text) : 0;
  }
  // One flush after the last write puts the rule files on disk before Update renames the folder
  // into its live place.
  if (Error err = syncTree(dir)) {
    return err;
  }
  return counts;
}

// An empty URL or an interval of zero or less selects the default.
Updater::Updater(Options opts, const base::Logger& log, const base::Clock& clock)
    : rules_dir_(std::move(opts.RulesDir)),
      url_(opts.URL.empty() ? std::string(kDefaultURL) : std::move(opts.URL)),
      interval_(opts.IntervalHours > 0 ? base::Duration(std::chrono::hours(opts.IntervalHours))
                                       : kDefaultInterval),
      reloader_(std::move(opts.Reloader)),
      kind_(std::move(opts.Kind)),
      extra_ca_file_(std::move(opts.ExtraCAFile)),
      log_(log),
      clock_(clock) {}

std::unique_ptr<Updater> Updater::New(Options opts,
                                      const base::Logger& log,
                                      const base::Clock& clock) {
  // An interval in hours beyond what a duration holds means "practically never".
  opts.IntervalHours = std::min<int64_t>(opts.IntervalHours, 24LL * 365 * 100);
  std::unique_ptr<Updater> u(new Updater(std::move(opts), log, clock));
  // A missing or unreadable record is no error: meta_ keeps zero files, which makes Run fetch a
  // set soon after it starts.
  if (auto text = base::ReadFile(u->rules_dir_ / u->kind_.Folder / "VERSION.json"); text.ok()) {
    if (auto m = DecodeMeta(*text); m.ok()) {
      base::MutexLock l(u->mu_);
      u->meta_ = std::move(*m);
    }
  }
  return u;
}

// Returns, without an error, only when the context ends. A stored set that has files and is no
// older than the interval skips the early attempt.
base::Error Updater::Run(const base::Context& ctx) {
  base::Duration age;
  rulesupdate::Meta m;
  {
    base::MutexLock l(mu_);
    m = meta_;
  }
  age = clock_.Now() - m.DownloadedAt;
  if (m.Files < 1 || age > interval_) {
    if (!clock_.Sleep(ctx, kFirstAttemptDelay)) {
      return Error();
    }
    attempt(ctx);
  } else {
    log_.Info("joc de regles extern vigent",
              {{"versio", m.Version},
               {"regles", m.Rules},
               {"antiguitat", std::chrono::duration_cast<std::chrono::hours>(age)}});
  }
  // A ticker: one attempt per interval from here; ticks missed by a long attempt are dropped.
  base::Time next = clock_.Now() + interval_;
  for (;;) {
    base::Time now = clock_.Now();
    if (next - now > interval_) {
      next = now + interval_;  // the wall clock was set back: keep the period
    }
    base::Duration wait = next - now;
    // A deadline already reached needs no sleep, but the context is still checked so that a stop
    // request is not missed.
    if (wait > base::Duration::zero() ? !clock_.Sleep(ctx, wait) : ctx.Done()) {
      return Error();
    }
    attempt(ctx);
    next += interval_;
    // With a period of one hour, an attempt due at 10:00 that ends at 12:30 moves `next` through
    // 11:00 and 12:00 to 13:00.
    for (now = clock_.Now(); next <= now;) {
      next += interval_;
    }
  }
}

// A failure is logged and goes no further, so Run keeps its schedule and tries again at the next
// tick.
void Updater::attempt(const base::Context& ctx) {
  if (Error err = Update(ctx)) {
    log_.Warn("actualització de regles fallida", {{"err", err}});
  }
}

base::Result<std::string> Updater::download(const base::Context& ctx) {
  // The archive decides what the engine matches and so what is quarantined: it is fetched over
  // verified TLS only.
  httpclient::Options o{
      .UserAgent = kind_.UserAgent,
      .Timeout = kDownloadTimeout,
      .MaxBodyBytes = kMaxArchiveBytes,
      .HTTPSOnly = true,
      .ExtraCAFile = extra_ca_file_,
  };
  auto d = httpclient::Fetch(ctx, url_, o);
  if (!d.ok()) {
    return d.error();
  }
  if (d->response.Status != 200) {
    return Errorf(base::Code::kUnavailable, "resposta {}", d->response.StatusLine);
  }
  return std::move(d->body);
}

// Until the live folder is renamed, each failure leaves the installed set as it was. Every failure
// also records kStateError, with a text for the status report, before returning.
base::Error Updater::Update(const base::Context& ctx) {
  log_.Info("descarregant joc de regles extern", {{"url", url_}});
  setState(kStateDownloading, "");

  auto archive = download(ctx);
  if (!archive.ok()) {
    Error err = Errorf("descàrrega: {}", archive.error());
    setState(kStateError, err.Message());
    return err;
  }
  log_.Info("joc de regles descarregat, extraient", {{"bytes", archive->size()}});

  // Lies beside the live folder, under the same rules directory, so that it can be put in place
  // with a rename instead of a copy. Leftovers of an interrupted run are removed first, or their
  // files would join the new set.
  const fs::path staging = rules_dir_ / (kind_.Folder + ".new");
  Error mk = removeAll(staging);
  if (!mk) {
    mk = base::MkdirAll(staging, 0755);
  }
  if (mk) {
    setState(kStateError, "creant directori");
    return Errorf("creant {}: {}", staging.string(), mk);
  }
  // Cleans up on every return path. After a successful swap the staging name no longer exists,
  // which removeAll accepts.
  struct StagingGuard {
    const fs::path& dir;
    ~StagingGuard() { (void)removeAll(dir); }
  } guard{staging};

  auto counts = ExtractRules(*archive, kind_, staging);
  // Gives the archive's memory back before the reload. This must wait until ExtractRules has
  // returned, as it reads from this buffer.
  archive->clear();
  archive->shrink_to_fit();
  if (!counts.ok()) {
    setState(kStateError, "extraient");
    return Errorf("extraient: {}", counts.error());
  }
  // An archive without usable files stops here, so it cannot replace a working set with an empty
  // folder.
  if (counts->Files == 0) {
    setState(kStateError, "arxiu buit");
    return Error("l'arxiu no contenia cap regla utilitzable");
  }

  const fs::path live = rules_dir_ / kind_.Folder;
  const fs::path backup = rules_dir_ / (kind_.Folder + ".old");
  (void)removeAll(backup);
  bool has_backup = false;
  if (pathExists(live)) {
    if (Error err = renamePath(live, backup)) {
      setState(kStateError, "desant anterior");
      return Errorf("desant el joc anterior: {}", err);
    }
    has_backup = true;
  }
  // Between the two renames there is no live folder. If this one fails, the previous set is moved
  // back under its name.
  if (Error err = renamePath(staging, live)) {
    if (has_backup) {
      if (Error back = renamePath(backup, live)) {
        log_.Error("no s'ha pogut restaurar el joc anterior", {{"err", back}});
      }
    }
    Error wrapped = Errorf("aplicant el joc nou: {}", err);
    setState(kStateError, wrapped.Message());
    return wrapped;
  }

  const base::Time now = clock_.Now();
  rulesupdate::Meta fresh{
      .Source = url_,
      .Version = base::FormatRFC3339Nano(now).substr(0, 10),
      .DownloadedAt = now,
      .Files = counts->Files,
      .Rules = counts->Rules,
      .Skipped = counts->Skipped,
  };
  // The set works without its record; a failed write only shows an older one later.
  (void)base::WriteFileAtomic(live / "VERSION.json", EncodeMeta(fresh), 0644);

  if (reloader_) {
    // The new files must already be live when the reloader runs. If it fails, the steps are undone
    // in order: the new folder goes first because a rename cannot replace a folder with content,
    // then the backup returns, then a second reload picks up the restored files. meta_ has not
    // changed yet, so it still describes the previous set.
    if (Error err = reloader_()) {
      log_.Error("el joc nou no compila; es restaura l'anterior", {{"err", err}});
      if (Error rm = removeAll(live)) {
        log_.Error("no s'ha pogut retirar el joc nou", {{"err", rm}});
      }
      if (has_backup) {
        if (Error back = renamePath(backup, live)) {
          log_.Error("no s'ha pogut restaurar el joc anterior", {{"err", back}});
        }
      }
      if (Error again = reloader_()) {
        log_.Error("tampoc s'ha pogut recarregar el joc anterior", {{"err", again}});
      }
      setState(kStateError, "el joc nou no compila: " + err.Message());
      return Errorf("el joc nou no compila: {}", err);
    }
  }

  (void)removeAll(backup);
  {
    // Stored before setState, whose OnState call reads the metadata through Meta() and so reports
    // the new counts.
    base::MutexLock l(mu_);
    meta_ = fresh;
  }
  setState(kStateOK, "");
  log_.Info("joc de regles extern actualitzat",
            {{"fitxers", fresh.Files}, {"regles", fresh.Rules}, {"omesos", fresh.Skipped}});
  return Error();
}

void Updater::setState(std::string_view state, std::string error_text) {
  // Called before mu_ is taken, because Meta() here is the method, which locks mu_ itself. Holding
  // the lock already would lock it twice.
  if (kind_.OnState) {
    kind_.OnState(state, ShortSource(url_), Meta(), error_text);
  }
  base::MutexLock l(mu_);
  state_ = std::string(state);
  last_error_ = std::move(error_text);
  // Each Update enters this state once, at its start, so this counts attempts, failed ones
  // included. The empty error text passed then also clears the previous error.
  if (state == kStateDownloading) {
    attempts_++;
    last_attempt_ = clock_.Now();
  }
}

StateReport Updater::State() const {
  base::MutexLock l(mu_);
  return StateReport{
      .State = state_.empty() ? std::string(kStateIdle) : state_,
      .LastError = last_error_,
      .Attempts = attempts_,
      .LastAttempt = last_attempt_,
  };
}

rulesupdate::Meta Updater::Meta() const {
  base::MutexLock l(mu_);
  return meta_;
}

nlohmann::json Updater::StatusInfo() const {
  // The namespace is spelled out because inside this class plain Meta names the method.
  rulesupdate::Meta m;
  StateReport s;
  {
    // Metadata and state are copied under a single lock, so they belong to the same moment.
    // Calling Meta() and State() in turn could let an update slip in between.
    base::MutexLock l(mu_);
    m = meta_;
    s = {state_.empty() ? std::string(kStateIdle) : state_, last_error_, attempts_, last_attempt_};
  }
  nlohmann::json j{
      {"version", m.Version},
      {"files", m.Files},
      {"rules", m.Rules},
      {"skipped", m.Skipped},
      {"downloaded_at", instantText(m.DownloadedAt)},
      {"source", m.Source},
      {"state", s.State},
      {"attempts", s.Attempts},
  };
  // last_error and last_attempt appear only when they have a value, so before the first attempt
  // both keys are absent.
  if (!s.LastError.empty()) {
    j["last_error"] = s.LastError;
  }
  if (!base::IsZero(s.LastAttempt)) {
    j["last_attempt"] = instantText(s.LastAttempt);
  }
  return j;
}

}  // namespace corvane::rulesupdate
