/*
 * Converts between Unix seconds with nanoseconds and RFC 3339 text, using its own calendar
 * arithmetic. Formatting adds the zone offset, splits the sum into days and seconds of the day,
 * and turns the days into a date. Parsing checks each field, turns the date into days and
 * subtracts the offset again. The seconds field of a Time is thus always UTC, and the offset
 * affects only how it is shown.
 */
#include "base/time.h"

#include <cstdio>

namespace tapwise::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives (-1 - 399) / 400 = -1, which keeps yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the right year even on
  // the last day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so one is added back for them.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Division rounding down, where the language rounds toward zero. One second before 1970,
// FloorDiv(-1, 86400) is -1, which leaves 86399 seconds into the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The offset in force at that instant, so daylight saving time is taken into account. A failed
// conversion counts as UTC.
int32_t LocalOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

Time InLocalZone(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offset_seconds = LocalOffset(seconds);
  t.utc = t.offset_seconds == 0;
  return t;
}

// The fraction ".123" of FormatRFC3339Nano, or nothing.
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  char digits[16];
  // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and, once trailing
  // zeros go, ".005".
  std::snprintf(digits, sizeof digits, "%09d", static_cast<int>(nanos));
  std::string f = std::string(".") + digits;
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Format(const Time& t, bool with_fraction) {
  const int32_t offset = t.utc ? 0 : t.offset_seconds;
  const int64_t local = t.seconds + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out = buf;
  if (with_fraction) out += Fraction(t.nanos);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the magnitude is split: -19800 seconds is 330 minutes,
    // shown as "-05:30".
    const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

// Reads exactly `width` digits at s[pos..] into *out, requiring min <= value <= max.
bool Digits(std::string_view s, size_t pos, size_t width, int min, int max, int* out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // *out is written only when the number is whole and in range.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

Time Time::Zero() {
  Time t;
  t.seconds = DaysFromCivil(1, 1, 1) * kSecondsPerDay;
  return t;
}

// The offset is not compared, so the same instant in another zone is zero as well.
bool Time::IsZero() const { return seconds == Zero().seconds && nanos == 0; }

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

Time FromTimespec(const struct timespec& ts) {
  int64_t seconds = ts.tv_sec;
  int64_t nanos = ts.tv_nsec;
  // Brings nanoseconds into 0 to 999999999, carrying into the seconds: 0 s and -1 ns become -1 s
  // and 999999999 ns.
  seconds += FloorDiv(nanos, 1000000000);
  nanos -= FloorDiv(nanos, 1000000000) * 1000000000;
  return InLocalZone(seconds, static_cast<int32_t>(nanos));
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid form is 19 characters of date and time plus "Z". This also makes the fixed
  // indexes below valid.
  if (s.size() < 20) return std::nullopt;
  // The order matters: the month is checked before DaysIn uses it as a table index.
  if (!Digits(s, 0, 4, 0, 9999, &year) || s[4] != '-' || !Digits(s, 5, 2, 1, 12, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, 1, 31, &day) || day > DaysIn(month, year) || s[10] != 'T' ||
      !Digits(s, 11, 2, 0, 23, &hour) || s[13] != ':' || !Digits(s, 14, 2, 0, 59, &minute) ||
      s[16] != ':' || !Digits(s, 17, 2, 0, 59, &second)) {
    return std::nullopt;
  }
  size_t pos = 19;

  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    // The first digit is worth 100000000 ns and each later one a tenth of that, so ".25" gives
    // 200000000 + 50000000.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the nanosecond are accepted and dropped.
      if (digits < 9) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }

  Time t;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    t.utc = true;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, 0, 23, &oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, 0, 59, &om)) {
      return std::nullopt;
    }
    t.offset_seconds = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
    t.utc = t.offset_seconds == 0;
  }
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset gives UTC: 12:00:00+02:00 is stored as 10:00:00.
  t.seconds = local - t.offset_seconds;
  t.nanos = nanos;
  return t;
}

// The result is negative when b is earlier. From 1.9 s to 3.1 s the differences are 2 s and
// -800000000 ns, evened out to 1 s and 200000000 ns, which gives 1200.
int64_t MillisBetween(const Time& a, const Time& b) {
  int64_t secs = b.seconds - a.seconds;
  int64_t nanos = int64_t{b.nanos} - a.nanos;
  // Give both parts the same sign so that truncation goes toward zero.
  if (secs > 0 && nanos < 0) {
    --secs;
    nanos += 1000000000;
  } else if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= 1000000000;
  }
  return secs * 1000 + nanos / 1000000;
}

// This clock's starting point is unspecified, so only differences between two readings mean
// anything; setting the system time does not make it jump.
int64_t MonotonicNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace tapwise::base
