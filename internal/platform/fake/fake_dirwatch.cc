/*
 * Plays scripted directory changes. Push and PushError append to a queue kept per directory, and
 * the object returned by Watch takes one item from it per Read, waiting on a condition variable
 * shared by the whole watcher. Each such object refers back to its watcher and locks its mutex
 * even on destruction, so the watcher must outlive it.
 */
#include "internal/platform/fake/fake_dirwatch.h"

#include <algorithm>
#include <cstring>

namespace corvane::platform::fake {

class FakeDirWatcher::Changes final : public DirectoryChanges {
 public:
  Changes(FakeDirWatcher& owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}
  ~Changes() override { owner_.release(dir_); }

  base::Result<std::optional<size_t>> Read(std::span<char> buf, base::Duration timeout) override {
    Item item;
    {
      base::MutexLock lock(owner_.mu_);
      Dir& d = owner_.dirs_[dir_];
      // Interruption wins over queued items and is never reset, so later reads return nullopt at
      // once, just as a time-out does.
      bool ready =
          owner_.cv_.WaitFor(owner_.mu_, timeout, [&] { return interrupted_ || !d.items.empty(); });
      if (!ready || interrupted_) {
        return std::optional<size_t>();
      }
      item = std::move(d.items.front());
      d.items.pop_front();
    }
    if (auto* err = std::get_if<base::Error>(&item)) {
      return *err;
    }
    const std::string& batch = std::get<std::string>(item);
    // A batch longer than the buffer is cut: 100 bytes read into 64 give 64, and the rest is gone
    // with the popped item. An empty batch gives 0, which differs from nullopt.
    size_t n = std::min(batch.size(), buf.size());
    std::memcpy(buf.data(), batch.data(), n);
    return std::optional<size_t>(n);
  }

  void Interrupt() override {
    {
      base::MutexLock lock(owner_.mu_);
      interrupted_ = true;
    }
    // Wakes every waiter, because reads of other directories share cv_ and a single wake-up could
    // reach the wrong one.
    owner_.cv_.SignalAll();
  }

 private:
  FakeDirWatcher& owner_;
  const std::string dir_;
  bool interrupted_ = false;  // guarded by owner_.mu_
};

void FakeDirWatcher::FailWatch(const std::string& dir, base::Error err) {
  base::MutexLock lock(mu_);
  fail_[dir] = std::move(err);
}

void FakeDirWatcher::Push(const std::string& dir, std::string batch) {
  {
    base::MutexLock lock(mu_);
    // The entry is created on demand, so batches pushed before Watch wait for the first read.
    dirs_[dir].items.emplace_back(std::move(batch));
  }
  cv_.SignalAll();
}

void FakeDirWatcher::PushError(const std::string& dir, base::Error err) {
  {
    base::MutexLock lock(mu_);
    dirs_[dir].items.emplace_back(std::move(err));
  }
  cv_.SignalAll();
}

std::vector<std::string> FakeDirWatcher::Watching() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [dir, d] : dirs_) {
    // Entries outlive their watches and may come from Push alone, so only the count tells whether
    // a directory is watched.
    if (d.watches > 0) {
      out.push_back(dir);
    }
  }
  return out;
}

base::Result<std::unique_ptr<DirectoryChanges>> FakeDirWatcher::Watch(
    const std::filesystem::path& dir, SkipDirFunc /*skip*/) {
  const std::string key = dir.string();
  base::MutexLock lock(mu_);
  if (auto it = fail_.find(key); it != fail_.end()) {
    return it->second;
  }
  // A count, since one directory may be watched twice; both watches then draw from the same queue,
  // and each item reaches just one of them.
  dirs_[key].watches++;
  return std::unique_ptr<DirectoryChanges>(std::make_unique<Changes>(*this, key));
}

void FakeDirWatcher::release(const std::string& dir) {
  base::MutexLock lock(mu_);
  dirs_[dir].watches--;
}

}  // namespace corvane::platform::fake
