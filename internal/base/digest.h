// Message digests as the agent writes them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace corvane::base
