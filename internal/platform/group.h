// Local groups, and files shared with one: what the tray program reads of the agent (the local
// API key, the API's certificate, agent.json) is readable by the members of the agent's group and
// by nobody else but the owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/exec.h"

namespace corvane::platform {

// The ID of the local group `name`; a kNotFound error when there is none.
base::Result<gid_t> LookupGroup(std::string_view name);

// Creates `name` as a system group unless it exists already (groupadd --system).
base::Error EnsureSystemGroup(CommandRunner& runner, std::string_view name);

// Hands `path` to `group` with the permissions `mode` (0640 for a file, 0750 for a folder, for
// example): the group is changed first, then the mode, so the entry is never open to more than
// intended. When the group does not exist, or cannot be given, the mode keeps only its owner
// bits and the entry stays the owner's alone; the second case is also returned as an error.
// Symbolic links are not followed.
base::Error ShareWithGroup(const std::filesystem::path& path, std::string_view group, mode_t mode);

}  // namespace corvane::platform
