// YARA scanning as the rest of the agent sees it: the Scanner interface, the Match that every
// match travels in, and the scanners that need no rule engine (the off scanner, and the
// substitute used when the local engine cannot be built). The local engine over libyara is in
// engine.h; the gateway client interface for the remote scanner is in remote_provider.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace corvane::yarascan {

// Where a match was found. Scanners leave it empty; the scan queue fills it in.
using Origin = std::string;
inline constexpr std::string_view kOriginFile = "fitxer";
inline constexpr std::string_view kOriginMemory = "memòria del procés";

// One rule that matched one file or one process.
struct Match {
  std::string Rule;
  std::string Namespace;  // the rule file's name without ".yar"
  std::vector<std::string> Tags;
  // Metadata as text: strings as they are, integers in decimal, booleans "true"/"false".
  std::map<std::string, std::string> Meta;
  std::string FilePath;  // exactly as passed to the scan
  // The file that was read, when the scanner knows it: a later action on FilePath can make sure
  // the name still leads to that file. Not part of the JSON form.
  std::optional<platform::FileID> File;
  int32_t PID = 0;
  std::string ProcessName;
  yarascan::Origin Origin;

  // The "severity" metadata when it is exactly "low", "medium" or "critical"; "high" otherwise
  // (also when absent, or written in another letter case).
  std::string_view Severity() const;
  // True when the "scope" metadata is exactly "memory" or "any".
  bool MemoryCapable() const;
  // A metadata value, empty when absent.
  std::string_view MetaValue(std::string_view key) const;

  bool operator==(const Match&) const = default;
};

// The JSON form written by the local API and in the "match" key of shipped records: "rule", then
// "namespace", "tags", "meta", "filepath", "pid", "process_name", "origin", each left out when
// empty or zero.
nlohmann::json ToJSON(const Match& m);

// What a scan over many targets (a directory tree, every process) found. When the context ended
// part way, `err` is the context's error and `matches` holds what was found before.
struct [[nodiscard]] ScanResults {
  std::vector<Match> matches;
  base::Error err;
};

// Thread-safe: every operation may be called from any task at any time.
class Scanner {
 public:
  virtual ~Scanner() = default;

  // Whether this scanner can scan at all.
  virtual bool Available() const = 0;
  // Releases the compiled rules; later scans fail.
  virtual base::Error Close() = 0;
  // Whether any loaded rule file declares itself usable on process memory.
  virtual bool HasMemoryRules() const = 0;
  // Recompiles the rules from disk; on failure the rules in force stay as they were.
  virtual base::Error Reload() = 0;
  // Scans the candidate files of the tree under `root`.
  virtual ScanResults ScanDirectory(const base::Context& ctx, const std::string& root) = 0;
  virtual base::Result<std::vector<Match>> ScanFile(const base::Context& ctx,
                                                    const std::string& path) = 0;
  // Scans the memory of one process.
  virtual base::Result<std::vector<Match>> ScanProcess(const base::Context& ctx, int32_t pid) = 0;
  // Scans the memory of every running process.
  virtual ScanResults ScanProcesses(const base::Context& ctx) = 0;
};

// A scanner that must be confirmed (against the gateway) before use. The agent probes it once at
// start.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual base::Error Probe(const base::Context& ctx) = 0;
};

// The scanner of yara_mode "off": never available, every scan finds nothing, Reload and Close
// succeed.
std::unique_ptr<Scanner> NewOff();

// The scanner the agent runs with when the local engine cannot be built at start, `cause` being
// why. It never reports itself available, so the scan queue, the sweep, the rules updater and the
// file watcher stay idle and the start record "yara_disabled" is sent. Close succeeds; every scan
// and Reload answer with an error "motor YARA no disponible: <cause>" rather than an empty
// result, so a manual scan cannot pass for a clean one.
std::unique_ptr<Scanner> NewUnavailable(base::Error cause);

// Extensions of the files a directory scan looks at (lower case, dot included).
std::span<const std::string_view> CandidateExtensions();
// True when the extension of the final path element (from its last ".", lower-cased) is one of
// CandidateExtensions.
bool IsCandidate(std::string_view path);

using FileScanFunc = std::function<base::Result<std::vector<Match>>(const std::string& path)>;

// The directory walk shared by the local and remote scanners: depth first, entries in lexical
// order, symbolic links to directories not followed (the root itself is). Each regular file that
// IsCandidate and is not larger than `max_size` bytes (no limit when `max_size` <= 0; a size that
// cannot be read does not exclude) goes through `scan`; its matches are appended, its errors
// skipped. Unreadable entries are skipped. The context is checked before each entry; when it has
// ended, the walk stops with the matches so far and the context's error.
ScanResults ScanTree(const base::Context& ctx,
                     const std::string& root,
                     int64_t max_size,
                     const FileScanFunc& scan);

}  // namespace corvane::yarascan
