// The task queue of the local HTTP servers: a worker starts when a connection waits and every
// started worker is busy, up to a limit, and then stays for later connections. A server that
// nobody asks runs no worker at all, where the library's own pool keeps all of its threads
// waiting from the start.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace corvane::api {

class WorkerPool final : public httplib::TaskQueue {
 public:
  // Workers are named "<name>-<n>" (n from 1).
  WorkerPool(size_t max_workers, std::string name);
  // Shuts the pool down when the server did not.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn` (a connection) for the next free worker, starting one if none is free and the
  // limit allows.
  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every worker. Nothing is queued afterwards.
  void shutdown() override;

  // Workers started so far, and those of them waiting for a connection.
  size_t Workers() const;
  size_t Waiting() const;

 private:
  void work();

  const size_t max_;
  const std::string name_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;  // workers waiting for a job
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

}  // namespace corvane::api
