/*
 * Forwards file system calls to base_ after checking the failures a test has armed, so storage
 * code meets real files and chosen errors together. Single errnos and the write budget are
 * atomics, where 0 (-1 for the budget) means not armed; the predicates, their errnos and the
 * recorded deletions are guarded by mu_. Create and CreateNew hand back a FaultyWritableFile that
 * consults this same object, so a write or sync failure armed after a file was opened still
 * reaches it. Stat, Lstat, Open and OpenRegular go straight through.
 */
#include "internal/platform/fake/faulty_fs.h"

#include <cerrno>

namespace corvane::platform::fake {

using base::ErrnoError;
using base::Error;

// Keeps a reference to the file system that made it, so that object must outlive the file.
// FailMutations does not reach files already open: only the write budget and the sync errno are
// consulted here.
class FaultyWritableFile final : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileSystem& fs, std::unique_ptr<WritableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}

  Error Append(std::string_view data) override {
    int64_t budget = fs_.write_budget_.load();
    if (budget >= 0) {
      // An append that fits exactly goes through and leaves a budget of 0. With 2 bytes left, an
      // 11-byte append puts 2 bytes in the inner file and returns ENOSPC.
      if (static_cast<int64_t>(data.size()) > budget) {
        // Part of the data reaches the disk before it fills up, as on a real device.
        (void)inner_->Append(data.substr(0, static_cast<size_t>(budget)));
        // Zero, unlike -1, keeps the disk full: later non-empty appends to any file of this object
        // fail until the budget is set again or Heal runs.
        fs_.write_budget_ = 0;
        return ErrnoError(ENOSPC, "write", path_);
      }
      fs_.write_budget_ = budget - static_cast<int64_t>(data.size());
    }
    return inner_->Append(data);
  }
  Error Sync() override {
    if (int e = fs_.sync_errno_.load()) {
      return ErrnoError(e, "sync", path_);
    }
    return inner_->Sync();
  }
  Error Close() override { return inner_->Close(); }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<WritableFile> inner_;
  std::string path_;
};

// Remove calls the predicate with mu_ held, so it must not call methods here that lock mu_, such
// as ScheduledDeletes. Arming again replaces the earlier predicate.
void FaultyFileSystem::FailRemoveIf(std::function<bool(const std::filesystem::path&)> which,
                                    int errnum) {
  base::MutexLock lock(mu_);
  remove_fails_ = std::move(which);
  remove_errno_ = errnum;
}

void FaultyFileSystem::FailRenameIf(std::function<bool(const std::filesystem::path&)> which,
                                    int errnum) {
  base::MutexLock lock(mu_);
  rename_fails_ = std::move(which);
  rename_if_errno_ = errnum;
}

std::vector<std::filesystem::path> FaultyFileSystem::ScheduledDeletes() const {
  base::MutexLock lock(mu_);
  return scheduled_;
}

// Disarms the failures but keeps the history: the rename count and the scheduled deletions
// survive.
void FaultyFileSystem::Heal() {
  mutation_errno_ = 0;
  write_budget_ = -1;
  sync_errno_ = 0;
  rename_errno_ = 0;
  list_errno_ = 0;
  create_errno_ = 0;
  accept_reboot_delete_ = false;
  base::MutexLock lock(mu_);
  rename_fails_ = nullptr;
  rename_if_errno_ = 0;
  remove_fails_ = nullptr;
  remove_errno_ = 0;
}

Error FaultyFileSystem::MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "mkdir", dir.string());
  }
  return base_.MkdirAll(dir, mode);
}

base::Result<std::vector<DirEntry>> FaultyFileSystem::ListDir(const std::filesystem::path& dir) {
  if (int e = list_errno_.load()) {
    return ErrnoError(e, "open", dir.string());
  }
  return base_.ListDir(dir);
}

base::Result<FileInfo> FaultyFileSystem::Stat(const std::filesystem::path& path) {
  return base_.Stat(path);
}

base::Result<FileInfo> FaultyFileSystem::Lstat(const std::filesystem::path& path) {
  return base_.Lstat(path);
}

// The general mutation errno wins over the creation one when both are armed; 0 lets the creation
// proceed.
int FaultyFileSystem::createErrno() const {
  int e = mutation_errno_.load();
  return e != 0 ? e : create_errno_.load();
}

base::Result<std::unique_ptr<WritableFile>> FaultyFileSystem::wrap(
    base::Result<std::unique_ptr<WritableFile>> inner, const std::filesystem::path& path) {
  // A real failure to create is passed on as it is; only a file that opened gets the faulty
  // wrapper.
  if (!inner.ok()) {
    return inner.error();
  }
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, std::move(*inner), path.string()));
}

base::Result<std::unique_ptr<WritableFile>> FaultyFileSystem::Create(
    const std::filesystem::path& path, mode_t mode) {
  if (int e = createErrno()) {
    return ErrnoError(e, "open", path.string());
  }
  return wrap(base_.Create(path, mode), path);
}

base::Result<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateNew(
    const std::filesystem::path& path, mode_t mode) {
  if (int e = createErrno()) {
    return ErrnoError(e, "open", path.string());
  }
  return wrap(base_.CreateNew(path, mode), path);
}

base::Result<std::unique_ptr<SequentialFile>> FaultyFileSystem::Open(
    const std::filesystem::path& path) {
  return base_.Open(path);
}

base::Result<std::unique_ptr<SequentialFile>> FaultyFileSystem::OpenRegular(
    const std::filesystem::path& path) {
  return base_.OpenRegular(path);
}

Error FaultyFileSystem::Link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "link", to.string());
  }
  return base_.Link(from, to);
}

Error FaultyFileSystem::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Counted before the checks, so attempts that fail are included in Renames().
  ++renames_;
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "rename", from.string());
  }
  if (int e = rename_errno_.load()) {
    return ErrnoError(e, "rename", from.string());
  }
  {
    // The inner scope releases mu_ before the real rename, so the lock covers only the predicate
    // and its errno.
    base::MutexLock lock(mu_);
    if (rename_fails_ && rename_fails_(from)) {
      return ErrnoError(rename_if_errno_, "rename", from.string());
    }
  }
  return base_.Rename(from, to);
}

Error FaultyFileSystem::Remove(const std::filesystem::path& path) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "remove", path.string());
  }
  {
    base::MutexLock lock(mu_);
    if (remove_fails_ && remove_fails_(path)) {
      return ErrnoError(remove_errno_, "remove", path.string());
    }
  }
  return base_.Remove(path);
}

Error FaultyFileSystem::ScheduleDeleteOnReboot(const std::filesystem::path& path) {
  // Once accepted, the path is only recorded: the file stays on disk. FailMutations has no effect
  // on this call.
  if (!accept_reboot_delete_) {
    return base_.ScheduleDeleteOnReboot(path);
  }
  base::MutexLock lock(mu_);
  scheduled_.push_back(path);
  return Error();
}

Error FaultyFileSystem::Chmod(const std::filesystem::path& path, mode_t mode) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "chmod", path.string());
  }
  return base_.Chmod(path, mode);
}

Error FaultyFileSystem::Chown(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "chown", path.string());
  }
  return base_.Chown(path, uid, gid);
}

}  // namespace corvane::platform::fake
