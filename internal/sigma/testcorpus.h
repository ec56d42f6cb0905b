// Generated Sigma rule collections and events of realistic shape, for the tests, the benchmark
// and the fuzz seeds. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/sigma/sigma.h"

namespace corvane::sigma::testcorpus {

// A collection of `n` documents shaped like the public ones: most Windows rules (about half of
// them process creations, then registry, file, image-load, PowerShell, Security and System
// rules), a share of Linux, cloud and network rules, a few correlations with their rules, a few
// filters, and about one in a hundred that this engine must refuse (look-around regexes, old
// aggregation conditions), as such collections hold. Returned as (file name, text).
std::vector<std::pair<std::string, std::string>> Collection(size_t n, uint64_t seed = 1);

// `n` events of the kinds an endpoint sends most (Sysmon process creations, image loads,
// network connections, file and registry events, Security logons and process creations,
// PowerShell script blocks), with realistic values; a few carry what some rule looks for.
std::vector<Event> Events(size_t n, uint64_t seed = 1);

}  // namespace corvane::sigma::testcorpus
