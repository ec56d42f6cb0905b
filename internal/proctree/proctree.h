// Which process started which, remembered for a while, so a record naming a process can carry
// the images of its ancestors. Processes are keyed by the Sysmon process GUID, which unlike a
// process ID is never reused. Bounded: entries expire after their lifetime and the oldest is
// evicted when the table is full.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace corvane::proctree {

struct Ancestor {
  std::string GUID;
  std::string Image;
  bool operator==(const Ancestor&) const = default;
};

// Image of an ancestor whose parent GUID is known but whose process was never observed.
inline constexpr std::string_view kUnknownImage = "<unknown>";

class Tree {
 public:
  // `ttl`: how long an entry lives after its last observation (30 minutes in the agent);
  // `max`: the most entries held (8192 in the agent). `clock` must outlive the tree.
  Tree(base::Duration ttl, size_t max, const base::Clock& clock);

  // Records or refreshes one process; an empty GUID is ignored.
  void Observe(std::string_view guid, std::string_view parent_guid, std::string_view image);
  // The ancestors of `guid`, nearest first, at most `depth`; stops at an unknown parent (listed
  // with kUnknownImage) or a loop.
  std::vector<Ancestor> Chain(std::string_view guid, int depth) const;
  size_t Size() const;

 private:
  struct procInfo {
    std::string guid;
    std::string parentGUID;
    std::string image;
    base::Time seen;
  };

  void gcLocked(base::Time now) REQUIRES(mu_);
  void evictOldestLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::unordered_map<std::string, procInfo> procs_ GUARDED_BY(mu_);
  const base::Duration ttl_;
  const size_t max_;
  base::Time lastGC_ GUARDED_BY(mu_){};
  const base::Clock& clock_;
};

}  // namespace corvane::proctree
