// A generated stream of records shaped like the agent's real telemetry (Security logons,
// Sysmon process creations, connections and process accesses, service changes, PowerShell script
// blocks), for the IOA tests, the benchmark and the fuzz seeds. Most records are routine and match
// nothing; about one in forty carries an attack text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/model/model.h"

namespace corvane::ioa::testcorpus {

// `n` records, the same for the same seed.
std::vector<model::Log> Generate(size_t n, uint32_t seed = 1);

}  // namespace corvane::ioa::testcorpus
