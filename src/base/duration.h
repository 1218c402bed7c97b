// Duration texts such as "1h30m", "1.5s", "-300ms", read into signed nanosecond counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::base {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Reads a duration text: an optional sign, then "0" or one or more components written
// together, each a decimal number with an optional fraction ("1", "1.5", ".5") followed by
// a unit: ns, us, µs (micro sign), μs (Greek mu), ms, s, m, h. Components add up.
// A bare number other than "0", an unknown unit, an empty text or a total outside the
// signed 64-bit nanosecond range is an error ("time: invalid duration \"...\"" and kin).
Result<int64_t> ParseDuration(std::string_view text);

// A duration in the largest unit that writes it exactly, as a user writes it in settings:
// "10m", "90s", "20ms", "1h", "0s".
std::string ShortDurationText(int64_t nanos);

}  // namespace tapwise::base
