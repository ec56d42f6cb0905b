// Whole-file operations over a FileSystem, for the small state files the agent keeps (the
// heartbeat, the collector's bookmarks): through the injected file system they can be tested
// against a full disk or a failing rename like the spool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace corvane::platform {

// Replaces `path` with `data` in one step: written to "<path>.tmp" with `mode`, synced, closed,
// then renamed over `path` (the file system makes the new name durable). On failure the
// temporary file is removed and `path` keeps whatever it held before. The directory must exist.
// `failed_step`, when given, tells which step an error came from.
base::Error WriteFileAtomic(FileSystem& fs,
                            const std::filesystem::path& path,
                            std::string_view data,
                            mode_t mode,
                            base::AtomicStep* failed_step = nullptr);

// Creates `path` holding `data`, never replacing it: written and synced under a temporary name
// of this process first, then linked into place, so nobody sees it half-written and a file that
// appeared meanwhile stays (kAlreadyExists). The temporary name never remains.
base::Error CreateFileOnce(FileSystem& fs,
                           const std::filesystem::path& path,
                           std::string_view data,
                           mode_t mode);

// What is left to read of `file`; a kOutOfRange error when that is more than `limit` bytes.
base::Result<std::string> ReadRest(SequentialFile& file, size_t limit = SIZE_MAX);

// The whole content of the regular file `path` (anything else is refused without blocking); a
// kOutOfRange error when it holds more than `limit` bytes, so a damaged or hostile file cannot take
// the agent's memory.
base::Result<std::string> ReadWholeFile(FileSystem& fs,
                                        const std::filesystem::path& path,
                                        size_t limit);

}  // namespace corvane::platform
