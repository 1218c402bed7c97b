/*
 * Turns doubles into text and back. Both formatters handle special values first, let ToShortest
 * split the number into digits and a decimal exponent, then choose AppendFixed or AppendExponent
 * by their own thresholds. ParseNumber goes the other way.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tapwise::json {
namespace {

// A finite, non-zero double as its shortest digits d1 d2 ... dn and decimal exponent, meaning
// d1.d2...dn * 10^exp10.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

// Takes to_chars output apart: -1234567.5 is written as "-1.2345675e+06" and becomes negative,
// digits "12345675", exp10 6. NaN and infinity have no 'e' to split at, so callers must keep them
// out.
Shortest ToShortest(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  Shortest out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // from_chars accepts a minus but no plus, so "e+06" is read from "06" and "e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), out.exp10);
  return out;
}

void AppendFixed(std::string& out, const Shortest& v) {
  if (v.negative) out += '-';
  const int nd = static_cast<int>(v.digits.size());
  // Places the point by exponent: "15" with -3 gives 0.0015, "12" with 3 is padded to 1200, and
  // "12345" with 2 is split into 123.45.
  if (v.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-v.exp10 - 1), '0');
    out += v.digits;
  } else if (v.exp10 >= nd - 1) {
    out += v.digits;
    out.append(static_cast<size_t>(v.exp10 - (nd - 1)), '0');
  } else {
    out.append(v.digits, 0, v.exp10 + 1);
    out += '.';
    out.append(v.digits, v.exp10 + 1);
  }
}

// d1[.d2...]e±XX with at least `min_exp_digits` exponent digits.
void AppendExponent(std::string& out, const Shortest& v, int min_exp_digits) {
  if (v.negative) out += '-';
  out += v.digits[0];
  if (v.digits.size() > 1) {
    out += '.';
    out.append(v.digits, 1);
  }
  out += 'e';
  out += v.exp10 < 0 ? '-' : '+';
  std::string exp = std::to_string(std::abs(v.exp10));
  if (static_cast<int>(exp.size()) < min_exp_digits) {
    exp.insert(0, static_cast<size_t>(min_exp_digits) - exp.size(), '0');
  }
  out += exp;
}

}  // namespace

void AppendJSONNumber(std::string& out, double d) {
  // Zero must leave here: it is below 1e-6 and would otherwise print as "0e+0".
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  const double a = std::fabs(d);
  const Shortest v = ToShortest(d);
  if (a < 1e-6 || a >= 1e21) {
    AppendExponent(out, v, 1);
  } else {
    AppendFixed(out, v);
  }
}

std::string FormatNumberV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const Shortest v = ToShortest(d);
  std::string out;
  if (v.exp10 < -4 || v.exp10 >= 6) {
    AppendExponent(out, v, 2);
  } else {
    AppendFixed(out, v);
  }
  return out;
}

std::optional<double> ParseNumber(std::string_view literal) {
  double d = 0;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (res.ec == std::errc()) return d;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range means either overflow (an error) or underflow (zero or a subnormal, which is
  // fine); strtod tells them apart.
  std::string copy(literal);
  // strtod needs a terminated string, which a view doesn't promise, hence the copy. 1e400 comes
  // back infinite and is refused; 1e-400 comes back as 0 and is kept.
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

}  // namespace tapwise::json
