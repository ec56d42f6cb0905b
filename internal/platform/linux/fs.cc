/*
 * Implements the FileSystem interface with POSIX calls and hands it out as one shared object
 * through RealFileSystem. A path goes in, and a value or an Error comes out; failed system calls
 * become errors that name the operation and the path. Opening a file wraps its descriptor in
 * PosixWritableFile or PosixSequentialFile, which owns it from then on. Stat results, whether
 * taken by path or from an open descriptor, pass through infoOf, so their ids and modes can be
 * compared.
 */
#include "internal/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"

namespace corvane::platform {

namespace {

using base::ErrnoError;
using base::Error;

// The mode keeps the permission, set-id and sticky bits alone: an st_mode of 0100640 becomes 0640,
// and the file type survives in the three flags. The id pairs device with inode, because an inode
// number is unique only within one file system.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.mtime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.ctime = base::Time(std::chrono::seconds(st.st_ctim.tv_sec) +
                          std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  return info;
}

// Declared ahead because Create and CreateNew call it from inside the class, before its
// definition.
base::Result<std::unique_ptr<WritableFile>> createWith(const std::filesystem::path& path,
                                                       int flags,
                                                       mode_t mode);

// Shared by both refusals in OpenRegular, so a link caught at the open and a pipe caught by the
// type check give the same code.
Error notRegular(const std::filesystem::path& path) {
  return Error(path.string() + ": no és un fitxer regular", base::Code::kInvalidArgument);
}

// Owns the descriptor; -1 marks it as closed. The destructor closes what Close did not, but drops
// the result, so a caller who must know whether closing failed has to call Close.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Error Append(std::string_view data) override {
    // write may take fewer bytes than offered: of 10 bytes with 4 written, the remaining 6 go
    // round again. Empty data succeeds without a call. After an error, the bytes already written
    // stay in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return ErrnoError(errno, "write", path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) {
      return ErrnoError(errno, "sync", path_);
    }
    return Error();
  }
  Error Close() override {
    int fd = fd_;
    // Cleared before the close, since Linux releases the descriptor even when close reports an
    // error, and a second close could hit a number already reused. Calling Close again returns
    // success.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return ErrnoError(errno, "close", path_);
    }
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

// Must be given an open descriptor: the destructor closes it unconditionally.
class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSequentialFile() override { ::close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The loop repeats interrupted calls and nothing else. A result shorter than n is normal, and
    // 0 for a nonzero n means the end of the file.
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        return ErrnoError(errno, "read", path_);
      }
      return static_cast<size_t>(r);
    }
  }
  // Asks the descriptor, so it describes the opened file even if the path has since been given to
  // another one.
  base::Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return ErrnoError(errno, "stat", path_);
    }
    return infoOf(st);
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Error MkdirAll(const std::filesystem::path& dir, mode_t mode) override {
    return base::MkdirAll(dir, mode);
  }

  base::Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      return ErrnoError(errno, "open", dir.string());
    }
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems leave the type out of the entry, so it is looked up. Links are not
      // followed, which matches DT_DIR: a link to a directory does not count as one.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir =
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), is_dir});
    }
    // closedir may overwrite errno, so the outcome of readdir is saved first.
    int err = errno;
    ::closedir(d);
    if (err != 0) {
      return ErrnoError(err, "readdir", dir.string());
    }
    return out;
  }

  base::Result<FileInfo> Stat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return ErrnoError(errno, "stat", path.string());
    }
    return infoOf(st);
  }

  base::Result<FileInfo> Lstat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return ErrnoError(errno, "lstat", path.string());
    }
    return infoOf(st);
  }

  // An existing file is emptied and keeps its permissions; mode applies when the file is created.
  base::Result<std::unique_ptr<WritableFile>> Create(const std::filesystem::path& path,
                                                     mode_t mode) override {
    return createWith(path, O_TRUNC, mode);
  }

  base::Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path,
                                                        mode_t mode) override {
    // O_EXCL also refuses a symbolic link, even one that points nowhere.
    return createWith(path, O_EXCL, mode);
  }

  base::Result<std::unique_ptr<SequentialFile>> Open(const std::filesystem::path& path) override {
    // A FIFO or device put where a file is expected must not hang the reader.
    auto fd = base::OpenRegularFile(path);
    if (!fd.ok()) {
      return fd.error();
    }
    // release gives up the descriptor, leaving the new object as its one owner.
    return std::unique_ptr<SequentialFile>(
        std::make_unique<PosixSequentialFile>(fd->release(), path.string()));
  }

  base::Result<std::unique_ptr<SequentialFile>> OpenRegular(
      const std::filesystem::path& path) override {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before its type could
    // be checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      // O_NOFOLLOW answers a final link with ELOOP.
      return errno == ELOOP ? notRegular(path) : ErrnoError(errno, "open", path.string());
    }
    // Wrapped at once so the early returns below close the descriptor. The type is read from the
    // descriptor, not the path, so the file judged is the file later read.
    auto file = std::make_unique<PosixSequentialFile>(fd, path.string());
    auto info = file->Stat();
    if (!info.ok()) {
      return info.error();
    }
    if (!info->is_regular) {
      return notRegular(path);
    }
    // Reads of a regular file never wait; the flag only kept the open from blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<SequentialFile>(std::move(file));
  }

  // An existing target is replaced in one step. Across file systems the call fails, and nothing
  // here falls back to copying.
  Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoError(errno, "rename", from.string() + " " + to.string());
    }
    // The new name lasts through a power cut only once its directory is synced. The rename has
    // taken place either way, so a failing directory sync is not reported as a failed rename.
    (void)base::SyncDir(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
    return Error();
  }

  // Unlike Rename, this fails when the new name exists. A bare name such as "a.txt" has an empty
  // parent path, so the current directory is synced instead.
  Error Link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) {
      return ErrnoError(errno, "link", to.string());
    }
    (void)base::SyncDir(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
    return Error();
  }

  // Removes a symbolic link itself, not its target, and refuses directories.
  Error Remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) {
      return ErrnoError(errno, "remove", path.string());
    }
    return Error();
  }

  Error ScheduleDeleteOnReboot(const std::filesystem::path& path) override {
    return Error("esborrar en reiniciar no està disponible en aquesta plataforma: " + path.string(),
                 base::Code::kUnimplemented);
  }

  Error Chmod(const std::filesystem::path& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) {
      return ErrnoError(errno, "chmod", path.string());
    }
    return Error();
  }

  // Like Chmod, acts on the target of a final link. An id of -1 leaves that owner or group
  // unchanged.
  Error Chown(const std::filesystem::path& path, uid_t uid, gid_t gid) override {
    if (::chown(path.c_str(), uid, gid) != 0) {
      return ErrnoError(errno, "chown", path.string());
    }
    return Error();
  }
};

base::Result<std::unique_ptr<WritableFile>> createWith(const std::filesystem::path& path,
                                                       int flags,
                                                       mode_t mode) {
  // The process umask is taken off mode: 0666 under a umask of 022 creates 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) {
    return ErrnoError(errno, "open", path.string());
  }
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd, path.string()));
}

}  // namespace

// Built on the first call; the language guarantees a single construction even when threads arrive
// together.
FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace corvane::platform
