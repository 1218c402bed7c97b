// Conversions from double that never invoke undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tapwise::base {

// `d` truncated toward zero. A value beyond the 64-bit range saturates to the nearest limit
// (a plain cast would be undefined); NaN gives 0.
inline int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it and at least -2^63 converts exactly
  // after truncation.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (d >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace tapwise::base
