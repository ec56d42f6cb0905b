// The agent's identity: the stable agent identifier ("CRV-" and 32 hexadecimal digits) kept in
// agent.json with the fingerprint of the machine it was made on and a copy in the registry, and
// the random key that protects the local HTTPS API.
//
// The identifier survives restarts and reinstallations (the registry copy outlives agent.json)
// and is replaced when the stored fingerprint shows the configuration now runs on another
// machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/machineid/machineid.h"
#include "internal/platform/fs.h"
#include "internal/platform/registry.h"

namespace corvane::config {

inline constexpr std::string_view kAgentIDPrefix = "CRV-";
// Where the registry copy of the identifier lives.
inline constexpr std::string_view kAgentRegistryKey = "HKLM\\SOFTWARE\\Corvane";
inline constexpr std::string_view kAgentRegistryValue = "AgentID";

// The "identity" key of agent.json: the fingerprint taken when the identifier was made or last
// adopted.
using AgentIdentity = machineid::Fingerprint;

// Reads an "identity" value: the GUID trimmed and lower-cased, the host name trimmed, MAC
// entries trimmed with empty (and non-text) ones dropped, a "macs" that is not a list read as
// empty. nullopt when the value is not an object.
std::optional<AgentIdentity> identityFromJSON(const nlohmann::json& v);
nlohmann::json identityToJSON(const AgentIdentity& id);

struct IdentityCheck {
  bool replace = false;
  std::string reason;  // why, when replace
};
// Whether the identifier made with `stored` may stay on the machine that now shows `current`.
IdentityCheck compareIdentity(const AgentIdentity& stored, const AgentIdentity& current);

struct IdentitySources {
  // agent.json; Path() when empty.
  std::filesystem::path config_path;
  // Where agent.json is read and written; must not be null.
  platform::FileSystem* fs = nullptr;
  // Holds the identifier's copy; must not be null.
  platform::Registry* registry = nullptr;
  // The current fingerprint; must be set.
  std::function<AgentIdentity()> fingerprint;
  // Mixed into new identifiers; required.
  const base::Clock* clock = nullptr;
};

// The identifier to use, creating, adopting or replacing it as needed (agent.json and the
// registry may be written). On failure the error comes with the stored identifier when there is
// one (empty otherwise); callers fall back on their own.
std::pair<std::string, base::Error> EnsureAgentID(const IdentitySources& sources);

// The agent's state directory (InstallDir/state): machine-wide state that must outlive a
// reinstallation that replaces config/.
std::filesystem::path StateDir();
// This machine's registry: the agent's keys in StateDir()/registry.json, MachineGuid from
// /etc/machine-id.
std::unique_ptr<platform::Registry> OpenRegistry();

// InstallDir/config/api_keys.json, where older versions kept the local API key.
std::filesystem::path LegacyLocalKeyPath();

// Makes sure LocalKeyPath() exists: copies the legacy file byte for byte when it has content,
// otherwise writes {"keys":["<64 hexadecimal digits>"]} from 32 random bytes. An existing key
// file is never checked or rewritten. The file and its folder are readable by the owner and the
// tray group (kTrayGroup) only, an existing file included; without that group, by the owner.
// Files are examined, read and written through `fs`.
base::Error EnsureLocalAPIKey(platform::FileSystem& fs);

}  // namespace corvane::config
