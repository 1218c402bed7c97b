#include "base/ascii.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

TEST(AsciiTest, Trimming) {
  struct Case {
    std::string_view text, chars, left, right, both;
  } cases[] = {
      {" \tv a\t ", kSpaceAndTab, "v a\t ", " \tv a", "v a"},
      {"", kSpaceAndTab, "", "", ""},
      {" \t ", kSpaceAndTab, "", "", ""},
      {"\r\nline\r\n", "\r\n", "line\r\n", "\r\nline", "line"},
      {"\xc2\xa0x\xc2\xa0", kSpaceAndTab, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0",
       "\xc2\xa0x\xc2\xa0"},  // no Unicode blanks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeftASCII(c.text, c.chars), c.left) << c.text;
    EXPECT_EQ(TrimRightASCII(c.text, c.chars), c.right) << c.text;
    EXPECT_EQ(TrimASCII(c.text, c.chars), c.both) << c.text;
  }
}

TEST(AsciiTest, LetterCase) {
  EXPECT_EQ(ToLowerASCII("Content-Type: ÄB@[`{"), "content-type: Äb@[`{");
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  } cases[] = {
      {"X-Api-Key", "x-api-key", true, true},
      {"X-Api-Key-2", "x-api-key", false, true},
      {"X-Api", "x-api-key", false, false},
      {"@", "`", false, false},  // the bytes beside A and Z are no letters
      {"\xc3\x84", "\xc3\xa4", false, false},
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(StartsWithFoldASCII(c.a, c.b), c.prefix) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tapwise::base
