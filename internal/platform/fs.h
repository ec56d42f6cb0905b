// Files and directories, behind an interface so storage code (the spool, the quarantine) can be
// tested against injected failures: a full disk, a read-only directory, a rename that fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace corvane::platform {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// One file whatever its names: the device that holds it and its number there. A file renamed
// within its device keeps its identity; a file written anew under an old name gets another.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileID&) const = default;
};

struct FileInfo {
  int64_t size = 0;
  base::Time mtime;
  // Status change time: moves with every write or change of owner or mode, and unlike mtime
  // cannot be set back by whoever writes the file.
  base::Time ctime;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only ever set by Lstat
  mode_t mode = 0;          // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  FileID id;
};

// A file open for writing. Close must be called; destroying an unclosed file closes it quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual base::Error Append(std::string_view data) = 0;
  // Forces the data written so far to disk.
  virtual base::Error Sync() = 0;
  virtual base::Error Close() = 0;
};

// A file open for reading from the start.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // What is open, whatever its name names by now.
  virtual base::Result<FileInfo> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `dir` and missing parents with `mode`; an existing directory is success.
  virtual base::Error MkdirAll(const std::filesystem::path& dir, mode_t mode) = 0;
  virtual base::Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& dir) = 0;
  virtual base::Result<FileInfo> Stat(const std::filesystem::path& path) = 0;
  // Like Stat, but a final symbolic link is described itself, not followed.
  virtual base::Result<FileInfo> Lstat(const std::filesystem::path& path) = 0;
  // Creates or truncates `path` with permissions `mode`.
  virtual base::Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path,
                                                             mode_t mode) = 0;
  // Creates `path` with permissions `mode` only when nothing (not even a dangling link) is
  // there; otherwise a kAlreadyExists error.
  virtual base::Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path,
                                                                mode_t mode) = 0;
  // Opens a regular file for reading; anything else (a FIFO, a device) is refused without blocking.
  virtual base::Result<std::unique_ptr<SequentialFile>> Open(const std::filesystem::path& path) = 0;
  // Opens a regular file for reading without following a final symbolic link and without
  // waiting on a named pipe; anything else at `path` is a kInvalidArgument error. The open file's
  // Stat tells which file was reached.
  virtual base::Result<std::unique_ptr<SequentialFile>> OpenRegular(
      const std::filesystem::path& path) = 0;
  // Renames and, on the real file system, syncs the directory of `to` so the new name is durable.
  // Gives the file `from` the further name `to` (a hard link), never replacing what `to` names:
  // kAlreadyExists when it exists. Like Rename, the new name is durable on return.
  virtual base::Error Link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual base::Error Rename(const std::filesystem::path& from,
                             const std::filesystem::path& to) = 0;
  // Deletes a file; a missing file is a kNotFound error.
  virtual base::Error Remove(const std::filesystem::path& path) = 0;
  // Asks the system to delete `path` when the machine next starts, for a file that cannot be
  // deleted now. Systems without that facility (Linux) answer with a kUnimplemented error.
  virtual base::Error ScheduleDeleteOnReboot(const std::filesystem::path& path) = 0;
  // Sets the permission bits of `path` (a final link is followed).
  virtual base::Error Chmod(const std::filesystem::path& path, mode_t mode) = 0;
  // Sets the owner and group of `path` (a final link is followed).
  virtual base::Error Chown(const std::filesystem::path& path, uid_t uid, gid_t gid) = 0;
};

// The machine's real file system. Stateless; one instance serves the whole process.
FileSystem& RealFileSystem();

}  // namespace corvane::platform
