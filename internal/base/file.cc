/*
 * Wraps the POSIX file calls so that each failure comes back as an Error naming the operation and
 * the path. Reading goes through OpenRegularFile, which checks the file type on the open
 * descriptor, and then loops until end of file. Atomic writing builds on WriteFileSynced: a
 * neighbouring temporary file is written and synced, renamed over the target, and then the
 * directory is synced. That order matters, because a rename before the sync could expose a name
 * whose data is not yet on disk.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/unique_fd.h"

namespace corvane::base {

Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f.valid()) {
    return ErrnoError(errno, "open", path.string());
  }
  struct stat st {};
  // Asking the descriptor rather than the path ties the check to the file actually opened, even if
  // the path is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) {
    return ErrnoError(errno, "stat", path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf(Code::kInvalidArgument, "open {}: no és un fitxer normal", path.string());
  }
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return f;
}

Result<std::string> ReadFile(const std::filesystem::path& path, int64_t max_bytes) {
  auto opened = OpenRegularFile(path);
  if (!opened.ok()) {
    return opened.error();
  }
  UniqueFd f = std::move(*opened);
  auto tooLarge = [&] {
    return Errorf(
        Code::kResourceExhausted, "{}: el fitxer passa de {} bytes", path.string(), max_bytes);
  };
  std::string out;
  struct stat st {};
  // The size serves only for an early refusal and to reserve memory; when it is missing or 0 the
  // loop below decides.
  if (::fstat(f.get(), &st) == 0 && st.st_size > 0) {
    if (max_bytes >= 0 && st.st_size > max_bytes) {
      return tooLarge();
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError(errno, "read", path.string());
    }
    if (n == 0) {
      break;
    }
    // Files that report no size (under /proc) or grow while read are held to the limit too.
    if (max_bytes >= 0 && static_cast<int64_t>(out.size()) + n > max_bytes) {
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFileSynced(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!f.valid()) {
    return ErrnoError(errno, "open", path.string());
  }
  // The mode given to open() is reduced by the umask and ignored for an existing file; fchmod sets
  // it exactly.
  if (::fchmod(f.get(), mode) != 0) {
    return ErrnoError(errno, "chmod", path.string());
  }
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError(errno, "write", path.string());
    }
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(f.get()) != 0) {
    return ErrnoError(errno, "sync", path.string());
  }
  // Closed explicitly because a destructor could not return the error.
  if (int e = f.Close()) {
    return ErrnoError(e, "close", path.string());
  }
  return Error();
}

Error WriteFileAtomic(const std::filesystem::path& path,
                      std::string_view data,
                      mode_t mode,
                      AtomicStep* failed_step) {
  std::filesystem::path tmp = path;
  // Appended to the full path, so both names share a directory and the rename need not cross file
  // systems.
  tmp += ".tmp";
  if (Error err = WriteFileSynced(tmp, data, mode)) {
    ::unlink(tmp.c_str());
    if (failed_step != nullptr) {
      *failed_step = AtomicStep::kWrite;
    }
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which may overwrite errno.
    Error err = ErrnoError(errno, "rename", tmp.string() + " " + path.string());
    ::unlink(tmp.c_str());
    if (failed_step != nullptr) {
      *failed_step = AtomicStep::kRename;
    }
    return err;
  }
  // The rename is what makes the new content durable; a failure to sync the directory leaves a
  // correct file that may revert to the old one after a power cut, which is no worse than before.
  (void)SyncDir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return Error();
}

Error SyncDir(const std::filesystem::path& dir) {
  UniqueFd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.valid()) {
    return ErrnoError(errno, "open", dir.string());
  }
  if (::fsync(f.get()) != 0) {
    return ErrnoError(errno, "sync", dir.string());
  }
  if (int e = f.Close()) {
    return ErrnoError(e, "close", dir.string());
  }
  return Error();
}

Error MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) {
    return Error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Error();
    }
    return ErrnoError(ENOTDIR, "mkdir", dir.string());
  }
  // The parent of "/" is "/" itself, so the comparison ends the recursion at the root; a bare name
  // such as "a" has no parent at all.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error err = MkdirAll(dir.parent_path(), mode)) {
      return err;
    }
  }
  // Another process may create the directory after the stat above, so EEXIST is not an error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError(errno, "mkdir", dir.string());
  }
  return Error();
}

}  // namespace corvane::base
