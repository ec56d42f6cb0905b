// The trust evaluation of critical matches on files, apart from the queue so it can be asked
// and tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "internal/scanqueue/options.h"
#include "internal/scanqueue/scanqueue.h"

namespace corvane::scanqueue {

// Whether the match on `path` is a likely false positive: a valid signature by a publisher in
// `TrustedPublishers`, or a valid signature on a file in one of `InstallerPathPatterns`.
// Decisions are tried in a fixed order, the first that applies answers; the file is examined
// (through `fs`, for its size and modification time) only when there is something to check it
// against.
TrustDecision EvaluateTrust(const Options& opts, platform::FileSystem& fs, const std::string& path);

// Whether `path` lies in the installer location `pattern`: both lower-cased with backslashes
// taken as "/", the pattern trimmed, and shell wildcards over the whole path ("*" also matches
// "/", "?" one character, "[a-z]" and "[^a-z]" one character in or outside a set). An empty or
// malformed pattern matches nothing.
bool matchInstallerPattern(std::string_view pattern, std::string_view path);

// Whether a listed publisher names `subject`: both trimmed, compared without regard to case.
bool publisherMatches(std::string_view listed, std::string_view subject);

}  // namespace corvane::scanqueue
