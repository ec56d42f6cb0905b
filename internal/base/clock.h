// Time types and the injectable clock.
//
// Components that measure windows, expiries, back-offs or schedules take a Clock so tests can
// drive time with a fake one instead of sleeping.
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;
// An instant with nanosecond precision. The epoch value (count 0) is the "zero" instant: a
// record whose time was never set.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }
inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock instant.
  virtual Time Now() const = 0;
  // Waits `d` of this clock's time, or until `ctx` ends; true when the full time passed.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
};

// The real clock. Stateless; one instance serves the whole process.
const Clock& SystemClock();

}  // namespace corvane::base
