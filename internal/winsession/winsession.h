// Bringing the tray program back on the user's desktop after an update: the markers that say
// it should be started again, and starting a program in the console's user session.
//
// Markers live in <install dir>/config, are written readable by the owner only and without a
// line end, and are read trimmed of white space.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/session.h"

namespace corvane::winsession {

inline constexpr std::string_view kRestartMarker = "restart_tray";
inline constexpr std::string_view kVersionMarker = "last_running_version";

// Leaves the marker that asks for the tray to be started again, holding `text` (the version
// about to be installed).
base::Error SetMarker(const std::filesystem::path& install_dir, std::string_view text);

// The marker's trimmed content, deleting it; nullopt when it cannot be read.
std::optional<std::string> TakeMarker(const std::filesystem::path& install_dir);

struct VersionChange {
  bool changed = false;
  std::string previous;  // empty when no version was recorded
};

// Compares `current` with the version recorded at the previous start and records `current`
// (a failure to record it is ignored). Changed only when a version was recorded and differs.
VersionChange CheckVersionChange(const std::filesystem::path& install_dir,
                                 std::string_view current);

// Starts `program` without arguments in the console's active user session, as that session's
// user with its environment, without waiting for it.
base::Error Start(platform::UserSessions& sessions, const std::string& program);

}  // namespace corvane::winsession
