// Response actions and the quarantine store.
//
// The Handler carries out one action on the local machine per call: block or unblock an address
// in the firewall, kill processes by name, stop or start a service, disable a local user, put a
// file in quarantine or restore one. It is the single executor behind the local API's action and
// restore routes and behind the automatic quarantine of YARA detections. Every outcome, failures
// included, comes back as a Result; nothing is retried and no state is kept in memory, so the
// API and the scan workers may call it at the same time.
//
// The quarantine folder holds, per quarantined content with SHA-256 H (lower-case hexadecimal),
// H.quarantine (the content scrambled with a repeating XOR key, so it can neither run nor be
// matched again by scanners) and H.json (where it came from, why and when). Restoring checks the
// content against H and never writes over anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/actions/commands.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/detlog/detlog.h"
#include "internal/platform/exec.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace corvane::actions {

// The body of an action request.
struct Request {
  std::string ActionType;
  std::string Target;
  std::string OrchestratorIP;  // carried through; no action uses it
  std::string Reason;          // the rule recorded by "quarantine_file"; ignored by the others

  bool operator==(const Request&) const = default;
};

// "action_type", "target", then "orchestrator_ip" and "reason" when not empty.
nlohmann::ordered_json ToJSON(const Request& r);
// Reads a decoded request body: keys match whatever their letter case, unknown keys are
// ignored, a value that is not text is an error.
base::Result<Request> RequestFromJSON(const nlohmann::ordered_json& body);

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";

// The outcome of one action.
struct Result {
  std::string Status;   // "ok" or "error"
  std::string Action;   // set on success
  std::string Target;   // the target as used, set on success
  std::string Dest;     // where a quarantined or restored file went
  std::string Message;  // the error, or an informative text

  bool ok() const { return Status == kStatusOK; }
  bool operator==(const Result&) const = default;
};

// "status", then "action", "target", "dest" and "message" when not empty.
nlohmann::ordered_json ToJSON(const Result& r);

// The metadata of one quarantined file.
struct QuarantineMeta {
  std::string OriginalPath;
  std::string SHA256;
  std::string Rule;
  std::string Severity;  // never filled by the store
  std::string QuarantinedAt;

  bool operator==(const QuarantineMeta&) const = default;
};

// "original_path", "sha256", "rule" (when not empty), "severity" (when not empty),
// "quarantined_at".
nlohmann::ordered_json ToJSON(const QuarantineMeta& m);
// Reads an H.json file's content.
base::Result<QuarantineMeta> QuarantineMetaFromJSON(std::string_view text);
// A listing as its callers write it: an array of the records, or null when there is no
// quarantine folder yet.
nlohmann::ordered_json ToJSON(const std::optional<std::vector<QuarantineMeta>>& listing);

// The seal key of every installation: it only scrambles, it protects nothing, and every build
// that must read existing quarantine files has to use the same bytes.
inline constexpr std::string_view kSealKey = "CorvaneQuarantineSealKey-v1!";
static_assert(kSealKey.size() == 28);

inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr std::chrono::seconds kFolderRestrictTimeout{10};
inline constexpr int kRenameAttempts = 6;
inline constexpr std::chrono::milliseconds kRenameRetryDelay{200};

// Byte i of the result is byte i of `data` XOR key byte (i mod key size); applying it twice gives
// `data` back. An empty key leaves the data as it is.
std::string Seal(std::string_view data, std::string_view key);
// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

// The paths nothing is quarantined from on this machine: the system directories, the program
// folder (ProgramFiles, else /opt) and the installation directory.
std::vector<std::string> ProtectedPrefixes(const std::filesystem::path& install_dir);

struct Options {
  std::filesystem::path QuarantineDir;
  // Compared in lower case against the lower-cased cleaned path, as plain prefixes; empty entries
  // protect nothing.
  std::vector<std::string> ProtectedPrefixes;
  std::string SealKey = std::string(kSealKey);
  actions::Tools Tools = NativeTools();
};

// What the handler reaches outside itself; each must outlive it.
struct Facilities {
  platform::FileSystem& FS;
  platform::CommandRunner& Runner;
  platform::Processes& Processes;
  const base::Clock& Clock;
  // Receives the "QUARANTENA" entries of restores.
  detlog::Log& Detections;
};

class Handler {
 public:
  // `log` is the agent's logger; the handler adds component=actions.
  Handler(const base::Logger& log, Options opts, Facilities f);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Carries out one action chosen by its exact type: "block_ip", "unblock_ip", "kill_process",
  // "stop_service", "start_service", "disable_user", "isolate_host", "unisolate_host",
  // "quarantine_file" (target: an absolute path; reason: the rule) and "restore_quarantine"
  // (target: the hash). Commands run at most 30 seconds and stop when `ctx` ends. Never fails
  // otherwise: every failure is a Result with status "error".
  Result Execute(const base::Context& ctx,
                 std::string_view action_type,
                 std::string_view target,
                 std::string_view orchestrator_ip,
                 std::string_view reason);
  Result Execute(const base::Context& ctx, const Request& req) {
    return Execute(ctx, req.ActionType, req.Target, req.OrchestratorIP, req.Reason);
  }

  // "quarantine_file" for a file the caller has read: refused, with nothing moved, when `path`
  // no longer leads to the file `scanned` identifies.
  Result QuarantineScanned(const base::Context& ctx,
                           std::string_view path,
                           std::string_view rule,
                           platform::FileID scanned);

  // The metadata of every quarantined file, in file-name order. Absent (JSON null for callers)
  // when the quarantine folder does not exist yet; unreadable or damaged entries are skipped.
  base::Result<std::optional<std::vector<QuarantineMeta>>> ListQuarantine() const;

  const std::filesystem::path& QuarantineDir() const { return opts_.QuarantineDir; }

 private:
  struct Restored {
    std::string path;
    std::string rule;
  };

  Result dispatch(const base::Context& ctx,
                  std::string_view action_type,
                  std::string_view target,
                  std::string_view reason);
  void logDone(std::string_view action, std::string_view target, const Result& r) const;

  // Runs one command: arguments one by one, output and errors captured together, at most
  // `limit` and never past `ctx`. A start failure, a non-zero exit or a time-out is an error
  // "<program>: <error> (<output>)".
  base::Error run(const base::Context& ctx,
                  const Command& argv,
                  std::chrono::milliseconds limit = kCommandTimeout) const;
  base::Result<platform::CommandResult> runForOutput(const base::Context& ctx,
                                                     const Command& argv) const;

  Result blockIP(const base::Context& ctx, std::string_view target);
  Result unblockIP(const base::Context& ctx, std::string_view target);
  Result killProcess(const base::Context& ctx, std::string_view target);
  base::Error killByName(std::string_view name);
  Result runNamed(const base::Context& ctx,
                  std::string_view action,
                  std::string_view target,
                  const Command& argv);

  // Quarantine store.
  Result quarantine(const base::Context& ctx,
                    std::string_view path,
                    std::string_view rule,
                    std::optional<platform::FileID> scanned);
  base::Result<std::string> sealQuarantine(const std::filesystem::path& plain,
                                           const std::string& original,
                                           const std::string& rule);
  Result restoreQuarantine(std::string_view hash);
  base::Result<Restored> restoreFromDir(const std::filesystem::path& dir, std::string_view hash);
  base::Result<std::optional<std::vector<QuarantineMeta>>> listQuarantineDir(
      const std::filesystem::path& dir) const;
  base::Error hardenQuarantineDirACL(const base::Context& ctx, const std::filesystem::path& dir);
  base::Error scheduleDeleteOnReboot(const std::filesystem::path& path);
  base::Error copyFile(const std::filesystem::path& src,
                       const std::filesystem::path& dst,
                       platform::FileID expected);
  base::Result<std::string> readAll(const std::filesystem::path& path) const;
  base::Error writeAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

  const base::Logger log_;
  const Options opts_;
  const Facilities f_;
};

}  // namespace corvane::actions
