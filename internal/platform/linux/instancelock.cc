#include "internal/platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/unique_fd.h"

namespace corvane::platform {

namespace {

class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryInstanceLock(const std::filesystem::path& path) {
  // The file lives in a shared folder: never follow a link planted there. Whoever creates it
  // leaves it readable by all, and a read-only descriptor is enough for flock, so every user's
  // instance can take the same lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    return base::Errorf(
        base::Code::kUnavailable, "obrint {}: {}", path.string(), std::strerror(errno));
  }
  base::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf(
        base::Code::kFailedPrecondition, "{} no és un fitxer normal", path.string());
  }
  // A restrictive umask must not lock other users out of a file this process created.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) {
    (void)::fchmod(fd, 0644);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return base::Errorf(base::Code::kAlreadyExists, "{} ja està bloquejat", path.string());
    }
    return base::Errorf(
        base::Code::kUnavailable, "bloquejant {}: {}", path.string(), std::strerror(errno));
  }
  return std::unique_ptr<InstanceLock>(new FlockInstanceLock(std::move(owned)));
}

}  // namespace corvane::platform
