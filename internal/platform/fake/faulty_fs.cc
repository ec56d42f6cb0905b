#include "internal/platform/fake/faulty_fs.h"

#include <cerrno>

namespace corvane::platform::fake {

using base::ErrnoError;
using base::Error;

class FaultyWritableFile final : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileSystem& fs, std::unique_ptr<WritableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}

  Error Append(std::string_view data) override {
    int64_t budget = fs_.write_budget_.load();
    if (budget >= 0) {
      if (static_cast<int64_t>(data.size()) > budget) {
        // Part of the data reaches the disk before it fills up, as on a real device.
        (void)inner_->Append(data.substr(0, static_cast<size_t>(budget)));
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

base::Result<std::unique_ptr<WritableFile>> FaultyFileSystem::Create(
    const std::filesystem::path& path, mode_t mode) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "open", path.string());
  }
  auto inner = base_.Create(path, mode);
  if (!inner.ok()) {
    return inner.error();
  }
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, std::move(*inner), path.string()));
}

base::Result<std::unique_ptr<SequentialFile>> FaultyFileSystem::Open(
    const std::filesystem::path& path) {
  return base_.Open(path);
}

Error FaultyFileSystem::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "rename", from.string());
  }
  if (int e = rename_errno_.load()) {
    return ErrnoError(e, "rename", from.string());
  }
  return base_.Rename(from, to);
}

Error FaultyFileSystem::Remove(const std::filesystem::path& path) {
  if (int e = mutation_errno_.load()) {
    return ErrnoError(e, "remove", path.string());
  }
  return base_.Remove(path);
}

}  // namespace corvane::platform::fake
