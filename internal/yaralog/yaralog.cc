/*
 * Turns the agent's YARA events into lines of readable text and hands them to one text log. Each
 * event method picks a kind, formats its values and calls Line, and both overloads of Line end in
 * the same write to file_. Init has to come first, since lines written before it or after Close
 * are dropped. Optional details such as a signer or a description go on lines of their own,
 * written only when there is something to show.
 */
#include "internal/yaralog/yaralog.h"

#include <fmt/ranges.h>

#include "internal/base/timefmt.h"

namespace corvane::yaralog {

namespace {

constexpr std::string_view kKindStart = "INICI";
constexpr std::string_view kKindRules = "REGLES";
constexpr std::string_view kKindUpdate = "ACTUALITZA";
constexpr std::string_view kKindMatch = "DETECCIÓ";
constexpr std::string_view kKindTrust = "CONFIANÇA";
constexpr std::string_view kKindQuarantine = "QUARANTENA";

}  // namespace

std::string FileName(std::string_view prefix) { return "YARA_" + std::string(prefix) + ".txt"; }

// The unit is chosen before rounding, so 1048575 bytes is still below the MB limit and reads
// "1024.0 kB", while one byte more reads "1.0 MB". The division is done in double to keep the
// decimal: 1536 / 1024 gives 1.5. MB is the largest unit.
std::string ReadableSize(int64_t bytes) {
  if (bytes >= 1048576) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
  }
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  return fmt::format("{:.1f} kB", static_cast<double>(bytes) / 1024);
}

// duration_cast drops the remainder and does not round: 15.9 ms becomes "15ms", and anything under
// a millisecond becomes "0s".
std::string ElapsedText(base::Duration elapsed) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

void Log::Init(const std::filesystem::path& dir,
               std::string_view prefix,
               const base::Clock& clock) {
  file_.Open(dir / FileName(prefix),
             {.max_size_bytes = kMaxSizeBytes, .max_backups = kMaxBackups, .max_age = kMaxAge},
             clock);
  // Must follow Open, or the line would be dropped. It marks in the file each time the log was
  // opened.
  Line(kKindStart, "registre de YARA obert");
}

void Log::Close() { file_.Close(); }

// The message is never parsed as a format string, so braces in it are written as they stand. Calls
// without format arguments resolve to this overload.
void Log::Line(std::string_view kind, std::string_view message) { file_.Line(kind, message); }

// The total is own plus external files, 3 + 2 giving 5; rejected files are counted apart and not
// added to it.
void Log::RulesLoaded(int own_files,
                      int external_files,
                      int rules,
                      int rejected,
                      std::span<const std::string> rejected_names) {
  Line(kKindRules,
       "carregades: {} fitxers ({} propis + {} externs), {} regles, {} descartats",
       own_files + external_files,
       own_files,
       external_files,
       rules,
       rejected);
  // The count and the names are separate inputs: the list may be shorter than the count, and with
  // no names the totals stand alone.
  if (rejected > 0 && !rejected_names.empty()) {
    Line(kKindRules, "descartats per incompatibilitat: {}", fmt::join(rejected_names, ", "));
  }
}

void Log::RulesUpdate(std::string_view status,
                      std::string_view source,
                      std::string_view version,
                      int files,
                      int rules,
                      int skipped,
                      std::string_view error_text) {
  // Each status uses only part of the arguments, so callers may pass empty text or zeros for the
  // rest; "error", for one, ignores the version and the counts.
  if (status == "ok") {
    Line(kKindUpdate,
         "joc extern actualitzat: {} v{} — {} fitxers, {} regles, {} omesos",
         source,
         version,
         files,
         rules,
         skipped);
  } else if (status == "error") {
    Line(kKindUpdate, "ERROR actualitzant {}: {} (es manté el joc anterior)", source, error_text);
  } else if (status == "descarregant") {
    Line(kKindUpdate, "descarregant joc extern de {}", source);
  }
}

void Log::Scan(std::string_view path,
               int64_t size_bytes,
               base::Duration elapsed,
               int matches,
               std::string_view trigger) {
  // Zero matches give "NET"; any other number is printed before the plural word, also for one
  // match.
  std::string verdict =
      matches == 0 ? std::string("NET") : fmt::format("{} COINCIDÈNCIES", matches);
  Line(kKindScan,
       "{} ({}) -> {} [{}, {}]",
       path,
       ReadableSize(size_bytes),
       verdict,
       trigger,
       ElapsedText(elapsed));
}

void Log::Match(std::string_view path,
                std::string_view rule,
                std::string_view rule_namespace,
                std::string_view severity,
                std::string_view category,
                std::string_view description,
                std::string_view origin) {
  if (origin.empty()) {
    // The path goes in as a plain message, not as a format, so a file name containing braces
    // cannot be misread.
    Line(kKindMatch, path);
  } else {
    Line(kKindMatch, "{} [origen: {}]", path, origin);
  }
  // The two leading spaces mark a detail of the path line above. An empty category still prints
  // "categoria=", so the keys stay the same on each such line.
  Line(kKindMatch,
       "  regla={} espai={} severitat={} categoria={}",
       rule,
       rule_namespace,
       severity,
       category);
  if (!description.empty()) {
    Line(kKindMatch, "  descripció={}", description);
  }
}

void Log::Trust(std::string_view path,
                bool excluded,
                std::string_view reason,
                std::string_view signer) {
  Line(kKindTrust,
       "{} -> {}: {}",
       path,
       excluded ? "EXCLÒS (rebaixat a medium)" : "NO exclòs",
       reason);
  if (!signer.empty()) {
    Line(kKindTrust, "  signant={}", signer);
  }
}

void Log::Quarantine(std::string_view path,
                     std::string_view rule,
                     std::string_view destination,
                     std::string_view error_text) {
  // The error text alone decides the outcome: empty means success, and on failure the destination
  // is not printed.
  if (!error_text.empty()) {
    Line(kKindQuarantine, "{} -> FALLIDA (regla {}): {}", path, rule, error_text);
  } else {
    Line(kKindQuarantine, "{} -> OK (regla {}) dest={}", path, rule, destination);
  }
}

// Built on the first call, which C++ guarantees to happen once even with several threads, so the
// log can be used before Init and simply drops what it gets.
Log& Global() {
  static Log log;
  return log;
}

}  // namespace corvane::yaralog
