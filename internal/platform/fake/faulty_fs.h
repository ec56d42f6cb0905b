// A file system that passes every call to a real one, except the failures a test arms: a full
// disk after N bytes, a read-only directory, a failing rename, fsync, creation or deletion, and
// deletion at the next restart accepted where the real system has no such facility.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/fs.h"

namespace corvane::platform::fake {

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base) : base_(base) {}

  // Every later Create/Rename/Link/Remove/MkdirAll fails with this errno (EROFS: read-only).
  void FailMutations(int errnum) { mutation_errno_ = errnum; }
  // Appends fail with ENOSPC once `bytes` more bytes have been written (over all files).
  void FailWritesAfter(int64_t bytes) { write_budget_ = bytes; }
  void FailSync(int errnum) { sync_errno_ = errnum; }
  void FailRename(int errnum) { rename_errno_ = errnum; }
  // Renames of the sources `which` picks fail with `errnum`.
  void FailRenameIf(std::function<bool(const std::filesystem::path& from)> which, int errnum);
  void FailListing(int errnum) { list_errno_ = errnum; }
  // Create and CreateNew fail with this errno.
  void FailCreate(int errnum) { create_errno_ = errnum; }
  // Removals of the paths `which` picks fail with `errnum` (a file another program holds open).
  void FailRemoveIf(std::function<bool(const std::filesystem::path&)> which, int errnum);
  // Deletion at the next restart succeeds and is recorded, instead of going to the real system.
  void AcceptDeleteOnReboot() { accept_reboot_delete_ = true; }
  std::vector<std::filesystem::path> ScheduledDeletes() const;
  // Counts of the calls made so far.
  int Renames() const { return renames_; }
  void Heal();

  base::Error MkdirAll(const std::filesystem::path& dir, mode_t mode) override;
  base::Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& dir) override;
  base::Result<FileInfo> Stat(const std::filesystem::path& path) override;
  base::Result<FileInfo> Lstat(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path,
                                                     mode_t mode) override;
  base::Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path,
                                                        mode_t mode) override;
  base::Result<std::unique_ptr<SequentialFile>> Open(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<SequentialFile>> OpenRegular(
      const std::filesystem::path& path) override;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  base::Error Link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  base::Error Remove(const std::filesystem::path& path) override;
  base::Error ScheduleDeleteOnReboot(const std::filesystem::path& path) override;
  base::Error Chmod(const std::filesystem::path& path, mode_t mode) override;
  base::Error Chown(const std::filesystem::path& path, uid_t uid, gid_t gid) override;

 private:
  int createErrno() const;
  base::Result<std::unique_ptr<WritableFile>> wrap(
      base::Result<std::unique_ptr<WritableFile>> inner, const std::filesystem::path& path);

  friend class FaultyWritableFile;
  FileSystem& base_;
  std::atomic<int> mutation_errno_{0};
  std::atomic<int64_t> write_budget_{-1};
  std::atomic<int> sync_errno_{0};
  std::atomic<int> rename_errno_{0};
  std::atomic<int> list_errno_{0};
  std::atomic<int> create_errno_{0};
  std::atomic<bool> accept_reboot_delete_{false};
  std::atomic<int> renames_{0};
  mutable base::Mutex mu_;
  std::function<bool(const std::filesystem::path&)> rename_fails_ GUARDED_BY(mu_);
  int rename_if_errno_ GUARDED_BY(mu_) = 0;
  std::function<bool(const std::filesystem::path&)> remove_fails_ GUARDED_BY(mu_);
  int remove_errno_ GUARDED_BY(mu_) = 0;
  std::vector<std::filesystem::path> scheduled_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
