// The file-system watcher: notices new and changed files where users and malware drop programs
// (the temporary folder and the users' homes), leaves out the noisy parts of a profile (browser
// caches, office and chat data, developer folders, the agent's own quarantine) and files whose
// extension is not scanned, and hands each file to the scan queue once it has stopped changing.
//
// One watch per directory tree, each on a task of its own, and one debounce task: a file is
// emitted once it has been quiet for 1.5 seconds, or every 30 seconds while it keeps changing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/platform/dirwatch.h"
#include "internal/platform/fs.h"

namespace corvane::fswatch {

// One settled file: its full path and the directory that holds it.
struct Event {
  std::string Path;
  std::string Dir;

  bool operator==(const Event&) const = default;
};

// Receives each settled file, from the debounce task.
using EmitFunc = std::function<void(const Event&)>;
// Reads an environment variable; empty when unset.
using GetenvFunc = std::function<std::string(std::string_view name)>;

inline constexpr auto kFlushPeriod = std::chrono::milliseconds(500);
inline constexpr auto kQuietPeriod = std::chrono::milliseconds(1500);
inline constexpr auto kMaxDelay = std::chrono::seconds(30);
// How long one wait for changes lasts before the task looks at its context again.
inline constexpr auto kReadSlice = std::chrono::seconds(1);
// Lost batches of one directory are reported at most this often.
inline constexpr auto kOverflowReportPeriod = std::chrono::minutes(1);

// The directories watched when none are configured: SystemRoot/Temp when SystemRoot is set,
// otherwise the temporary folder (TMPDIR, else /tmp); then every profile in the users folder
// (SystemDrive/Users when SystemDrive is set, otherwise /home) except Public, Default,
// Default User, All Users and DefaultAppPool. When the users folder cannot be listed, only the
// first.
std::vector<std::string> DefaultDirs(const GetenvFunc& getenv, platform::FileSystem& fs);

// True when the lower-cased path contains one of the exclusion markers (caches, office and chat
// data, developer folders, the agent's quarantine...), written with this machine's separator.
bool IsExcluded(std::string_view path);

// What the watcher reaches outside itself; each must outlive it.
struct Facilities {
  platform::DirWatcher& Watcher;
  // Lists the users folder for DefaultDirs.
  platform::FileSystem& FS;
  const base::Clock& Clock;
  GetenvFunc Getenv;
};

class Watcher {
 public:
  // Watches `dirs`, or DefaultDirs when it is empty. Only files whose lower-cased extension
  // (dot included) is one of `extensions` are kept; an empty list keeps every file. `log` is the
  // agent's logger; the watcher adds component=fswatch.
  static std::unique_ptr<Watcher> New(const std::vector<std::string>& dirs,
                                      std::span<const std::string_view> extensions,
                                      EmitFunc emit,
                                      const base::Logger& log,
                                      Facilities f);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches until `ctx` ends. A directory that cannot be watched is logged and counted; the
  // others go on.
  base::Error Run(const base::Context& ctx);

  // "dirs_total", "dirs_active", "dirs_failed", "changes_seen", "queued".
  nlohmann::json Stats() const;

  const std::vector<std::string>& Dirs() const { return dirs_; }

 private:
  Watcher(std::vector<std::string> dirs,
          std::set<std::string> interest,
          EmitFunc emit,
          base::Logger log,
          Facilities f);

  void watchDir(const base::Context& ctx, const std::string& dir);
  void parseBuffer(const std::string& dir, std::string_view bytes);
  void consider(const std::string& path);
  void flushLoop(const base::Context& ctx);
  void flush(std::map<std::string, base::Time>& first_seen);
  void ok();
  void fail();

  const base::Logger log_;
  const EmitFunc emit_;
  const std::vector<std::string> dirs_;
  const std::set<std::string> interest_;
  const Facilities f_;

  mutable base::Mutex mu_;
  std::map<std::string, base::Time> pending_ GUARDED_BY(mu_);  // path -> last change
  int64_t watching_ GUARDED_BY(mu_) = 0;
  int64_t failed_ GUARDED_BY(mu_) = 0;
  int64_t changes_ GUARDED_BY(mu_) = 0;
  int64_t queued_ GUARDED_BY(mu_) = 0;
};

// The text of a change record's name (UTF-16 little-endian): fewer than 2 bytes give an empty
// text, a NUL ends it, and lone surrogates U+DC80 to U+DCFF turn back into the byte they carry.
std::string decodeUTF16(std::string_view bytes);

}  // namespace corvane::fswatch
