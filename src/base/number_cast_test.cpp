/*
 * Checks the conversion around zero, at both 64-bit limits and for infinities and NaN. Just below
 * 2^63 doubles are 1024 apart, so 9223372036854774784 is the last one that fits and the next one
 * saturates.
 */
#include "base/number_cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tapwise::base {
namespace {

TEST(TruncateToInt64Test, TowardZeroAndSaturating) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    // The limits are not symmetric: -2^63 is itself a valid int64_t, while 2^63 is one more than
    // the maximum.
    int64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {12.9, 12},
      {-12.9, -12},
      {0.999, 0},
      {9.21e18, 9210000000000000000},                // in range, close to the limit: kept exactly
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},                 // 2^63
      {1e300, kMax},
      {-9223372036854775808.0, kMin},  // -2^63 itself
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tapwise::base
