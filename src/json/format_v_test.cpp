/*
 * Compares FormatV output with exact strings, first for numbers around the switch between plain
 * and exponent notation, then for the other kinds and nested containers.
 */
#include "json/format_v.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tapwise::json {
namespace {

TEST(FormatVTest, Numbers) {
  // The decimal exponent picks the notation: 999999 has exponent 5 and stays plain, 1e6 has 6 and
  // does not; 0.0001 has -4 and stays plain, 0.00001 has -5.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0, "0"},
      {-0.0, "-0"},
      {3.5, "3.5"},
      {-42, "-42"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.9, "12.9"},
      {999999, "999999"},
      {-1234567.5, "-1.2345675e+06"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatV(Value(c.value)), c.text) << c.text;
}

TEST(FormatVTest, TextsBooleansNullAndContainers) {
  EXPECT_EQ(FormatV(Value("as it is <&>")), "as it is <&>");
  EXPECT_EQ(FormatV(Value(true)), "true");
  EXPECT_EQ(FormatV(Value(false)), "false");
  EXPECT_EQ(FormatV(Value()), "<nil>");
  EXPECT_EQ(FormatV(Value(Array{})), "[]");
  EXPECT_EQ(FormatV(Value(Object{})), "map[]");
  EXPECT_EQ(FormatV(Value(Array{"a", 1, nullptr, Array{true}})), "[a 1 <nil> [true]]");
  // Keys are given as z, a and y, b but must print sorted at both levels.
  Value nested(Object{{"z", Object{{"y", 1234567}, {"b", "t"}}}, {"a", Array{1e-5, "x y"}}});
  EXPECT_EQ(FormatV(nested), "map[a:[1e-05 x y] z:map[b:t y:1.234567e+06]]");
}

}  // namespace
}  // namespace tapwise::json
