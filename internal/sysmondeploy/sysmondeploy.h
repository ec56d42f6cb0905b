// The Sysmon deployer: makes sure Sysmon runs with the agent's own filter configuration when the
// operator asked for it. It finds a running Sysmon service through the service manager, downloads
// and installs Sysmon when none runs, refuses to run a download not signed by Microsoft, applies
// the configuration again when the file changed, and never touches a Sysmon someone else
// installed. Two markers in the configuration folder carry its state across starts:
// "sysmon_managed" (installed by this agent, and when) and "sysmon_config_hash" (the SHA-256 of
// the configuration last applied).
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
#include "internal/platform/exec.h"
#include "internal/platform/service.h"

namespace corvane::sysmondeploy {

// A deployment placeholder: sites point "sysmon_url" at the download they use.
inline constexpr std::string_view kDefaultURL =
    "https://sysmon.download.corvane.example/Sysmon64.exe";
// Where Sysmon's own copy is looked for when the SystemRoot variable is not set.
inline constexpr std::string_view kDefaultWindowsDir = "/usr/bin";

inline constexpr base::Duration kDetectTTL = std::chrono::seconds(30);
inline constexpr base::Duration kDownloadTimeout = std::chrono::seconds(600);
inline constexpr int64_t kMaxDownloadBytes = 64LL * 1024 * 1024;
// Bound of one run of the Sysmon program (installation or new configuration).
inline constexpr base::Duration kRunTimeout = std::chrono::minutes(10);

// Every event the deployer reports is of this kind.
inline constexpr std::string_view kEventKind = "SYSMON";
inline constexpr std::string_view kExpectedSigner = "Microsoft (Corporation o Windows Publisher)";
inline constexpr std::string_view kForeignNote =
    "Sysmon ja hi era: Corvane NO en toca la configuració. Comprova que captura EventID 1, 11 i "
    "15, o la detecció de processos serà incompleta.";

// What detection finds.
struct Status {
  bool Installed = false;
  std::string Service;   // the running service's name
  bool Managed = false;  // installed by this agent
  std::string Note;      // for the operator

  bool operator==(const Status&) const = default;
};

// {"installed", "service" (when not empty), "managed_by_corvane", "note" (when not empty)}.
void to_json(nlohmann::json& j, const Status& s);

// Receives each event for the detection log: its kind (always kEventKind) and message.
using EventFunc = std::function<void(std::string_view kind, std::string_view message)>;

// The Windows directory: `system_root` (the SystemRoot variable) without trailing separators,
// or kDefaultWindowsDir when it is empty.
std::string WindowsDir(std::string_view system_root);

// Where Sysmon's installed program may be: in `windows_dir` and then in its System32 folder,
// "<service>.exe", "Sysmon64.exe" and "Sysmon.exe".
std::vector<std::string> sysmonExeCandidates(std::string_view service,
                                             std::string_view windows_dir);

// Accepts a signed file whose signer's name contains "Microsoft Corporation" or "Microsoft
// Windows Publisher"; otherwise an error saying why.
base::Error checkSigner(bool is_signed, std::string_view subject, std::string_view detail);

class Deployer {
 public:
  struct Options {
    // Where Sysmon64.exe is downloaded from; kDefaultURL when empty.
    std::string URL;
    // The configuration file applied (InstallDir/deploy/sysmon-corvane.xml); empty for a
    // deployer that only detects.
    std::filesystem::path ConfigPath;
    std::filesystem::path InstallDir;
    // WindowsDir(SystemRoot).
    std::string WindowsDir;
    // May be empty.
    EventFunc OnEvent;
    // Authorities trusted besides the system's for the download ("download_ca_file").
    std::string ExtraCAFile;
  };

  // `log` should carry component=sysmon. The facilities and the clock must outlive the
  // deployer.
  static std::unique_ptr<Deployer> New(Options opts,
                                       const base::Logger& log,
                                       platform::ServiceManagerConnector services,
                                       platform::CommandRunner& commands,
                                       const base::Clock& clock);

  // The detection, from a cache younger than 30 seconds when there is one. Safe to call from
  // any thread, also while EnsureInstalled runs; no lock is held while the service manager is
  // asked.
  Status Detect() EXCLUDES(mu_);
  // Installs Sysmon when none runs, or applies a changed configuration to the one this agent
  // installed; leaves a Sysmon installed by someone else alone. Every failure is also reported
  // through the event callback.
  base::Error EnsureInstalled(const base::Context& ctx);

  const std::string& url() const { return url_; }
  // InstallDir/update/Sysmon64.exe.
  std::filesystem::path downloadPath() const;

 private:
  Deployer(Options opts,
           const base::Logger& log,
           platform::ServiceManagerConnector services,
           platform::CommandRunner& commands,
           const base::Clock& clock);

  Status detectUncached() EXCLUDES(mu_);
  void invalidateDetect() EXCLUDES(mu_);
  base::Result<std::filesystem::path> download(const base::Context& ctx);
  base::Error refreshConfigIfChanged(const base::Context& ctx, const Status& st);
  std::string installedSysmonExe(std::string_view service) const;
  void event(std::string_view message) const;

  const std::string url_;
  const std::filesystem::path config_path_;
  const std::filesystem::path install_dir_;
  const std::string windows_dir_;
  const EventFunc on_event_;
  const std::string extra_ca_file_;
  const base::Logger log_;
  const platform::ServiceManagerConnector services_;
  platform::CommandRunner& commands_;
  const base::Clock& clock_;

  base::Mutex mu_;
  Status detect_st_ GUARDED_BY(mu_);
  base::Time detect_at_ GUARDED_BY(mu_);  // zero: no cache
};

}  // namespace corvane::sysmondeploy
