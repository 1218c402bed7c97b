/*
 * Checks ParseDuration and ShortDurationText with tables of texts and expected nanosecond counts.
 * Accepted texts are compared by value, refused ones only by the absence of a value, and a
 * separate test pins exact messages. The formatter's cases also go back through the parser, so
 * both must agree on the unit spellings.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tapwise::base {
namespace {

struct ValidCase {
  const char* text;
  int64_t nanos;
};

TEST(ParseDurationTest, ValidTexts) {
  // The long run of threes is just under a third of an hour; the double product rounds to exactly
  // 20 minutes. The last three rows hit both ends of the signed range.
  const ValidCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1h30m", 90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"300ms", 300 * kMillisecond},
      {"1.5h", 90 * kMinute},
      {"-1s", -kSecond},
      {"+5m", 5 * kMinute},
      {"90s", 90 * kSecond},
      {"10m", 600'000'000'000},
      {"1.s", kSecond},
      {"2h45m30.5s", 2 * kHour + 45 * kMinute + 30 * kSecond + 500 * kMillisecond},
      {"7ns", 7},
      {"3us", 3 * kMicrosecond},
      {"3\xC2\xB5s", 3 * kMicrosecond},  // micro sign
      {"3\xCE\xBCs", 3 * kMicrosecond},  // Greek mu
      {"0s", 0},
      {"1.000000001s", kSecond + 1},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops at the first failure, since reading *d without a value is undefined; the error is read
    // only when the assertion fails.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.nanos) << c.text;
  }
}

TEST(ParseDurationTest, InvalidTexts) {
  // "1h 30m" fails because the space is taken into the unit, giving "h ".
  const char* cases[] = {
      "",
      "30",
      "1x",
      "-",
      "+",
      ".s",
      "s",
      "1h 30m",
      " 1s",
      "1s ",
      "1S",
      "1.5",
      "00",
      "--1s",
      "1d",
      "abc",
      "1m1",
      "9999999999h",
      "9223372036854775808ns",  // one past the largest positive
      "-9223372036854775809ns",
      "2562048h",
  };
  for (const char* text : cases) {
    auto d = ParseDuration(text);
    EXPECT_FALSE(d.has_value()) << "'" << text << "' gave " << (d ? *d : 0);
  }
}

TEST(ParseDurationTest, MessagesNameTheText) {
  EXPECT_EQ(ParseDuration("30").error().message(), "time: missing unit in duration \"30\"");
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
}

TEST(ShortDurationTextTest, LargestExactUnitAndItReadsBack) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},     {10 * kMinute, "10m"},       {90 * kSecond, "90s"},
      {kHour, "1h"}, {20 * kMillisecond, "20ms"}, {1500 * kMicrosecond, "1500us"},
      {7, "7ns"},    {-30 * kSecond, "-30s"},
  };
  // 1500 us leaves a remainder in milliseconds, so it stays in microseconds; -30 s keeps its sign
  // through the division.
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(ShortDurationText(nanos), text);
    EXPECT_EQ(ParseDuration(text).value(), nanos) << text;
  }
}

}  // namespace
}  // namespace tapwise::base
