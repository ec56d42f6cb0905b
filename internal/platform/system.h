// Facts about this machine and process that several components read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace corvane::platform {

// The machine's host name.
base::Result<std::string> Hostname();

// The full path of this program's executable.
base::Result<std::string> ExecutablePath();

// The value of an environment variable; empty when unset.
std::string Getenv(std::string_view name);

// Where programs are installed: the value of ProgramFiles, or /opt when it is unset or empty.
std::string ProgramFilesDir();

// The directories that hold the operating system itself, which nothing may move files out of:
// on Linux /usr, /bin, /sbin, /lib, /lib64, /boot and /etc.
std::vector<std::string> SystemDirs();

}  // namespace corvane::platform
