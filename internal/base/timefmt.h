// Text forms of instants and durations used by records, logs and files.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace corvane::base {

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and a bare point) dropped:
// 2026-03-01T09:15:30.1234Z, 2026-03-01T09:15:30Z.
std::string FormatRFC3339Nano(Time t);
void AppendRFC3339Nano(std::string& out, Time t);

// RFC 3339 in local time with exactly three fraction digits (truncated) and the zone offset,
// "Z" when the offset is zero: 2026-03-01T10:15:30.123+01:00. The main log's time form.
std::string FormatRFC3339MillisLocal(Time t);
void AppendRFC3339MillisLocal(std::string& out, Time t);

// Local time through a strftime pattern ("%H:%M:%S", "%Y-%m-%d %H:%M:%S").
std::string FormatLocal(Time t, const char* pattern);

// Parses RFC 3339 with an optional fraction of any length and "Z" or a numeric offset. Years an
// instant cannot hold (before 1678, after 2261) are a kOutOfRange error.
Result<Time> ParseRFC3339(std::string_view text);

// Duration text with units, as in 1h5m0s, 2.5s, 1.5ms, 300µs, 0s.
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

// Offset of local time from UTC at `t`, in seconds.
long LocalOffsetSeconds(Time t);

}  // namespace corvane::base
