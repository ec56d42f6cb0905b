// A directory watcher that hands out scripted batches of change records, for tests that must
// produce what this machine's watcher cannot on demand: malformed records, overflowed batches,
// failing reads and directories that cannot be watched.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/dirwatch.h"

namespace corvane::platform::fake {

class FakeDirWatcher final : public DirWatcher {
 public:
  // Watching `dir` fails with `err`.
  void FailWatch(const std::string& dir, base::Error err);
  // Queues a batch of records for the watch of `dir`; an empty batch is an overflowed one.
  void Push(const std::string& dir, std::string batch);
  // The watch of `dir` fails at its next read, after the batches queued before.
  void PushError(const std::string& dir, base::Error err);
  // Directories whose watch started and has not been destroyed, in no particular order.
  std::vector<std::string> Watching() const;

  base::Result<std::unique_ptr<DirectoryChanges>> Watch(const std::filesystem::path& dir,
                                                        SkipDirFunc skip) override;

 private:
  class Changes;
  using Item = std::variant<std::string, base::Error>;
  struct Dir {
    std::deque<Item> items;
    int watches = 0;
  };

  void release(const std::string& dir);

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, base::Error> fail_ GUARDED_BY(mu_);
  std::map<std::string, Dir> dirs_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
