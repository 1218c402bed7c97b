#include "base/text_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace tapwise::base {
namespace {

TEST(CutAtCharBoundaryTest, NeverSplitsACharacter) {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    // For two four-byte characters and a max of 7, bytes 7, 6 and 5 are continuation bytes and
    // byte 4 is a lead byte, so the cut lands at 4.
    size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + e_acute, 3, "ab"},
      {"ab" + e_acute, 4, "ab" + e_acute},
      {"a" + euro + "b", 2, "a"},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {grin + grin, 7, grin},
      {grin, 0, ""},
      {"\x80\x80\x80x", 2, ""},  // stray continuation bytes are no character to keep
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtCharBoundary(c.text, c.max), c.want) << c.text;
}

TEST(CutAtWordTest, EndsAtTheLastWholeWordThatFits) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"fix the parser", 14, "fix the parser"},  // fits
      {"fix the parser", 13, "fix the"},
      {"fix the parser", 8, "fix the"},
      {"fix the parser", 7, "fix the"},  // the blank after "the" is at the limit
      {"fix the parser", 6, "fix"},
      {"fix   the\nparser", 9, "fix   the"},
      {"fix   the parser", 5, "fix"},  // the blanks before the cut go
      {"unbreakable", 4, "unbr"},      // one long word is cut inside
      {euro + euro + " x", 4, euro},   // ... never inside a character
      {" lead", 3, " le"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtWord(c.text, c.max), c.want) << c.text << "/" << c.max;
}

}  // namespace
}  // namespace tapwise::base
