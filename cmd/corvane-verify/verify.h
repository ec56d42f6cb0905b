// corvane-verify: shows, for each file, whether the agent would accept its embedded signature,
// who signed it and with which digest, and why not when it would not.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace corvane::verifycmd {

// Runs the program with `args` (without the program name). Exit code 0 when every file is
// trusted, 1 when any is not, 2 on a usage error.
int Main(const std::vector<std::string>& args,
         std::ostream& out,
         std::ostream& err,
         const base::Clock& clock);

}  // namespace corvane::verifycmd
