// The persistent spool: records the gateway could not take wait on disk, as files of JSON lines,
// until a later cycle delivers them. It knows nothing about the gateway; the agent's cycle
// decides when to save and when to drain.
//
// A file is written under "<name>.tmp", synced and renamed, so a spool file on disk is always
// complete. Names are "<creation time in ns>-<seq>.jsonl", so name order is creation order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/model/model.h"
#include "internal/platform/fs.h"

namespace corvane::spool {

inline constexpr int64_t kDefaultMaxBytes = 256LL * 1024 * 1024;
inline constexpr std::chrono::hours kDefaultMaxAge{24 * 7};
inline constexpr int kDefaultMaxLogsPerFile = 500;
// A longer line makes its whole file unreadable.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

struct Options {
  std::filesystem::path Dir;
  int64_t MaxBytes = 0;                // <= 0: kDefaultMaxBytes
  std::chrono::nanoseconds MaxAge{0};  // <= 0: kDefaultMaxAge
  int MaxLogsPerFile = 0;              // <= 0: kDefaultMaxLogsPerFile
};

// One spool file handed back for delivery.
struct Batch {
  std::string File;  // full path
  std::vector<model::Log> Logs;
};

class Spool {
 public:
  // Applies the defaults and creates the directory (owner-only). Errors:
  // "directori del spool no indicat", "creant <dir>: <cause>".
  static base::Result<std::unique_ptr<Spool>> New(
      Options options,
      const base::Logger& log,
      platform::FileSystem& fs = platform::RealFileSystem(),
      const base::Clock& clock = base::SystemClock());

  // Stores the records in files of at most MaxLogsPerFile, then enforces the size and age limits.
  // The first write error is returned; files already written stay.
  base::Error Save(std::span<const model::Log> logs);
  // Up to `max` batches, oldest first, each with at least one record. Unreadable files are
  // dropped with a warning, files without a record silently. Files stay until Done.
  std::vector<Batch> Load(int max);
  // Deletes a delivered batch's file.
  void Done(const std::string& file);
  // {"files", "bytes", "oldest"} for the status display.
  nlohmann::json Stats();

  const Options& options() const { return opts_; }

 private:
  Spool(Options options,
        const base::Logger& log,
        platform::FileSystem& fs,
        const base::Clock& clock);

  base::Error writeChunk(std::span<const model::Log> logs) REQUIRES(mu_);
  base::Result<std::vector<std::string>> listFiles();
  base::Error enforceLimits();
  // Reads one file's records; an error means the file is unreadable.
  base::Result<std::vector<model::Log>> readFile(const std::filesystem::path& path);

  Options opts_;
  base::Logger log_;
  platform::FileSystem& fs_;
  const base::Clock& clock_;
  base::Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;  // files written by this process
};

}  // namespace corvane::spool
