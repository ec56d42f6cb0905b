// TextLog: a plain-text log for people, one line per entry:
//
//   2026-03-01 10:15:30  MAQUINA    host=PC01 agent_id=CRV-... versio=v2.28.0 (Dusk Finch)
//
// local time, two spaces, the kind left-aligned in 10 characters (characters, not bytes; a longer
// kind is written whole), one space, the message. Lines go through a RotatingWriter. The
// detection and YARA logs are built on it, and the log-history reader parses these lines back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/rotating_writer.h"

namespace corvane::base {

struct TextLogLimits {
  int64_t max_size_bytes = 0;
  int max_backups = 0;
  Duration max_age{0};
};

class TextLog {
 public:
  TextLog() = default;
  ~TextLog();
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

  // Directs later lines to `path` (rotated and compressed within `limits`), stamped with
  // `clock`, which must outlive the log. The directory is created with 0750 first; a failure
  // there is left to the writer, which tries again when it opens the file. Opening again closes
  // the previous file.
  void Open(const std::filesystem::path& path, const TextLogLimits& limits, const Clock& clock);
  // Later lines are dropped until the next Open.
  void Close();
  bool IsOpen() const;

  // Writes one line when the log is open; drops it silently otherwise. Lines never interleave.
  void Line(std::string_view kind, std::string_view message);

 private:
  mutable Mutex mu_;
  std::unique_ptr<RotatingWriter> writer_ GUARDED_BY(mu_);
  // Set by the first Open; read without the lock so a line is formatted outside it.
  std::atomic<const Clock*> clock_{nullptr};
};

// One line of the format above, with its line end.
std::string FormatTextLogLine(Time t, std::string_view kind, std::string_view message);

}  // namespace corvane::base
