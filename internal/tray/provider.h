// The tray's client of the agent: the agent's local HTTPS API (found through agent.json, trusted
// only when it presents the agent's own certificate, authenticated with the local key) and the
// agent's service through the service manager. It holds no state; every call makes its own
// connection, so calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/platform/service.h"

namespace corvane::tray {

struct UpdateStatus {
  bool Enabled = false;
  std::string State;
  std::string Available;
  std::string LastError;
};

struct SysmonStatus {
  bool Enabled = false;
  bool Installed = false;
  bool Managed = false;
  std::string Service;
};

struct QuarantineItem {
  std::string OriginalPath;
  std::string SHA256;
  std::string Rule;
  std::string QuarantinedAt;
};

struct Alert {
  uint64_t Seq = 0;
  std::string Time;
  std::string Severity;
  std::string IOA;
  std::string Message;
  std::string Source;
};

// The tray's view of the agent's status document: keys not listed here are ignored, missing ones
// stay empty.
struct Status {
  std::string Version;
  UpdateStatus Update;
  SysmonStatus Sysmon;
  std::string AgentID;
  std::string Gateway;
  int64_t LogsSent = 0;
  int64_t BatchesOK = 0;
  int64_t BatchesErr = 0;
  std::string LastBatch;
  bool YaraActive = false;
  bool AutonomousContainment = false;
  std::vector<QuarantineItem> QuarantineItems;
  int64_t Pending = 0;
  std::vector<Alert> Alerts;
  // Each value as JSON text.
  std::map<std::string, std::string> ScanQueue;
};

// Decodes a status document; an error when it is not a JSON object or a listed key has the
// wrong type.
base::Result<Status> DecodeStatus(std::string_view body);

// How the tray reaches the agent.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual base::Error CheckUpdate() = 0;
  virtual base::Error Control(const std::string& command) = 0;
  virtual base::Result<Status> Fetch() = 0;
  virtual std::string PanelURL() = 0;
  virtual base::Error RestoreQuarantine(const std::string& hash) = 0;
  virtual base::Result<std::string> ServiceState() = 0;
  // The verified flag of the agent's answer.
  virtual base::Result<bool> SetAPIKey(const std::string& key, bool force) = 0;
  virtual base::Error SetAutonomousContainment(bool enabled) = 0;
  virtual base::Error SetSelfUpdate(bool enabled) = 0;
  virtual base::Error SetSysmonDeploy(bool enabled) = 0;
  virtual base::Error SetYaraMode(const std::string& mode) = 0;
  virtual base::Error Shutdown() = 0;
};

inline constexpr std::chrono::milliseconds kCallTimeout{4000};

// Where the agent's files are and how long a call may take; the program's values in main.
struct AgentFiles {
  // InstallDir: agent.json, the key files and the certificate are found under it.
  std::filesystem::path InstallDir;
  std::filesystem::path ConfigFile() const { return InstallDir / "config" / "agent.json"; }
  std::filesystem::path CertFile() const { return InstallDir / "certs" / "agent.crt"; }
  // The key files, in the order they are tried.
  std::vector<std::filesystem::path> KeyFiles() const {
    return {InstallDir / "localkey" / "api_keys.json", InstallDir / "config" / "api_keys.json"};
  }
};

// The local key: the first entry of the first key file that reads and parses as a JSON object
// with a non-empty "keys" list; empty when none does (the agent then answers 401).
std::string ReadLocalAPIKey(const AgentFiles& files);

// agent.json, or the built-in defaults when it cannot be loaded (with the loading error).
std::pair<config::Config, base::Error> LoadAgentConfig(const AgentFiles& files);

// One answer of the agent's API.
struct AgentResponse {
  int Status = 0;
  std::string StatusLine;  // "401 Unauthorized"
  std::string Body;
};

// One call to the agent's API at `cfg`'s api_bind and api_port, with the local key, within
// `timeout`. `json_body`, when given, goes out as "application/json". Errors are transport
// errors only (any answer is a response), with their own text: kUnavailable when nothing
// answered at all (refused, timed out, closed without a word), kPermissionDenied when the server
// is not the agent (another certificate), others as they come (an unreadable agent.crt).
base::Result<AgentResponse> CallAgent(const AgentFiles& files,
                                      const config::Config& cfg,
                                      std::string_view method,
                                      std::string_view path,
                                      std::optional<std::string> json_body,
                                      std::chrono::milliseconds timeout);

inline constexpr std::string_view kNoAnswer = "l'agent no respon";

class Provider final : public StatusProvider {
 public:
  Provider(AgentFiles files,
           platform::ServiceManagerConnector services,
           std::chrono::milliseconds timeout = kCallTimeout);

  base::Error CheckUpdate() override;
  base::Error Control(const std::string& command) override;
  base::Result<Status> Fetch() override;
  std::string PanelURL() override;
  base::Error RestoreQuarantine(const std::string& hash) override;
  base::Result<std::string> ServiceState() override;
  base::Result<bool> SetAPIKey(const std::string& key, bool force) override;
  base::Error SetAutonomousContainment(bool enabled) override;
  base::Error SetSelfUpdate(bool enabled) override;
  base::Error SetSysmonDeploy(bool enabled) override;
  base::Error SetYaraMode(const std::string& mode) override;
  base::Error Shutdown() override;

 private:
  // The configuration for a call: with `defaults_on_error` the built-in defaults stand in for
  // a file that cannot be loaded, otherwise the loading error is returned.
  base::Result<config::Config> configFor(bool defaults_on_error) const;
  base::Result<AgentResponse> post(const config::Config& cfg,
                                   std::string_view path,
                                   std::optional<std::string> body) const;
  base::Error postSwitch(std::string_view path, bool enabled) const;

  AgentFiles files_;
  platform::ServiceManagerConnector services_;
  std::chrono::milliseconds timeout_;
};

}  // namespace corvane::tray
