// TaskGroup: runs tasks on their own threads under one context and joins them all.
//
// The group's context is cancelled when a task returns an error or throws, and after every task
// has returned. Wait() (or the destructor) joins every thread; nothing is detached.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace corvane::base {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context& ctx)>;

  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group and joins every task.
  ~TaskGroup();

  // The group's context, handed to every task.
  const Context& ctx() const { return ctx_; }

  // Starts `task` on its own thread, named `name` (cut to the system's limit); `name` also
  // appears in the error of a task that throws.
  void Go(std::string name, Task task);

  // Joins every task; returns the first error a task returned (or the failure it threw), or
  // success. Cancels the group's context once all have returned.
  Error Wait();

 private:
  void fail(Error err);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  Error first_err_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;
};

}  // namespace corvane::base
