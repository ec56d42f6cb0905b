// File helpers with errors as values: whole-file reads, synced writes and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace corvane::base {

// Opens `path` for reading without ever blocking in open() (a FIFO or a device named like the
// file would otherwise hang the caller, and a stop request with it) and refuses anything but a
// regular file: "open <path>: no és un fitxer normal" (kInvalidArgument). Reads from the
// returned descriptor block as usual.
Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path);

// The whole content of `path`, a regular file (see OpenRegularFile). A missing file gives a
// kNotFound error "open <path>: ...". With `max_bytes` of 0 or more, a longer file is refused
// with kResourceExhausted "<path>: el fitxer passa de <max_bytes> bytes" before it is read.
Result<std::string> ReadFile(const std::filesystem::path& path, int64_t max_bytes = -1);

// Creates or truncates `path` with permissions `mode` (applied even when the file existed),
// writes `data`, forces it to disk and closes the file. On failure the file may hold part of the
// data; callers that must never expose that write a temporary name (WriteFileAtomic).
Error WriteFileSynced(const std::filesystem::path& path, std::string_view data, mode_t mode);

enum class AtomicStep { kWrite, kRename };

// Writes `data` to `path` + ".tmp" (synced, permissions `mode`) and renames it over `path`, so
// readers see the old content or the new one, never a mix. The temporary file never survives a
// failure. `failed_step`, when given, tells which step an error came from.
Error WriteFileAtomic(const std::filesystem::path& path,
                      std::string_view data,
                      mode_t mode,
                      AtomicStep* failed_step = nullptr);

// Forces a directory's entries (a rename, a new file) to disk.
Error SyncDir(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with `mode`; an existing directory is success.
Error MkdirAll(const std::filesystem::path& dir, mode_t mode);

}  // namespace corvane::base
