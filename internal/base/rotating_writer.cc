#include "internal/base/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/thread_name.h"

namespace corvane::base {

namespace {

constexpr const char* kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

std::string backupName(const std::filesystem::path& path, Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, kBackupTimeFormat, &tm);
  int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  std::string name = path.stem().string() + "-" + std::string(stamp, n);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", millis);
  name += ms;
  name += path.extension().string();
  return (path.parent_path() / name).string();
}

// Parses the time out of a rotated file's name; false when the name is not one of ours.
bool parseBackupTime(std::string_view name,
                     std::string_view prefix,
                     std::string_view ext,
                     Time& out) {
  if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
    name.remove_suffix(3);
  }
  if (!name.starts_with(prefix) || !name.ends_with(ext)) {
    return false;
  }
  std::string stamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
  struct tm tm {};
  const char* rest = strptime(stamp.c_str(), kBackupTimeFormat, &tm);
  int millis = 0;
  if (rest == nullptr || std::sscanf(rest, ".%3d", &millis) != 1 ||
      std::string_view(rest).size() != 4) {
    return false;
  }
  time_t secs = timegm(&tm);
  out = Time(std::chrono::seconds(secs)) + std::chrono::milliseconds(millis);
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(Options options, const Clock& clock)
    : opt_(std::move(options)), clock_(clock) {}

RotatingWriter::~RotatingWriter() {
  (void)Close();
  std::jthread mill;
  {
    MutexLock lock(mill_mu_);
    mill = std::move(mill_thread_);
  }
  // A running mill finishes what was requested, as before the writer went.
  if (mill.joinable()) {
    mill.join();
  }
}

Error RotatingWriter::WriteData(std::string_view data) {
  MutexLock lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  if (len > opt_.MaxSizeBytes) {
    return Errorf("write length {} exceeds maximum file size {}", len, opt_.MaxSizeBytes);
  }
  if (fd_ < 0) {
    if (Error err = openExistingOrNew(data.size())) {
      return err;
    }
  } else if (size_ + len > opt_.MaxSizeBytes) {
    if (Error err = rotateLocked()) {
      return err;
    }
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError(errno, "write", opt_.Path.string());
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error RotatingWriter::openExistingOrNew(size_t write_len) {
  requestMill();
  struct stat st {};
  if (::stat(opt_.Path.c_str(), &st) != 0) {
    return openNew();
  }
  if (st.st_size + static_cast<int64_t>(write_len) > opt_.MaxSizeBytes) {
    return rotateLocked();
  }
  int fd = ::open(opt_.Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // An existing file we cannot append to is set aside rather than blocking the log.
    return openNew();
  }
  fd_ = fd;
  size_ = st.st_size;
  return Error();
}

Error RotatingWriter::openNew() {
  if (Error err = MkdirAll(opt_.Path.parent_path(), 0755)) {
    return Errorf("can't make directories for new logfile: {}", err);
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(opt_.Path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = backupName(opt_.Path, clock_.Now());
    if (::rename(opt_.Path.c_str(), backup.c_str()) != 0) {
      return ErrnoError(errno, "can't rename log file", opt_.Path.string());
    }
  }
  int fd = ::open(opt_.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return ErrnoError(errno, "can't open new logfile", opt_.Path.string());
  }
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return Error();
}

Error RotatingWriter::Rotate() {
  MutexLock lock(mu_);
  return rotateLocked();
}

Error RotatingWriter::rotateLocked() {
  const int old = fd_;
  fd_ = -1;
  Error err = openNew();
  if (err && old >= 0) {
    // The file could not be set aside or replaced (a rename refused, say): keep writing to the
    // one open past its limit rather than losing every line from here on; the next write that
    // crosses the limit tries again.
    fd_ = old;
    err = Error();
  } else if (old >= 0) {
    ::close(old);
  }
  requestMill();
  return err;
}

Error RotatingWriter::Close() {
  MutexLock lock(mu_);
  if (fd_ < 0) {
    return Error();
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    return ErrnoError(errno, "close", opt_.Path.string());
  }
  return Error();
}

void RotatingWriter::requestMill() {
  {
    MutexLock lock(mill_mu_);
    mill_requested_++;
    // The thread runs only while there is pruning to do: most logs rotate seldom, and a thread
    // per log that only waits costs a stack each.
    if (!mill_running_) {
      if (mill_thread_.joinable()) {
        mill_thread_.join();  // it has said it is done, and takes the lock no more
      }
      mill_running_ = true;
      mill_thread_ = std::jthread([this] {
        SetThreadName("rot " + opt_.Path.filename().string());
        millLoop();
      });
    }
  }
  mill_cv_.SignalAll();
}

void RotatingWriter::Flush() {
  MutexLock lock(mill_mu_);
  uint64_t target = mill_requested_;
  mill_cv_.Wait(mill_mu_, [&]() REQUIRES(mill_mu_) { return mill_done_ >= target; });
}

void RotatingWriter::millLoop() {
  MutexLock lock(mill_mu_);
  while (mill_requested_ > mill_done_) {
    uint64_t target = mill_requested_;
    lock.Unlock();
    // Housekeeping must never end the process: a directory that cannot be read, or memory
    // running out, leaves the backups for the next rotation.
    try {
      millOnce();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    }
    lock.Lock();
    mill_done_ = target;
    mill_cv_.SignalAll();
  }
  mill_running_ = false;
}

void RotatingWriter::millOnce() {
  if (opt_.MaxBackups == 0 && opt_.MaxAge.count() == 0 && !opt_.Compress) {
    return;
  }
  std::filesystem::path dir = opt_.Path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::string prefix = opt_.Path.stem().string() + "-";
  std::string ext = opt_.Path.extension().string();

  struct Backup {
    std::filesystem::path path;
    Time t;
    bool gz;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    Time t;
    if (!entry.is_regular_file(ec) || !parseBackupTime(name, prefix, ext, t)) {
      continue;
    }
    backups.push_back({entry.path(), t, name.ends_with(".gz")});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.t > b.t;  // newest first
  });

  std::vector<Backup> keep;
  if (opt_.MaxBackups > 0) {
    // A rotated file and its compressed copy (mid-compression) count as one.
    std::vector<std::string> seen;
    for (const Backup& b : backups) {
      std::string key = b.path.string();
      if (b.gz) {
        key.resize(key.size() - 3);
      }
      bool known = std::find(seen.begin(), seen.end(), key) != seen.end();
      if (!known) {
        seen.push_back(key);
      }
      if (seen.size() > static_cast<size_t>(opt_.MaxBackups)) {
        std::filesystem::remove(b.path, ec);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opt_.MaxAge.count() > 0) {
    Time cutoff = clock_.Now() - opt_.MaxAge;
    std::vector<Backup> young;
    for (const Backup& b : keep) {
      if (b.t < cutoff) {
        std::filesystem::remove(b.path, ec);
      } else {
        young.push_back(b);
      }
    }
    keep = std::move(young);
  }
  if (opt_.Compress) {
    for (const Backup& b : keep) {
      if (!b.gz) {
        (void)GzipFile(b.path, b.path.string() + ".gz");
      }
    }
  }
}

Error GzipFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return ErrnoError(errno, "open", src.string());
  }
  struct stat st {};
  mode_t mode = 0600;
  if (::fstat(in, &st) == 0) {
    mode = st.st_mode & 07777;
  }
  std::string tmp = dst.string() + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error err = ErrnoError(errno, "open", tmp);
    ::close(in);
    return err;
  }
  // gzclose closes `out`; a second descriptor lets the compressed bytes be synced afterwards.
  int sync_fd = ::dup(out);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    if (sync_fd >= 0) {
      ::close(sync_fd);
    }
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return Errorf("gzip {}: no s'ha pogut iniciar la compressió", tmp);
  }
  char buf[65536];
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = ErrnoError(errno, "read", src.string());
      break;
    }
    if (n == 0) {
      break;
    }
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = Errorf("gzip {}: error d'escriptura", tmp);
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK && err.ok()) {
    err = Errorf("gzip {}: error en tancar", tmp);
  }
  // The original is deleted only once its compressed copy is on disk under its final name: a
  // power cut must not leave an empty .gz and no original.
  if (err.ok() && (sync_fd < 0 || ::fsync(sync_fd) != 0)) {
    err = ErrnoError(sync_fd < 0 ? EBADF : errno, "fsync", tmp);
  }
  if (sync_fd >= 0) {
    ::close(sync_fd);
  }
  if (err.ok() && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = ErrnoError(errno, "rename", tmp);
  }
  if (err.ok()) {
    err = SyncDir(dst.parent_path().empty() ? std::filesystem::path(".") : dst.parent_path());
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  ::unlink(src.c_str());
  return Error();
}

}  // namespace corvane::base
