/*
 * Keeps each context's state in a shared node that handles, cancel functions and registrations
 * point to. Cancelling marks the node, wakes its sleepers and runs its callbacks; a child hangs on
 * its parent as one such callback, so cancellation travels down the tree. No timer exists: a
 * passed deadline becomes a cancellation when done() looks. Where two node locks are held
 * together, the parent's is taken first.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace corvane::base {

namespace internal {

struct ContextNode {
  Mutex mu;
  CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  // Set before the node is shared and never changed: read without the lock.
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // The callback being run by the cancelling thread, so unregistering can wait for it.
  uint64_t running_id GUARDED_BY(mu) = 0;
  // Stays set once cancellation starts; the default value matches no running thread.
  std::thread::id firing_thread GUARDED_BY(mu);

  std::shared_ptr<ContextNode> parent GUARDED_BY(mu);
  uint64_t parent_registration GUARDED_BY(mu) = 0;

  ~ContextNode() {
    std::shared_ptr<ContextNode> p;
    uint64_t reg = 0;
    {
      MutexLock lock(mu);
      p = std::move(parent);
      reg = parent_registration;
    }
    // The parent is called with this node's lock released, because WithCancel locks the parent
    // first, then the child.
    if (p && reg != 0) {
      p->unregister(reg);
    }
  }

  void cancel(Error e) {
    MutexLock lock(mu);
    // The first cancellation wins: a later one, such as CancelFunc's destructor after a deadline,
    // leaves err alone.
    if (cancelled) {
      return;
    }
    cancelled = true;
    err = std::move(e);
    firing_thread = std::this_thread::get_id();
    cv.SignalAll();
    // Run callbacks one at a time without the lock, so they may touch this context.
    while (!callbacks.empty()) {
      // Lowest id first, so callbacks run in the order they were registered. Erased before it
      // runs, a callback cannot run twice.
      auto it = callbacks.begin();
      running_id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.Unlock();
      fn();
      lock.Lock();
      running_id = 0;
      cv.SignalAll();
    }
    std::shared_ptr<ContextNode> p = std::move(parent);
    uint64_t reg = std::exchange(parent_registration, 0);
    // unregister() may wait for the parent's callback, which itself needs this lock to cancel this
    // node; holding on here would deadlock.
    lock.Unlock();
    if (p && reg != 0) {
      p->unregister(reg);
    }
  }

  void unregister(uint64_t id) {
    MutexLock lock(mu);
    callbacks.erase(id);
    // A callback may drop its own registration, and a child cancelled by its parent unregisters
    // from it, both on the firing thread; waiting there would never end. Other threads wait, so
    // what the callback captured can be destroyed afterwards.
    if (firing_thread != std::this_thread::get_id()) {
      cv.Wait(mu, [&]() REQUIRES(mu) { return running_id != id; });
    }
  }

  // Observes the deadline; a passed deadline cancels the node so its callbacks run.
  bool done() {
    {
      MutexLock lock(mu);
      if (cancelled) {
        return true;
      }
      if (!deadline || std::chrono::steady_clock::now() < *deadline) {
        return false;
      }
    }
    // The lock is free again because cancel() takes it; if another thread cancels in between, its
    // error stays.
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
  MutexLock lock(node_->mu);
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
  // On a tie the deadline wins: with both at 5 s the sleep reports false, and done() records the
  // error.
  if (node_->deadline && *node_->deadline <= t) {
    until = *node_->deadline;
    deadline_first = true;
  }
  {
    ContextNode& n = *node_;
    MutexLock lock(n.mu);
    if (n.cv.WaitUntil(n.mu, until, [&]() REQUIRES(n.mu) { return n.cancelled; })) {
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
    Mutex m;
    CondVar cv;
    MutexLock lock(m);
    cv.Wait(m, [] { return false; });
    return;
  }
  if (node_->deadline) {
    SleepUntil(*node_->deadline);
    node_->done();
  }
  ContextNode& n = *node_;
  MutexLock lock(n.mu);
  n.cv.Wait(n.mu, [&]() REQUIRES(n.mu) { return n.cancelled; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_) {
    return CancelRegistration();
  }
  if (node_->done()) {
    fn();
    return CancelRegistration();
  }
  uint64_t id = 0;
  {
    ContextNode& n = *node_;
    MutexLock lock(n.mu);
    // The node may have been cancelled since done() looked; adding fn now could leave it unrun, so
    // id stays 0 and fn runs below without the lock.
    if (!n.cancelled) {
      id = n.next_id++;
      n.callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return CancelRegistration();
  }
  return CancelRegistration(node_, id);
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  // The context held so far is cancelled, as on destruction, before the other is taken over.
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
    // The parent's callback holds only a weak reference; a strong one, with the child's pointer
    // back, would form a cycle and keep abandoned children alive.
    std::weak_ptr<ContextNode> weak = node;
    ContextNode& p = *parent.node_;
    // The child's lock inside the parent's: the child is not shared yet, so nobody else can
    // take the two in the other order.
    MutexLock plock(p.mu);
    MutexLock lock(node->mu);
    // A child of a cancelled parent starts cancelled with the same error, and needs no callback.
    if (p.cancelled) {
      node->cancelled = true;
      node->err = p.err;
    } else {
      uint64_t id = p.next_id++;
      p.callbacks.emplace(id, [weak, pp = &p] {
        if (auto child = weak.lock()) {
          Error e;
          {
            MutexLock l(pp->mu);
            e = pp->err;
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
  // A child can only shorten the inherited limit: under a parent due in 5 s, asking for 10 s
  // leaves 5 s. Writing without the lock works because the caller has no handle yet and the
  // parent's callback never reads the deadline.
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
  }
  return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, steadyAfter(d));
}

}  // namespace corvane::base
