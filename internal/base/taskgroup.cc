/*
 * Starts each task on a thread that turns its outcome, thrown or returned, into an Error; a
 * failure goes through fail, which cancels the shared context so the others can stop. Go and Wait
 * use threads_ without a lock, so they must not run at the same time.
 */
#include "internal/base/taskgroup.h"

#include <exception>

#include "internal/base/thread_name.h"

namespace corvane::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  // Cancels before joining, or a task waiting on the context would block the destructor.
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(std::string name, Task task) {
  threads_.emplace_back([this, name = std::move(name), task = std::move(task)] {
    SetThreadName(name);
    Error err;
    // An exception leaving a thread's function would end the process.
    try {
      err = task(ctx_);
    } catch (const std::exception& e) {
      err = Errorf(Code::kInternal, "la tasca {} ha fallat: {}", name, e.what());
    } catch (...) {
      err = Errorf(Code::kInternal, "la tasca {} ha fallat", name);
    }
    if (err) {
      fail(std::move(err));
    }
  });
}

void TaskGroup::fail(Error err) {
  {
    MutexLock lock(mu_);
    // Later errors, often just results of the cancellation, don't replace the first.
    if (first_err_.ok()) {
      first_err_ = std::move(err);
    }
  }
  cancel_();
}

Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  cancel_();
  MutexLock lock(mu_);
  return first_err_;
}

}  // namespace corvane::base
