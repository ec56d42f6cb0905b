// Reading back the plain-text logs (detection and YARA logs) in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// The messages of the entries of `kind` in a text log, in file order: each line's text after the
// time stamp, the kind and its padding, exactly as written (leading spaces of the message kept).
std::vector<std::string> TextLogEntries(const std::filesystem::path& file, std::string_view kind);

}  // namespace corvane::testing
