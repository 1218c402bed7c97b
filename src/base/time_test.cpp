/*
 * Checks the text forms, ordering and clock readings of Time. Tables of literal texts go through
 * ParseRFC3339 and back out through both formatters, with malformed texts in a table of their own;
 * the parser also supplies the instants for the MillisBetween cases. FromTimespec depends on the
 * process-wide TZ variable, so its tests use a fixture that saves TZ, lets the test choose a zone
 * and puts the old value back afterwards.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tapwise::base {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero = Time::Zero();
  EXPECT_TRUE(zero.IsZero());
  // 719162 days lie between 0001-01-01 and 1970-01-01 in the Gregorian calendar extended
  // backwards; times 86400 that is 62135596800 seconds.
  EXPECT_EQ(zero.seconds, -62135596800);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time{}.IsZero());  // the Unix epoch is a real time
}

struct RoundTrip {
  const char* text;
  const char* seconds_form;  // FormatRFC3339 of the parsed value
  const char* nano_form;     // FormatRFC3339Nano of the parsed value
};

// An offset of +00:00 must come back as "Z", so zero offset and UTC are not told apart in the
// output. In the 1969 row the fraction still counts forward from the whole second: -1 s plus
// 500000000 ns.
TEST(TimeTest, ParseKeepsItsOffset) {
  const RoundTrip cases[] = {
      {"2026-12-20T05:11:34+02:00", "2026-12-20T05:11:34+02:00", "2026-12-20T05:11:34+02:00"},
      {"2026-12-20T03:11:34Z", "2026-12-20T03:11:34Z", "2026-12-20T03:11:34Z"},
      {"2026-12-20T03:11:34z", "2026-12-20T03:11:34Z", "2026-12-20T03:11:34Z"},
      {"2025-01-15T10:30:00.123Z", "2025-01-15T10:30:00Z", "2025-01-15T10:30:00.123Z"},
      {"2025-01-15T10:30:00.120000000-05:30", "2025-01-15T10:30:00-05:30",
       "2025-01-15T10:30:00.12-05:30"},
      {"2025-01-15T10:30:00.000000001Z", "2025-01-15T10:30:00Z", "2025-01-15T10:30:00.000000001Z"},
      {"2025-01-15T10:30:00.0Z", "2025-01-15T10:30:00Z", "2025-01-15T10:30:00Z"},
      {"2025-01-15T10:30:00+00:00", "2025-01-15T10:30:00Z", "2025-01-15T10:30:00Z"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.seconds_form) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano_form) << c.text;
  }
}

TEST(TimeTest, ParseComputesTheInstant) {
  auto a = ParseRFC3339("2026-12-20T05:11:34+02:00");
  auto b = ParseRFC3339("2026-12-20T03:11:34Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // the same instant in two zones
  // 20807 days after the epoch (1797724800 s) plus 03:11:34 (11494 s).
  EXPECT_EQ(b->seconds, 1797736294);
  EXPECT_EQ(a->offset_seconds, 7200);
  EXPECT_FALSE(a->utc);
  EXPECT_TRUE(b->utc);
  // Differs from b in nanos alone, so the ordering has to go on to the second field.
  auto later = ParseRFC3339("2026-12-20T03:11:34.000000001Z");
  ASSERT_TRUE(later);
  EXPECT_LT(*b, *later);
}

// The last rows guard against a lenient number reader: text left over after the zone, a month of
// one digit, and a sign standing in for a year digit.
TEST(TimeTest, ParseRejectsMalformedTexts) {
  const char* cases[] = {
      "",
      "2025-01-15",
      "2025-01-15T10:30Z",      // seconds required
      "2025-01-15 10:30:00Z",   // separator
      "2025-01-15T10:30:00",    // zone required
      "2025-01-15T10:30:00.Z",  // empty fraction
      "2025-13-01T00:00:00Z",   // month
      "2025-00-01T00:00:00Z",
      "2025-02-29T00:00:00Z",  // not a leap year
      "2025-04-31T00:00:00Z",
      "2025-01-15T24:00:00Z",
      "2025-01-15T10:60:00Z",
      "2025-01-15T10:30:60Z",
      "2025-01-15T10:30:00+0200",
      "2025-01-15T10:30:00+24:00",
      "2025-01-15T10:30:00+02:60",
      "2025-01-15T10:30:00ZZ",
      "2025-1-15T10:30:00Z",
      "+025-01-15T10:30:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

TEST(TimeTest, MillisBetweenTruncatesTowardZero) {
  // Dereferences without a check, so the texts passed in must be well-formed.
  auto t = [](const char* s) { return *ParseRFC3339(s); };
  EXPECT_EQ(MillisBetween(t("2025-01-01T00:00:00Z"), t("2025-01-01T00:00:01.9999Z")), 1999);
  // The exact value is -1999.9 ms; rounding down instead of toward zero would give -2000.
  EXPECT_EQ(MillisBetween(t("2025-01-01T00:00:01.9999Z"), t("2025-01-01T00:00:00Z")), -1999);
  // The nanos fall from 900000000 to 100000000 while the seconds rise by one: 1000 - 800 = 200 ms.
  EXPECT_EQ(MillisBetween(t("2025-01-01T00:00:00.9Z"), t("2025-01-01T00:00:01.1Z")), 200);
  EXPECT_EQ(MillisBetween(t("2025-01-01T00:00:00.0005Z"), t("2025-01-01T00:00:00.001Z")), 0);
  // From the zero time the difference exceeds the nanosecond range of int64.
  EXPECT_EQ(MillisBetween(Time::Zero(), t("1970-01-01T00:00:00.001Z")), 62135596800001);
}

// The local zone is pinned for these tests, then restored.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the text so that an empty TZ is restored as empty and an absent one is
    // removed again.
    had_tz_ = tz != nullptr;
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone rules; without this call later tests could still see the zone
    // set here.
    tzset();
  }
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

TEST_F(LocalZoneTest, LocalTimesCarryTheZoneOffset) {
  UseZone("UTC-3");  // POSIX: three hours east of UTC
  // This second is 22:13:20Z on 14 November; three hours more crosses midnight, so the date must
  // shift as well.
  Time t = FromTimespec({1'700'000'000, 250'000'000});
  EXPECT_EQ(t.offset_seconds, 3 * 3600);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-15T01:13:20+03:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T01:13:20.25+03:00");

  struct timespec ts {};
  ts.tv_sec = 1'700'000'000;
  UseZone("UTC");
  EXPECT_EQ(FormatRFC3339(FromTimespec(ts)), "2023-11-14T22:13:20Z");
}

TEST_F(LocalZoneTest, NegativeNanosecondsFloor) {
  UseZone("UTC");
  // One nanosecond before the epoch borrows a second: 0 - 1 = -1 s and 1000000000 - 1 = 999999999
  // ns, which keeps nanos in its range.
  Time t = FromTimespec({0, -1});
  EXPECT_EQ(t.seconds, -1);
  EXPECT_EQ(t.nanos, 999'999'999);
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, NowIsParsableAndMonotonicAdvances) {
  std::string text = FormatRFC3339(Now());
  auto back = ParseRFC3339(text);
  ASSERT_TRUE(back.has_value()) << text;
  // Texts are compared rather than Time values because formatting dropped the fraction that Now()
  // may have had.
  EXPECT_EQ(FormatRFC3339(*back), text);
  int64_t a = MonotonicNanos();
  int64_t b = MonotonicNanos();
  // Two readings may fall on the same tick, so equality is accepted.
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tapwise::base
