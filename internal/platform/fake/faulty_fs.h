// A file system that passes every call to a real one, except the failures a test arms: a full
// disk after N bytes, a read-only directory, a failing rename or fsync.
#pragma once

#include <atomic>
#include <optional>

#include "internal/platform/fs.h"

namespace corvane::platform::fake {

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base) : base_(base) {}

  // Every later Create/Rename/Remove/MkdirAll fails with this errno (EROFS: read-only).
  void FailMutations(int errnum) { mutation_errno_ = errnum; }
  // Appends fail with ENOSPC once `bytes` more bytes have been written (over all files).
  void FailWritesAfter(int64_t bytes) { write_budget_ = bytes; }
  void FailSync(int errnum) { sync_errno_ = errnum; }
  void FailRename(int errnum) { rename_errno_ = errnum; }
  void FailListing(int errnum) { list_errno_ = errnum; }
  void Heal() {
    mutation_errno_ = 0;
    write_budget_ = -1;
    sync_errno_ = 0;
    rename_errno_ = 0;
    list_errno_ = 0;
  }

  base::Error MkdirAll(const std::filesystem::path& dir, mode_t mode) override;
  base::Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& dir) override;
  base::Result<FileInfo> Stat(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path,
                                                     mode_t mode) override;
  base::Result<std::unique_ptr<SequentialFile>> Open(const std::filesystem::path& path) override;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  base::Error Remove(const std::filesystem::path& path) override;

 private:
  friend class FaultyWritableFile;
  FileSystem& base_;
  std::atomic<int> mutation_errno_{0};
  std::atomic<int64_t> write_budget_{-1};
  std::atomic<int> sync_errno_{0};
  std::atomic<int> rename_errno_{0};
  std::atomic<int> list_errno_{0};
};

}  // namespace corvane::platform::fake
