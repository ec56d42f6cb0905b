/*
 * Serves the process one stateless clock: Now() reads wall time, while Sleep() counts steady time
 * through the context.
 */
#include "internal/base/clock.h"

namespace corvane::base {

namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }
  bool Sleep(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace corvane::base
