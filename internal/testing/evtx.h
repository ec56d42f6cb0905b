// Writes real .evtx files for tests: the file header, 64 KiB chunks with their checksums and one
// record per event, each event's XML encoded as binary XML (elements, attributes and text as
// inline names and string values, no templates). libevtx and evtxexport read them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// The bytes of an .evtx file holding one record per document of `events` (each an <Event>
// document as text). The format's own record identifiers count from `first_identifier`; the
// event's EventRecordID is whatever its XML says.
std::string BuildEvtx(const std::vector<std::string>& events, uint64_t first_identifier = 1);

// BuildEvtx written to `path`; fails the test on error.
void WriteEvtx(const std::filesystem::path& path,
               const std::vector<std::string>& events,
               uint64_t first_identifier = 1);

}  // namespace corvane::testing
