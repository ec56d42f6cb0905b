// Facts about this machine and process that several components read.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace corvane::platform {

// The machine's host name.
base::Result<std::string> Hostname();

// The full path of this program's executable.
base::Result<std::string> ExecutablePath();

// The value of an environment variable; empty when unset.
std::string Getenv(std::string_view name);

}  // namespace corvane::platform
