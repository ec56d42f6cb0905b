// Context: cancellation and deadlines handed down through every long-running or blocking call.
//
// A Context is a cheap handle; copies share one state. Cancelling a parent cancels every child.
// A deadline is observed by Done(), Err() and the waits (it needs no timer thread); code that
// blocks inside a foreign library passes Deadline() on to it and registers OnCancel to interrupt
// it on explicit cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace corvane::base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace internal {
struct ContextNode;
}

class CancelRegistration;

class Context {
 public:
  // A context that is never cancelled and has no deadline (the same as Background()).
  Context() = default;
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Success while running; a kCancelled error "context canceled" after cancellation, a
  // kDeadlineExceeded error "context deadline exceeded" after the deadline.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline, or `fallback` when there is none; never negative.
  std::chrono::nanoseconds Remaining(std::chrono::nanoseconds fallback) const;

  // Waits `d`, or less when the context ends first. Returns true when the full time passed.
  bool SleepFor(std::chrono::nanoseconds d) const;
  bool SleepUntil(SteadyTime t) const;
  // Waits until the context ends (forever for Background).
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, when it already is).
  // Keep the registration alive as long as `fn` may run: destroying it unregisters `fn` and waits
  // for a call already running on another thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::ContextNode> node_;  // null for Background
};

// Cancels its context when called or destroyed (so a scope that made a context also ends it).
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::ContextNode> node_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::ContextNode> node, uint64_t id)
      : node_(std::move(node)), id_(id) {}
  void reset();
  std::shared_ptr<internal::ContextNode> node_;
  uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace corvane::base
