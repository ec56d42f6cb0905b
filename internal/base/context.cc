#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::base {

namespace internal {

struct ContextNode {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by the cancelling thread, so unregistering can wait for it.
  uint64_t running_id = 0;
  std::thread::id firing_thread;

  std::shared_ptr<ContextNode> parent;
  uint64_t parent_registration = 0;

  ~ContextNode() {
    if (parent && parent_registration != 0) {
      parent->unregister(parent_registration);
    }
  }

  void cancel(Error e) {
    std::unique_lock lock(mu);
    if (cancelled) {
      return;
    }
    cancelled = true;
    err = std::move(e);
    firing_thread = std::this_thread::get_id();
    cv.notify_all();
    // Run callbacks one at a time without the lock, so they may touch this context.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    std::shared_ptr<ContextNode> p = std::move(parent);
    uint64_t reg = std::exchange(parent_registration, 0);
    lock.unlock();
    if (p && reg != 0) {
      p->unregister(reg);
    }
  }

  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (firing_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_id != id; });
    }
  }

  // Observes the deadline; a passed deadline cancels the node so its callbacks run.
  bool done() {
    {
      std::lock_guard lock(mu);
      if (cancelled) {
        return true;
      }
      if (!deadline || std::chrono::steady_clock::now() < *deadline) {
        return false;
      }
    }
    cancel(Error("context deadline exceeded", Code::kDeadlineExceeded));
    return true;
  }
};

}  // namespace internal

using internal::ContextNode;

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return node_ && node_->done(); }

Error Context::Err() const {
  if (!node_ || !node_->done()) {
    return Error();
  }
  std::lock_guard lock(node_->mu);
  return node_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_) {
    return std::nullopt;
  }
  return node_->deadline;  // set once at creation, never changed
}

std::chrono::nanoseconds Context::Remaining(std::chrono::nanoseconds fallback) const {
  auto dl = Deadline();
  if (!dl) {
    return fallback;
  }
  auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(*dl - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::nanoseconds(0));
}

namespace {

// now + d, held at the clock's last instant where the sum would overflow (a "forever" bound).
SteadyTime steadyAfter(std::chrono::nanoseconds d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  const auto room = SteadyTime::max() - now;
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(d);
  return step >= room ? SteadyTime::max() : now + step;
}

}  // namespace

bool Context::SleepFor(std::chrono::nanoseconds d) const { return SleepUntil(steadyAfter(d)); }

bool Context::SleepUntil(SteadyTime t) const {
  if (!node_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  SteadyTime until = t;
  bool deadline_first = false;
  if (node_->deadline && *node_->deadline <= t) {
    until = *node_->deadline;
    deadline_first = true;
  }
  {
    std::unique_lock lock(node_->mu);
    if (node_->cv.wait_until(lock, until, [&] { return node_->cancelled; })) {
      return false;
    }
  }
  if (deadline_first) {
    node_->done();
    return false;
  }
  return true;
}

void Context::Wait() const {
  if (!node_) {
    // Nothing can end Background; block for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  if (node_->deadline) {
    SleepUntil(*node_->deadline);
    node_->done();
    std::unique_lock lock(node_->mu);
    node_->cv.wait(lock, [&] { return node_->cancelled; });
    return;
  }
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->cancelled; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_) {
    return CancelRegistration();
  }
  if (node_->done()) {
    fn();
    return CancelRegistration();
  }
  std::unique_lock lock(node_->mu);
  if (node_->cancelled) {
    lock.unlock();
    fn();
    return CancelRegistration();
  }
  uint64_t id = node_->next_id++;
  node_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(node_, id);
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    node_ = std::move(other.node_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (node_) {
    node_->cancel(Error("context canceled", Code::kCancelled));
  }
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (node_ && id_ != 0) {
    node_->unregister(id_);
  }
  node_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  if (parent.node_) {
    node->deadline = parent.node_->deadline;
    std::weak_ptr<ContextNode> weak = node;
    std::unique_lock plock(parent.node_->mu);
    if (parent.node_->cancelled) {
      node->cancelled = true;
      node->err = parent.node_->err;
    } else {
      uint64_t id = parent.node_->next_id++;
      parent.node_->callbacks.emplace(id, [weak, p = parent.node_.get()] {
        if (auto child = weak.lock()) {
          Error e;
          {
            std::lock_guard l(p->mu);
            e = p->err;
          }
          child->cancel(e);
        }
      });
      node->parent = parent.node_;
      node->parent_registration = id;
    }
  }
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto result = WithCancel(parent);
  auto& node = result.first.node_;
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
  }
  return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, steadyAfter(d));
}

}  // namespace corvane::base
