#include "internal/api/pool.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/thread_name.h"

namespace corvane::api {

WorkerPool::WorkerPool(size_t max_workers, std::string name)
    : max_(std::max<size_t>(max_workers, 1)), name_(std::move(name)) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
  {
    base::MutexLock l(mu_);
    if (stopping_) {
      l.Unlock();
      fn();  // late: run here rather than leave the connection open
      return;
    }
    jobs_.push_back(std::move(fn));
    // A worker that was signalled but has not taken its job yet still counts as waiting, so a
    // burst starts as many workers as it has connections beyond the waiting ones.
    if (jobs_.size() > waiting_ && workers_.size() < max_) {
      const size_t n = workers_.size() + 1;
      workers_.emplace_back([this, n] {
        base::SetThreadName(fmt::format("{}-{}", name_, n));
        work();
      });
    }
  }
  cv_.Signal();
}

void WorkerPool::work() {
  base::MutexLock l(mu_);
  for (;;) {
    ++waiting_;
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (jobs_.empty()) {
      return;  // stopping, and nothing left to run
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    l.Unlock();
    fn();
    fn = nullptr;  // what the job holds goes before the next wait
    l.Lock();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::jthread> workers;
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    workers = std::move(workers_);
    workers_.clear();
  }
  cv_.SignalAll();
  for (std::jthread& w : workers) {
    w.join();
  }
}

size_t WorkerPool::Workers() const {
  base::MutexLock l(mu_);
  return workers_.size();
}

size_t WorkerPool::Waiting() const {
  base::MutexLock l(mu_);
  return waiting_;
}

}  // namespace corvane::api
