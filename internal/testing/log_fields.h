// Reading attributes back from lines in the main log's key=value format, for tests whose
// behaviour is a log entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::testing {

// The value of attribute `key` in one line, unquoted; empty when absent.
std::string LogField(std::string_view line, std::string_view key);

// The captured lines whose message is exactly `msg`.
std::vector<std::string> WithMessage(const LogCapture& log, std::string_view msg);

}  // namespace corvane::testing
