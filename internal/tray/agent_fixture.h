// A running agent for the tray's tests: the real local API server on a free loopback port inside
// a temporary installation (ProgramFiles points at it while the fixture lives), with its own
// certificate, a local key file and an agent.json that names the server's port. The status
// document is whatever the test sets; it can also be held back to play a slow agent.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/tray/provider.h"

namespace corvane::tray::testing {

inline constexpr std::string_view kLocalKey = "tray-test-key-0123456789abcdef";

class AgentFixture {
 public:
  AgentFixture();
  ~AgentFixture();
  AgentFixture(const AgentFixture&) = delete;
  AgentFixture& operator=(const AgentFixture&) = delete;

  // Starts the server and writes agent.json with its address.
  base::Error Start();
  // Stops the server; the next call to its port is refused.
  void Stop();

  // Lets POST /update/check start checks (202) instead of answering 503; before Start.
  void EnableUpdateCheck();
  // Makes the gateway's check of API keys accept `key` only and refuse every other one (without
  // it keys are stored unverified); before Start.
  void AcceptOnlyKey(std::string key);
  // The group that may read the certificate the server makes (as the agent's tray group does);
  // before Start.
  void SetCertificateGroup(std::string group);
  // The body of GET /status (a JSON object).
  void SetStatus(std::string body);
  // While held, GET /status does not answer; releasing (or Stop) lets it finish.
  void HoldStatus(bool held);

  std::filesystem::path Root() const;        // what ProgramFiles points at
  std::filesystem::path InstallDir() const;  // Root()/Corvane
  AgentFiles Files() const { return AgentFiles{.InstallDir = InstallDir()}; }
  int Port() const;
  // Restarts the API asked for (configuration changes).
  int Restarts() const;
  // Writes agent.json as given (the server keeps its port).
  void WriteConfig(std::string_view text);
  // The server's log lines.
  std::string Log() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::tray::testing
