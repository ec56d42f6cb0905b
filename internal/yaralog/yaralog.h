// The YARA log: a plain-text file for people, one line or a few per rule load, rule update, scan,
// match, trust decision and quarantine, in LogDir/YARA_<prefix>.txt.
//
// One Log per process (Global()), opened once by the agent before any task starts and written
// from any task. Writes before Init are dropped. Match and Trust write their lines with separate
// calls, so a line of another task may come between them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/textlog.h"

namespace corvane::yaralog {

inline constexpr int64_t kMaxSizeBytes = 20LL * 1024 * 1024;
inline constexpr int kMaxBackups = 3;
inline constexpr base::Duration kMaxAge = std::chrono::hours(24 * 14);

// Kinds other parts write directly with Line.
inline constexpr std::string_view kKindEngine = "MOTOR";
inline constexpr std::string_view kKindMachine = "MAQUINA";
inline constexpr std::string_view kKindSkipped = "OMÈS";
inline constexpr std::string_view kKindScan = "ESCANEIG";

// "YARA_<prefix>.txt".
std::string FileName(std::string_view prefix);

// 1048576 bytes or more as "%.1f MB", under 1024 as "%d B", otherwise "%.1f kB".
std::string ReadableSize(int64_t bytes);
// The elapsed time cut to whole milliseconds, as duration text: 1.234s, 15ms.
std::string ElapsedText(base::Duration elapsed);

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens `dir`/YARA_<prefix>.txt and writes "INICI registre de YARA obert". `clock` (which must
  // outlive the log) stamps the lines.
  void Init(const std::filesystem::path& dir, std::string_view prefix, const base::Clock& clock);
  void Close();

  // One line, written as it is.
  void Line(std::string_view kind, std::string_view message);
  template <typename Arg, typename... Args>
  void Line(std::string_view kind,
            fmt::format_string<Arg, Args...> format,
            Arg&& arg,
            Args&&... args) {
    Line(
        kind,
        std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
  }

  // REGLES: the totals, then the rejected file names when some were rejected (callers pass at
  // most 10 names).
  void RulesLoaded(int own_files,
                   int external_files,
                   int rules,
                   int rejected,
                   std::span<const std::string> rejected_names);
  // ACTUALITZA for the statuses "ok", "error" and "descarregant"; any other status writes
  // nothing.
  void RulesUpdate(std::string_view status,
                   std::string_view source,
                   std::string_view version,
                   int files,
                   int rules,
                   int skipped,
                   std::string_view error_text);
  // ESCANEIG: "<path> (<size>) -> NET|<n> COINCIDÈNCIES [<trigger>, <elapsed>]".
  void Scan(std::string_view path,
            int64_t size_bytes,
            base::Duration elapsed,
            int matches,
            std::string_view trigger);
  // DETECCIÓ: the path (with its origin when given), the rule line, the description when given.
  void Match(std::string_view path,
             std::string_view rule,
             std::string_view rule_namespace,
             std::string_view severity,
             std::string_view category,
             std::string_view description,
             std::string_view origin);
  // CONFIANÇA: the decision and its reason, then the signer when known.
  void Trust(std::string_view path,
             bool excluded,
             std::string_view reason,
             std::string_view signer);
  // QUARANTENA: OK with the destination, or FALLIDA with the error text when one is given.
  void Quarantine(std::string_view path,
                  std::string_view rule,
                  std::string_view destination,
                  std::string_view error_text);

 private:
  base::TextLog file_;
};

// The process's YARA log.
Log& Global();

// Shorthands for Global().
inline void Init(const std::filesystem::path& dir,
                 std::string_view prefix,
                 const base::Clock& clock) {
  Global().Init(dir, prefix, clock);
}
inline void Line(std::string_view kind, std::string_view message) { Global().Line(kind, message); }
template <typename Arg, typename... Args>
void Line(std::string_view kind,
          fmt::format_string<Arg, Args...> format,
          Arg&& arg,
          Args&&... args) {
  Global().Line(kind, format, std::forward<Arg>(arg), std::forward<Args>(args)...);
}
inline void RulesLoaded(int own_files,
                        int external_files,
                        int rules,
                        int rejected,
                        std::span<const std::string> rejected_names) {
  Global().RulesLoaded(own_files, external_files, rules, rejected, rejected_names);
}
inline void RulesUpdate(std::string_view status,
                        std::string_view source,
                        std::string_view version,
                        int files,
                        int rules,
                        int skipped,
                        std::string_view error_text) {
  Global().RulesUpdate(status, source, version, files, rules, skipped, error_text);
}
inline void Scan(std::string_view path,
                 int64_t size_bytes,
                 base::Duration elapsed,
                 int matches,
                 std::string_view trigger) {
  Global().Scan(path, size_bytes, elapsed, matches, trigger);
}
inline void Match(std::string_view path,
                  std::string_view rule,
                  std::string_view rule_namespace,
                  std::string_view severity,
                  std::string_view category,
                  std::string_view description,
                  std::string_view origin) {
  Global().Match(path, rule, rule_namespace, severity, category, description, origin);
}
inline void Trust(std::string_view path,
                  bool excluded,
                  std::string_view reason,
                  std::string_view signer) {
  Global().Trust(path, excluded, reason, signer);
}
inline void Quarantine(std::string_view path,
                       std::string_view rule,
                       std::string_view destination,
                       std::string_view error_text) {
  Global().Quarantine(path, rule, destination, error_text);
}

}  // namespace corvane::yaralog
