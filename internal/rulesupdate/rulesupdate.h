// The external rules updater: keeps a downloaded rule collection beside the agent's own rules.
// It fetches a ZIP archive of the collection, extracts the rule files the engine can use under
// names of its own making, installs them atomically as a folder of the rules directory (staging,
// live and backup folders), asks the engine to reload and rolls back when the new set does not
// load. What is installed is recorded in VERSION.json inside that folder.
//
// The machinery serves any collection: a Collection says which entries are rule files, which
// are left out, what they are called once extracted, how rules are counted, and where the state
// is recorded. YaraCollection() is the external YARA set in rules/external.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace corvane::rulesupdate {

// A deployment placeholder: sites point "rules_update_url" at the archive they use.
inline constexpr std::string_view kDefaultURL =
    "https://codeload.code.corvane.example/corvane-labs/yara-rules/zip/refs/heads/master";
// The code-hosting site whose addresses shorten to owner/repository.
inline constexpr std::string_view kCodeHost = "code.corvane.example";

inline constexpr base::Duration kDownloadTimeout = std::chrono::seconds(300);
inline constexpr int64_t kMaxArchiveBytes = 64LL * 1024 * 1024;
inline constexpr int64_t kMaxEntryBytes = 8LL * 1024 * 1024;
inline constexpr base::Duration kFirstAttemptDelay = std::chrono::seconds(15);
inline constexpr base::Duration kDefaultInterval = std::chrono::hours(24);

inline constexpr std::string_view kStateDownloading = "descarregant";
inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateIdle = "inactiu";  // reported before any attempt

// What is installed, as VERSION.json records it.
struct Meta {
  std::string Source;   // the archive address used
  std::string Version;  // UTC date of installation, YYYY-MM-DD
  base::Time DownloadedAt;
  int Files = 0;    // rule files installed
  int Rules = 0;    // rules counted in them
  int Skipped = 0;  // rule files left out by the skip lists

  bool operator==(const Meta&) const = default;
};

// VERSION.json: "source", "version", "downloaded_at" (RFC 3339 with nanoseconds, UTC), "files",
// "rules", "skipped", in that order, indented by two spaces.
std::string EncodeMeta(const Meta& m);
base::Result<Meta> DecodeMeta(std::string_view text);

// The short form of a rules source: empty stays empty; an address on the code host becomes
// owner/repository (the first two path segments after the host; the whole rest when there are
// fewer); any other address stays as it is.
std::string ShortSource(std::string_view source);

// "generic_anomalies", "general_cloaking", "gen_webshells_ext_vars", "thor-webshells", "expl_",
// "configured_vulns_ext_vars" or "gen_suspicious_strings" in a lower-case base name.
bool shouldSkip(std::string_view lower_base);
// Authenticode fields the linked engine does not offer ("number_of_signatures",
// "pe.signatures").
bool usesUnsupportedFields(std::string_view text);
// "-", "_", digits and a-z kept, A-Z lowered, every other character (each UTF-8 character, or
// each byte that is not part of one, counting as one) replaced by "_".
std::string Sanitize(std::string_view s);
// "ext_" + the sanitised stem + ".yar", the stem being the lower-case base name without a
// final ".yara" and then a final ".yar".
std::string yaraOutputName(std::string_view lower_base);

// One downloadable collection of rule files.
struct Collection {
  // The live folder under the rules directory; staging is "<Folder>.new", the backup
  // "<Folder>.old".
  std::string Folder;
  // Entry names, lower-cased and with "\" written "/", must contain this ("/yara/").
  std::string ArchiveDir;
  // Lower-case endings of the rule files considered (".yar", ".yara").
  std::vector<std::string> Extensions;
  // Lower-case base name -> left out and counted as skipped. May be empty.
  std::function<bool(std::string_view lower_base)> SkipName;
  // Entry text -> left out and counted as skipped. May be empty.
  std::function<bool(std::string_view text)> SkipContent;
  // Lower-case base name -> the extracted file's name: a plain file name, never a path.
  std::function<std::string(std::string_view lower_base)> OutputName;
  // Rules in one file's text.
  std::function<int(std::string_view text)> CountRules;
  // The "User-Agent" of the download.
  std::string UserAgent;
  // Records each state change first thing, with the short source, the installed set as it is at
  // that moment and the error text. May be empty.
  std::function<void(std::string_view state,
                     std::string_view short_source,
                     const Meta& installed,
                     std::string_view error_text)>
      OnState;
};

// The external YARA collection: "external", entries under "/yara/" ending ".yar" or ".yara",
// the skip lists above, yaraOutputName, rules counted as the engine counts them, User-Agent
// "Corvane-RulesUpdate", states written to the YARA log.
Collection YaraCollection();

// The external Sigma collection: entries under "/rules/" ending ".yml" or ".yaml" (a branch
// archive's main rule tree; its other trees are left out), installed as "ext_" + the sanitised
// stem + ".yml" in kSigmaFolder, rules counted as top-level "title:" lines (one per document).
// Nothing is skipped: the engine refuses, one by one, the documents it cannot run. Its states go
// to the main log only. It has no default address: Options.URL must be set.
inline constexpr std::string_view kSigmaFolder = "sigma-external";
Collection SigmaCollection();
// "ext_" + the sanitised stem + ".yml", the stem being the lower-case base name without a final
// ".yaml" or ".yml".
std::string sigmaOutputName(std::string_view lower_base);
int countSigmaRules(std::string_view text);

struct Counts {
  int Files = 0;
  int Rules = 0;
  int Skipped = 0;
  bool operator==(const Counts&) const = default;
};

// Extracts the collection's rule files from a ZIP archive held in memory into `dir`, in archive
// order. No path is ever taken from the archive: each file goes straight into `dir` under its
// OutputName, written as a regular file (links are never made, entries that are links are
// passed over) and read to at most kMaxEntryBytes whatever size the entry declares. An entry that
// cannot be read or written is passed over. Fails when the archive as a whole cannot be read, or
// when what was written cannot be forced to disk.
base::Result<Counts> ExtractRules(std::string_view archive,
                                  const Collection& c,
                                  const std::filesystem::path& dir);

// The updater's own state.
struct StateReport {
  std::string State;  // kStateIdle before any attempt
  std::string LastError;
  int64_t Attempts = 0;
  base::Time LastAttempt;  // zero before any attempt
};

class Updater {
 public:
  // Loads the set into force; the rules in force must stay as they were when it fails.
  using ReloadFunc = std::function<base::Error()>;

  struct Options {
    std::filesystem::path RulesDir;
    // The archive; kDefaultURL when empty. Only https addresses are fetched.
    std::string URL;
    // Hours between attempts; 24 when 0 or less.
    int64_t IntervalHours = 0;
    // May be empty: the files are then installed without a reload.
    ReloadFunc Reloader;
    Collection Kind = YaraCollection();
    // Authorities trusted besides the system's ("download_ca_file").
    std::string ExtraCAFile;
  };

  // Applies the defaults and reads the installed set's VERSION.json (a missing or unreadable
  // file leaves it empty). `log` should carry component=rulesupdate; `clock` must outlive the
  // updater.
  static std::unique_ptr<Updater> New(Options opts,
                                      const base::Logger& log,
                                      const base::Clock& clock);

  // The schedule, until `ctx` ends: a first attempt 15 s after the start when nothing is
  // installed or the set is older than the interval, then one attempt per interval. Failures
  // are logged; it returns no error.
  base::Error Run(const base::Context& ctx);
  // One complete attempt: download, extract, swap, reload (with rollback).
  base::Error Update(const base::Context& ctx);

  StateReport State() const EXCLUDES(mu_);
  rulesupdate::Meta Meta() const EXCLUDES(mu_);
  // The status part: "version", "files", "rules", "skipped", "downloaded_at", "source",
  // "state", "attempts", "last_error" (when not empty), "last_attempt" (after an attempt).
  nlohmann::json StatusInfo() const EXCLUDES(mu_);

  const std::string& url() const { return url_; }
  base::Duration interval() const { return interval_; }

 private:
  Updater(Options opts, const base::Logger& log, const base::Clock& clock);

  void setState(std::string_view state, std::string error_text) EXCLUDES(mu_);
  base::Result<std::string> download(const base::Context& ctx);
  base::Error install(const std::filesystem::path& staging, const Counts& counts);
  void attempt(const base::Context& ctx);

  const std::filesystem::path rules_dir_;
  const std::string url_;
  const base::Duration interval_;
  const ReloadFunc reloader_;
  const Collection kind_;
  const std::string extra_ca_file_;
  const base::Logger log_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  rulesupdate::Meta meta_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  base::Time last_attempt_ GUARDED_BY(mu_);
  int64_t attempts_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::rulesupdate
