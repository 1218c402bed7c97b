/*
 * Pins the exact output of escaping and cutting, including bodies that just fit and a cut that
 * falls inside a character.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

TEST(EscapeForLogTest, ControlCharactersCannotBreakOrColourALine) {
  struct Case {
    // The NUL case passes its length, 5, because a view built from the bare literal would end at
    // the NUL.
    std::string_view in, want;
  } cases[] = {
      {"plain text é", "plain text é"}, {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred", "\\x1b[31mred"},  {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},          {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << c.in;
}

TEST(CutForLogTest, KeepsTheStartAndStatesTheFullSize) {
  EXPECT_EQ(CutForLog("short", 10), "short");
  EXPECT_EQ(CutForLog("0123456789", 10), "0123456789");
  EXPECT_EQ(CutForLog("0123456789abc", 10), "0123456789… (13 bytes in all)");
  // A cut inside a character steps back to its start; what is kept is escaped.
  EXPECT_EQ(CutForLog("ab\xc3\xa9xyz", 3), "ab… (7 bytes in all)");
  // The limit counts input bytes: three are kept, though they show as four characters once
  // escaped.
  EXPECT_EQ(CutForLog("a\nbcdef", 3), "a\\nb… (7 bytes in all)");
  EXPECT_EQ(CutForLog(std::string(5000, 'x')).size(),
            4096 + std::string("… (5000 bytes in all)").size());
}

}  // namespace
}  // namespace tapwise::base
