#include "internal/platform/dirwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal/base/unique_fd.h"

namespace corvane::platform {

namespace {

using base::ErrnoError;
using base::Error;

// What every directory of a tree is watched for. IN_DONT_FOLLOW and IN_ONLYDIR: a link planted
// where a directory was never leads the watch elsewhere.
constexpr uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read of the kernel queue; a batch takes in what is queued, up to kMaxDrainReads reads (a
// full default queue of 16,384 events is well inside that), so a storm cannot keep one read
// going forever.
constexpr size_t kRawChunk = 64 * 1024;
constexpr int kMaxDrainReads = 64;

std::string join(const std::string& rel, std::string_view name) {
  if (rel.empty()) {
    return std::string(name);
  }
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out += rel;
  out += '/';
  out += name;
  return out;
}

class InotifyChanges final : public DirectoryChanges {
 public:
  InotifyChanges(base::UniqueFd fd, base::UniqueFd wake, std::string root, SkipDirFunc skip)
      : fd_(std::move(fd)),
        wake_(std::move(wake)),
        root_(std::move(root)),
        skip_(std::move(skip)),
        raw_(kRawChunk) {}

  // Watches the root and the tree below it. The root was named by the caller: a link there is
  // followed, as opening a directory by name does.
  Error Start() {
    int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kDirMask & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      return ErrnoError(errno, "inotify_add_watch", root_);
    }
    root_wd_ = wd;
    remember(wd, "");
    bool overflow = false;
    addTree("", nullptr, overflow);
    return Error();
  }

  base::Result<std::optional<size_t>> Read(std::span<char> buf, base::Duration timeout) override {
    if (root_gone_) {
      return gone();
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    int r = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) {
        return std::optional<size_t>();
      }
      return ErrnoError(errno, "poll", root_);
    }
    if (fds[1].revents != 0 || r == 0 || (fds[0].revents & POLLIN) == 0) {
      return std::optional<size_t>();  // interrupted, or nothing in time
    }

    ChangeBatchWriter out(buf.size());
    bool overflow = false;
    bool rescan = false;
    for (int i = 0; i < kMaxDrainReads; i++) {
      ssize_t n = ::read(fd_.get(), raw_.data(), raw_.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          break;
        }
        return ErrnoError(errno, "read inotify", root_);
      }
      if (n == 0) {
        break;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(raw_.data() + off);
        handle(*ev, out, overflow, rescan);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (rescan) {
      // Directories created while the queue was full went unnoticed: walk the tree again.
      bool ignored = false;
      addTree("", nullptr, ignored);
    }
    if (root_gone_) {
      return gone();
    }
    if (overflow) {
      return std::optional<size_t>(0);
    }
    if (out.empty()) {
      return std::optional<size_t>();
    }
    std::memcpy(buf.data(), out.bytes().data(), out.bytes().size());
    return std::optional<size_t>(out.bytes().size());
  }

  void Interrupt() override {
    uint64_t one = 1;
    // The counter stays set: every later Read returns at once.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  Error gone() const {
    return Error(root_ + ": el directori vigilat ja no existeix", base::Code::kNotFound);
  }

  std::string full(const std::string& rel) const {
    if (rel.empty()) {
      return root_;
    }
    return root_ == "/" ? "/" + rel : root_ + "/" + rel;
  }

  bool skipped(const std::string& rel) const { return skip_ && skip_(full(rel) + "/"); }

  void remember(int wd, const std::string& rel) {
    if (auto it = dirs_.find(wd); it != dirs_.end()) {
      forgetPath(it->second, wd);  // the same directory under a new name
    }
    dirs_[wd] = rel;
    watches_[rel] = wd;
  }

  void forgetPath(const std::string& rel, int wd) {
    if (auto w = watches_.find(rel); w != watches_.end() && w->second == wd) {
      watches_.erase(w);
    }
  }

  void forget(int wd) {
    if (auto it = dirs_.find(wd); it != dirs_.end()) {
      forgetPath(it->second, wd);
      dirs_.erase(it);
    }
  }

  // Watches the directories below `rel` (`rel` itself too, unless it is the root, which Start
  // watched). With `report`, every entry found below `rel` is added to the batch as new; when it
  // does not fit, `overflow` is set and the walk goes on watching.
  void addTree(const std::string& rel, ChangeBatchWriter* report, bool& overflow) {
    std::vector<std::string> stack{rel};
    while (!stack.empty()) {
      std::string cur = std::move(stack.back());
      stack.pop_back();
      if (!cur.empty()) {
        int wd = ::inotify_add_watch(fd_.get(), full(cur).c_str(), kDirMask);
        if (wd < 0) {
          continue;  // gone, not a directory any more, not ours to read, or out of watches
        }
        remember(wd, cur);
      }
      const int nofollow = cur.empty() ? 0 : O_NOFOLLOW;
      base::UniqueFd dfd(::open(full(cur).c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC));
      if (!dfd.valid()) {
        continue;
      }
      DIR* d = ::fdopendir(dfd.get());
      if (d == nullptr) {
        continue;
      }
      dfd.release();
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        std::string child = join(cur, name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
        }
        if (report != nullptr && !overflow && !report->Append(kFileActionAdded, child)) {
          overflow = true;
        }
        if (is_dir && !skipped(child)) {
          stack.push_back(std::move(child));
        }
      }
      ::closedir(d);
    }
  }

  // Stops watching `rel` and everything below it (moved out of the tree, or deleted).
  void removeTree(const std::string& rel) {
    std::string prefix = rel + "/";
    std::vector<int> gone;
    for (const auto& [path, wd] : watches_) {
      if (path == rel || path.compare(0, prefix.size(), prefix) == 0) {
        gone.push_back(wd);
      }
    }
    for (int wd : gone) {
      ::inotify_rm_watch(fd_.get(), wd);
      forget(wd);
    }
  }

  void handle(const inotify_event& ev, ChangeBatchWriter& out, bool& overflow, bool& rescan) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      overflow = true;
      rescan = true;
      return;
    }
    auto it = dirs_.find(ev.wd);
    if ((ev.mask & IN_IGNORED) != 0) {
      if (ev.wd == root_wd_) {
        root_gone_ = true;
      }
      forget(ev.wd);
      return;
    }
    if (it == dirs_.end()) {
      return;  // a directory no longer watched
    }
    if ((ev.mask & IN_DELETE_SELF) != 0) {
      if (ev.wd == root_wd_) {
        root_gone_ = true;
      }
      return;
    }
    if (ev.len == 0) {
      return;
    }
    const std::string rel = join(it->second, std::string_view(ev.name));
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    uint32_t action = 0;
    if ((ev.mask & IN_CREATE) != 0) {
      action = kFileActionAdded;
    } else if ((ev.mask & IN_MODIFY) != 0) {
      action = kFileActionModified;
    } else if ((ev.mask & IN_DELETE) != 0) {
      action = kFileActionRemoved;
    } else if ((ev.mask & IN_MOVED_FROM) != 0) {
      action = kFileActionRenamedOldName;
    } else if ((ev.mask & IN_MOVED_TO) != 0) {
      action = kFileActionRenamedNewName;
    } else {
      return;
    }
    if (!overflow && !out.Append(action, rel)) {
      overflow = true;
    }
    if (!is_dir) {
      return;
    }
    switch (action) {
      case kFileActionAdded:
        // What was put inside before the watch existed is reported too.
        if (!skipped(rel)) {
          addTree(rel, &out, overflow);
        }
        break;
      case kFileActionRenamedNewName:
        if (!skipped(rel)) {
          addTree(rel, nullptr, overflow);
        }
        break;
      default:
        removeTree(rel);
        break;
    }
  }

  base::UniqueFd fd_;
  base::UniqueFd wake_;
  const std::string root_;
  const SkipDirFunc skip_;
  std::vector<char> raw_;
  std::unordered_map<int, std::string> dirs_;     // watch -> path below the root ("" the root)
  std::unordered_map<std::string, int> watches_;  // path below the root -> watch
  int root_wd_ = -1;
  bool root_gone_ = false;
};

class InotifyWatcher final : public DirWatcher {
 public:
  base::Result<std::unique_ptr<DirectoryChanges>> Watch(const std::filesystem::path& dir,
                                                        SkipDirFunc skip) override {
    std::string root = dir.string();
    while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
    }
    base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) {
      return ErrnoError(errno, "inotify_init1", root);
    }
    base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) {
      return ErrnoError(errno, "eventfd", root);
    }
    auto changes =
        std::make_unique<InotifyChanges>(std::move(fd), std::move(wake), root, std::move(skip));
    if (Error err = changes->Start()) {
      return err;
    }
    return std::unique_ptr<DirectoryChanges>(std::move(changes));
  }
};

}  // namespace

std::unique_ptr<DirWatcher> NewDirWatcher() { return std::make_unique<InotifyWatcher>(); }

}  // namespace corvane::platform
