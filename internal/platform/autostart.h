// Starting a program when the user's desktop session starts. On Linux an XDG autostart entry:
// "<name>.desktop" in the user's autostart folder, which desktop sessions run at log-in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace corvane::platform {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; empty when neither variable is set.
std::filesystem::path UserAutostartDir();

// Writes (or replaces) the entry `name` that starts `program` with no arguments. The file is
// written under a temporary name and renamed; the folder is created when missing.
base::Error RegisterAutostart(const std::filesystem::path& dir,
                              std::string_view name,
                              const std::filesystem::path& program);
// Deletes the entry `name`; a missing one is not an error.
base::Error UnregisterAutostart(const std::filesystem::path& dir, std::string_view name);

// The entry's text for `program` (its Exec line quotes the path as desktop entries require).
std::string AutostartEntry(std::string_view name, const std::filesystem::path& program);

}  // namespace corvane::platform
