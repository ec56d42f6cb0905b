// The detection log: a plain-text file for people, one line per detection, containment,
// quarantine, update, Sysmon or life-cycle event, in LogDir/DETECCIONS_<prefix>.txt. The
// log-history reader parses it back.
//
// One Log per process (Global()), opened once by the agent before any task starts and written
// from any task. Every write first calls the detection hook (the agent counts detections per
// kind with it), also while the log is not open.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/textlog.h"

namespace corvane::detlog {

inline constexpr int64_t kMaxSizeBytes = 10LL * 1024 * 1024;
inline constexpr int kMaxBackups = 5;
inline constexpr base::Duration kMaxAge = std::chrono::hours(24 * 90);

// Kinds written by the agent's own parts (detections take theirs from KindFor).
inline constexpr std::string_view kKindMachine = "MAQUINA";
inline constexpr std::string_view kKindContainment = "CONTENCIO";
inline constexpr std::string_view kKindShutdown = "APAGADA";
inline constexpr std::string_view kKindGap = "BUIT";
inline constexpr std::string_view kKindQuarantine = "QUARANTENA";
inline constexpr std::string_view kKindUpdate = "ACTUALITZA";
inline constexpr std::string_view kKindSysmon = "SYSMON";

// Called with the kind of every entry, before it is written.
using Hook = std::function<void(std::string_view kind)>;

// "DETECCIONS_<prefix>.txt".
std::string FileName(std::string_view prefix);

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens `dir`/DETECCIONS_<prefix>.txt for the later writes; `clock` (which must outlive the
  // log) stamps the lines.
  void Init(const std::filesystem::path& dir, std::string_view prefix, const base::Clock& clock);
  // Installs (or, with an empty function, removes) the detection hook.
  void SetHook(Hook hook);

  // Calls the hook with `kind`, then writes the line when the log is open. The message is
  // written as it is.
  void Write(std::string_view kind, std::string_view message);
  // The same with a {fmt} format and its arguments.
  template <typename Arg, typename... Args>
  void Write(std::string_view kind,
             fmt::format_string<Arg, Args...> format,
             Arg&& arg,
             Args&&... args) {
    Write(
        kind,
        std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
  }

  // Closes the file and removes the hook (shutdown; tests start again from here).
  void Close();

 private:
  base::TextLog file_;
  base::Mutex hook_mu_;
  std::shared_ptr<const Hook> hook_ GUARDED_BY(hook_mu_);
};

// The process's detection log.
Log& Global();

// Shorthands for Global().
inline void Init(const std::filesystem::path& dir,
                 std::string_view prefix,
                 const base::Clock& clock) {
  Global().Init(dir, prefix, clock);
}
inline void SetHook(Hook hook) { Global().SetHook(std::move(hook)); }
inline void Write(std::string_view kind, std::string_view message) {
  Global().Write(kind, message);
}
template <typename Arg, typename... Args>
void Write(std::string_view kind,
           fmt::format_string<Arg, Args...> format,
           Arg&& arg,
           Args&&... args) {
  Global().Write(kind, format, std::forward<Arg>(arg), std::forward<Args>(args)...);
}

// The kind word of a detection: the IOA type decides; an IOA type the table does not know falls
// back on the event type; anything else is "DETECCIÓ".
std::string_view KindFor(std::string_view ioa_type, std::string_view event_type);

}  // namespace corvane::detlog
