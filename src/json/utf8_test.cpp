/*
 * Runs ScrubUTF8 and IsValidUTF8 over one table of valid, cut, overlong, surrogate and
 * out-of-range sequences, expecting one U+FFFD for each invalid byte.
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

namespace tapwise::json {
namespace {

TEST(UTF8Test, ScrubReplacesEachInvalidByte) {
  const std::string r(kReplacementChar);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\xBF", r + r},
      {"\xE2\x82"
       "x",
       r + r + "x"},                        // cut sequence
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong three bytes
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", r + r + r},          // cut at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrubUTF8(c.in), c.out) << c.in;
    // Text is valid exactly when scrubbing leaves it unchanged, so the expected result comes from
    // comparing the two columns; no input may itself be invalid yet equal its output.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace tapwise::json
