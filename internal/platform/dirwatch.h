// Change notifications for whole directory trees, delivered in batches of binary records: each
// record carries an action and the changed entry's name relative to the watched directory, laid
// out as the file watcher parses them:
//
//   offset 0   NextEntryOffset  32-bit little-endian; bytes to the next record, 0 in the last one
//   offset 4   Action           32-bit; one of the kFileAction values below
//   offset 8   FileNameLength   32-bit; length of the name in bytes
//   offset 12  FileName         the name in UTF-16 little-endian, not terminated
//
// Records start on 4-byte boundaries. Names use this machine's separator between their parts
// ("sub/new.exe"). A name that is not valid UTF-8 keeps its bytes: each byte that does not belong
// to a valid UTF-8 sequence is written as the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF),
// and a reader that maps those back gets the exact name.
//
// A batch holds the changes since the previous read. When more changes came in than fit in the
// reader's buffer (or the system dropped some), the batch is lost as a whole: the read completes
// with 0 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace corvane::platform {

inline constexpr uint32_t kFileActionAdded = 1;
inline constexpr uint32_t kFileActionRemoved = 2;
inline constexpr uint32_t kFileActionModified = 3;
inline constexpr uint32_t kFileActionRenamedOldName = 4;
inline constexpr uint32_t kFileActionRenamedNewName = 5;

// Size of the buffer a watcher reads each batch into.
inline constexpr size_t kChangeBufferBytes = 65536;

// Builds one batch of records.
class ChangeBatchWriter {
 public:
  // The batch never grows beyond `limit` bytes.
  explicit ChangeBatchWriter(size_t limit) : limit_(limit) {}

  // Appends a record for `name` (UTF-8, or bytes kept as described above). False, with the
  // batch unchanged, when it would not fit.
  bool Append(uint32_t action, std::string_view name);
  const std::string& bytes() const { return batch_; }
  bool empty() const { return batch_.empty(); }
  void Clear();

 private:
  size_t limit_;
  std::string batch_;
  size_t last_ = 0;  // where the last record starts, when there is one
};

// One directory tree being watched. Read is called from one thread at a time; Interrupt may be
// called from any thread.
class DirectoryChanges {
 public:
  virtual ~DirectoryChanges() = default;
  // Waits at most `timeout` for changes, then writes the batch of records into `buf`. nullopt:
  // nothing arrived in time, or the watch was interrupted. Otherwise the number of bytes
  // written; 0 means the batch overflowed and its changes are lost. An error means the watch
  // cannot go on (the directory went away, the system refused).
  virtual base::Result<std::optional<size_t>> Read(std::span<char> buf, base::Duration timeout) = 0;
  // Ends a Read in progress and makes every later one return nullopt at once.
  virtual void Interrupt() = 0;
};

// Tells whether to leave the subtree under a directory unwatched. It is given the directory's
// full path followed by the separator; the watched directory itself is always watched.
using SkipDirFunc = std::function<bool(const std::string& dir)>;

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Starts watching `dir` and every directory below it (added, renamed, deleted and written
  // files and directories). Directories created later are watched as they appear. Fails when
  // `dir` cannot be watched.
  virtual base::Result<std::unique_ptr<DirectoryChanges>> Watch(const std::filesystem::path& dir,
                                                                SkipDirFunc skip) = 0;
};

// This machine's: inotify, one instance per watched tree, one watch per directory in it.
// Symbolic links to directories are not followed. When a directory appears, the entries already
// in it are reported as added (they may have come before its watch). When the system's queue
// overflows, the batch is lost, and the tree is walked again so that no directory created
// meanwhile stays unwatched.
std::unique_ptr<DirWatcher> NewDirWatcher();

}  // namespace corvane::platform
