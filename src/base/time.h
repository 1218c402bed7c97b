// Points in time with the zone offset they carry, RFC 3339 texts, and clocks.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tapwise::base {

// An instant together with the zone offset used to write it. Comparison looks at the
// instant only: 10:00Z and 12:00+02:00 are equal.
struct Time {
  int64_t seconds = 0;         // since 1970-01-01T00:00:00Z; the zero time (year 1) is negative
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // zone offset east of UTC used when formatting
  bool utc = true;             // written with "Z" instead of an offset

  // 0001-01-01T00:00:00Z, the "no time" value.
  static Time Zero();
  bool IsZero() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// The current time in the local zone ("Z" when the local zone is UTC).
Time Now();
// An instant given as a timespec (file modification times), in the local zone.
Time FromTimespec(const struct timespec& ts);

// "2026-12-20T05:11:34+02:00" or "2026-12-20T03:11:34Z": whole seconds, fraction dropped.
std::string FormatRFC3339(const Time& t);
// Like FormatRFC3339 with a fraction of up to nine digits, trailing zeros dropped and no
// fraction at all when it is zero: "2026-12-20T03:11:34.5Z".
std::string FormatRFC3339Nano(const Time& t);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|z|±hh:mm)". The fraction has 1 to 9 digits;
// fields are range-checked (day within its month, leap years included). The result keeps
// the offset it was written with (utc when it ended in Z). nullopt when malformed.
std::optional<Time> ParseRFC3339(std::string_view text);

// (b - a) in whole milliseconds, truncated toward zero. Safe for the zero time.
int64_t MillisBetween(const Time& a, const Time& b);

// A monotonic clock reading in nanoseconds, for measuring elapsed time.
int64_t MonotonicNanos();

}  // namespace tapwise::base
