/*
 * Turns duration texts into signed nanosecond counts and back. ParseDuration strips the sign, then
 * each loop pass takes a number, an optional fraction and a unit off the front of one shrinking
 * view and adds the component to a total. The magnitude stays unsigned, up to 2^63, until the end,
 * because the negative range reaches one further than the positive one. Errors quote the original
 * text, so the argument is kept beside the view.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tapwise::base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

std::unexpected<Error> Invalid(std::string_view text) {
  return Fail("time: invalid duration \"" + std::string(text) + "\"");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *value; false when the number exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Dividing first keeps x * 10 + 9 inside 64 bits: 922337203685477580 passes, and a next digit
    // of 9 gives 2^63 + 1, which the check below refuses.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Consumes the digits of a fraction. Digits beyond what fits are read but ignored, as they
// cannot change the result by a whole nanosecond.
void LeadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *value = x;
  *scale = sc;
}

// Nanoseconds per unit, 0 when the unit is unknown.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here without a unit, while "00" goes on and
  // fails for want of one.
  if (s == "0") return 0;
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);
    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return Invalid(text);
    // LeadingInt succeeds with no digits too, so only a shorter view tells "0.5s" from ".5s".
    bool has_whole = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, &frac, &scale);
      has_frac = s.size() != before;
    }
    if (!has_whole && !has_frac) return Invalid(text);

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Fail("time: missing unit in duration \"" + std::string(text) + "\"");
    std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit \"" + std::string(unit_text) + "\" in duration \"" +
                  std::string(text) + "\"");
    }

    // For hours the quotient is 2562047, so "2562048h" stops here before the product is formed.
    if (whole > kLimit / unit) return Invalid(text);
    uint64_t v = whole * unit;
    // For "1.5h", 5 * (3.6e12 / 10) adds 1.8e12 ns, the remaining 30 minutes.
    if (frac > 0) {
      // A double keeps the fraction of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(text);
    }
    total += v;
    if (total > kLimit) return Invalid(text);
  }
  if (neg) return static_cast<int64_t>(0 - total);  // -2^63 is representable
  if (total > kLimit - 1) return Invalid(text);
  return static_cast<int64_t>(total);
}

std::string ShortDurationText(int64_t nanos) {
  // Zero divides by each unit and would otherwise come out as "0h".
  if (nanos == 0) return "0s";
  static constexpr std::pair<int64_t, const char*> kUnits[] = {
      {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}, {kMillisecond, "ms"}, {kMicrosecond, "us"}};
  for (const auto& [unit, name] : kUnits) {
    // Units run from largest to smallest, so the first without a remainder wins: 90 s leaves 30 s
    // over a minute and becomes "90s".
    if (nanos % unit == 0) return std::to_string(nanos / unit) + name;
  }
  return std::to_string(nanos) + "ns";
}

}  // namespace tapwise::base
