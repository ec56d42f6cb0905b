/*
 * Keeps a bounded table of processes, each with its parent's GUID, and walks it from child to
 * parent to list ancestors. Observe fills and trims the table, while Chain only reads it, so an
 * expired entry stays visible until a later Observe sweeps it out. mu_ guards the table and the
 * time of the last sweep.
 */
#include "internal/proctree/proctree.h"

#include <unordered_set>

#include "internal/base/mutex.h"

namespace corvane::proctree {

namespace {
constexpr std::chrono::seconds kGCInterval{60};
}

Tree::Tree(base::Duration ttl, size_t max, const base::Clock& clock)
    : ttl_(ttl), max_(max), clock_(clock) {}

void Tree::Observe(std::string_view guid, std::string_view parent_guid, std::string_view image) {
  if (guid.empty()) {
    return;
  }
  base::MutexLock lock(mu_);
  const base::Time now = clock_.Now();
  gcLocked(now);
  std::string key(guid);
  // Only a new GUID needs room, and the sweep above may have made some. With max_ at 0 the
  // eviction finds nothing to erase, so the observation is dropped.
  if (!procs_.contains(key) && procs_.size() >= max_) {
    evictOldestLocked();
    if (procs_.size() >= max_) {
      return;
    }
  }
  procs_.insert_or_assign(key, procInfo{key, std::string(parent_guid), std::string(image), now});
}

std::vector<Ancestor> Tree::Chain(std::string_view guid, int depth) const {
  std::vector<Ancestor> out;
  if (guid.empty() || depth <= 0) {
    return out;
  }
  base::MutexLock lock(mu_);
  std::unordered_set<std::string> visited;
  std::string current(guid);
  while (depth > 0) {
    auto it = procs_.find(current);
    if (it == procs_.end() || it->second.parentGUID.empty()) {
      break;
    }
    const std::string& parent = it->second.parentGUID;
    // The starting GUID is not in `visited`: if A and B are each other's parent, the chain of A is
    // B, then A itself, and ends when B comes up again.
    if (!visited.insert(parent).second) {
      break;  // a loop
    }
    auto pit = procs_.find(parent);
    if (pit == procs_.end()) {
      out.push_back({parent, std::string(kUnknownImage)});
      break;
    }
    out.push_back({pit->second.guid, pit->second.image});
    current = parent;
    depth--;
  }
  return out;
}

size_t Tree::Size() const {
  base::MutexLock lock(mu_);
  return procs_.size();
}

void Tree::gcLocked(base::Time now) {
  if (now - lastGC_ < kGCInterval) {
    return;
  }
  lastGC_ = now;
  std::erase_if(procs_, [&](const auto& kv) { return now - kv.second.seen > ttl_; });
}

void Tree::evictOldestLocked() {
  auto oldest = procs_.end();
  for (auto it = procs_.begin(); it != procs_.end(); ++it) {
    if (oldest == procs_.end() || it->second.seen < oldest->second.seen) {
      oldest = it;
    }
  }
  if (oldest != procs_.end()) {
    procs_.erase(oldest);
  }
}

}  // namespace corvane::proctree
