// The self-updater: fetches a signed manifest from the update server at a randomised interval,
// checks its Ed25519 signature against the publisher's key built into the program, and when it
// offers a newer, applicable version downloads the installer, checks its size, SHA-256 digest
// and product version against the manifest and starts it silently. The installer then stops,
// replaces and restarts the agent.
//
// The publisher's key is deliberately not a setting: whoever could change it could push code to
// every agent. It is fixed at build time (CORVANE_UPDATE_PUBLIC_KEY); tests pass their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/platform/exec.h"

namespace corvane::selfupdate {

// A deployment placeholder: sites point "self_update_url" at their own update server.
inline constexpr std::string_view kDefaultURL =
    "https://updates.corvane.example/downloads/update.json";

inline constexpr int64_t kMaxManifestBytes = 64 * 1024;
inline constexpr int64_t kMaxInstallerBytes = 128LL * 1024 * 1024;
inline constexpr base::Duration kManifestTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDownloadTimeout = std::chrono::minutes(15);
inline constexpr base::Duration kFirstCheckDelay = std::chrono::minutes(2);
inline constexpr int kStartAttempts = 3;
inline constexpr int kBlocksBeforePostponing = 3;
inline constexpr base::Duration kPostponeFor = std::chrono::hours(24);
inline constexpr int kKeepDownloads = 2;

inline constexpr std::string_view kInstallerName = "Corvane_Setup.exe";
inline constexpr std::string_view kDownloadPrefix = "corvane-update-";
inline constexpr std::string_view kPayloadTag = "corvane-update-v1";

inline constexpr std::string_view kStateIdle = "inactiu";
inline constexpr std::string_view kStateChecking = "comprovant";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateBadSignature = "signatura invàlida";
inline constexpr std::string_view kStateNotApplicable = "no aplicable";
inline constexpr std::string_view kStatePostponed = "ajornat";
inline constexpr std::string_view kStateUpToDate = "al dia";
inline constexpr std::string_view kStateDownloading = "descarregant";
inline constexpr std::string_view kStateBadHash = "hash incorrecte";
inline constexpr std::string_view kStateInstalling = "instal·lant";

// The publisher's public key built into this program (32 bytes, base64).
std::string_view BuiltInPublicKey();

// The update server's document.
struct Manifest {
  std::string Version;
  std::string ReleasedAt;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string MinVersion;
  std::string Notes;
  std::string Signature;
};

// Reads a manifest; every key is optional, but a key of the wrong type is an error.
base::Result<Manifest> ParseManifest(std::string_view text);

// The six signed lines: tag, version, url, lower-case sha256, size, min_version.
std::string SignedPayload(const Manifest& m);

// Checks the signature against `public_key_b64`, then that the signed fields are complete and
// the installer's address is HTTPS.
base::Error Verify(const Manifest& m, std::string_view public_key_b64);

struct Version {
  int64_t Major = 0, Minor = 0, Patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Three dot-separated non-negative numbers, after trimming and cutting at the first "+" or "-"
// past the first character.
base::Result<Version> ParseVersion(std::string_view text);

// Whether an error text looks like an application-control policy refusing to run a program.
bool LooksLikeAppControlBlock(std::string_view error_text);

struct PruneResult {
  int Removed = 0;
  base::Error Err;  // the first removal error
};

// Removes every "corvane-update-" folder of `dir` but the `keep` most recently modified. A
// missing `dir` removes nothing and is no error.
PruneResult PruneUpdateDirs(const std::filesystem::path& dir, int keep);

class Updater {
 public:
  // (category, message) of a detection-log entry.
  using EventFunc = std::function<void(std::string_view category, std::string_view message)>;
  using BeforeInstallFunc = std::function<void(const std::string& version)>;

  struct Options {
    // The manifest; kDefaultURL when empty.
    std::string URL;
    // The running version.
    std::string Current;
    // The attempt record, <install dir>/config/last_update_attempt. Downloads go to "update"
    // beside its folder.
    std::filesystem::path StateFile;
    // Hours between checks; 6 when below 1.
    int64_t IntervalHours = 0;
    // Upper bound of the random delay added to each wait, in minutes; none when negative.
    int64_t JitterMinutes = 0;
    EventFunc OnEvent;
    // The publisher's key, base64; the built-in one when empty.
    std::string PublicKey;
    // Authorities trusted besides the system's ("download_ca_file").
    std::string ExtraCAFile;
    // Starts the installer. Must outlive the updater.
    platform::CommandRunner* Runner = nullptr;
    // Time limits of the manifest fetch and the installer download.
    base::Duration ManifestTimeout = kManifestTimeout;
    base::Duration DownloadTimeout = kDownloadTimeout;
  };

  // `log` should carry component=selfupdate; `clock` must outlive the updater.
  static std::unique_ptr<Updater> New(Options opts,
                                      const base::Logger& log,
                                      const base::Clock& clock);

  void SetBeforeInstall(BeforeInstallFunc fn) EXCLUDES(mu_);

  // The schedule until `ctx` ends: prune old downloads, a first check 2 minutes (plus the
  // random delay) after the start, then one per interval (plus a fresh random delay).
  base::Error Run(const base::Context& ctx);
  // One complete check and, when due, installation. A check asked for while another runs is
  // refused rather than run twice (two checks could both start the installer).
  base::Error Check(const base::Context& ctx);

  // "state", "url", "current", and when set "available", "last_error", "last_check".
  nlohmann::json State() const EXCLUDES(mu_);

  const std::string& url() const { return url_; }
  base::Duration interval() const { return interval_; }
  base::Duration jitter() const { return jitter_; }
  // A random delay in [0, jitter).
  base::Duration nextDelay();

 private:
  Updater(Options opts, const base::Logger& log, const base::Clock& clock);

  base::Error check(const base::Context& ctx);
  base::Error apply(const base::Context& ctx, const Manifest& m);
  base::Result<Manifest> fetchManifest(const base::Context& ctx);
  base::Error download(const base::Context& ctx,
                       const Manifest& m,
                       const std::filesystem::path& dest);
  void setState(std::string_view state, std::string last_error = "") EXCLUDES(mu_);
  void event(std::string_view message) const;
  std::filesystem::path updateDir() const;

  const std::string url_;
  const std::string current_;
  const std::filesystem::path state_file_;
  const base::Duration interval_;
  const base::Duration jitter_;
  const EventFunc on_event_;
  const std::string public_key_;
  const std::string extra_ca_file_;
  platform::CommandRunner* const runner_;
  const base::Duration manifest_timeout_;
  const base::Duration download_timeout_;
  const base::Logger log_;
  const base::Clock& clock_;

  std::atomic<bool> checking_{false};

  mutable base::Mutex mu_;
  BeforeInstallFunc before_install_ GUARDED_BY(mu_);
  std::string blocked_version_ GUARDED_BY(mu_);
  int blocked_count_ GUARDED_BY(mu_) = 0;
  base::Time blocked_at_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  base::Time last_check_ GUARDED_BY(mu_);
  std::string available_ GUARDED_BY(mu_);
  uint64_t rng_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::selfupdate
