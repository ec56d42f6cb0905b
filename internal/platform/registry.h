// The registry: the few machine-wide values the agent reads and keeps across reinstallations.
//
// Keys are written as on Windows, root included: "HKLM\SOFTWARE\Corvane". Names match whatever
// their letter case. Only text (REG_SZ) values of the 64-bit view are used.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kMachineGuidValue = "MachineGuid";

class Registry {
 public:
  virtual ~Registry() = default;
  // The text value `name` of `key`; a kNotFound error when the key or the value is missing.
  virtual base::Result<std::string> GetString(std::string_view key, std::string_view name) = 0;
  // Sets the text value `name` of `key`, creating the key when missing.
  virtual base::Error SetString(std::string_view key,
                                std::string_view name,
                                std::string_view value) = 0;
};

struct FileRegistryOptions {
  // The JSON file that holds the agent's own keys.
  std::filesystem::path Store;
  // Source of HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid (read-only).
  std::filesystem::path MachineID = "/etc/machine-id";
};

// The Linux registry: the agent's own keys in a small JSON file (written atomically, owner-only)
// and MachineGuid from the systemd machine ID, shown in GUID form. An unreadable store reads as
// empty and is set aside (renamed "<store>.bad") by the next write rather than overwritten.
std::unique_ptr<Registry> NewFileRegistry(FileRegistryOptions options);

}  // namespace corvane::platform
