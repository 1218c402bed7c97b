#include "base/trim.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeBlanksOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  a b \n", "a b"},
      {"\t\r\n\v\f x", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},            // U+00A0 ... U+3000
      {"\xe2\x80\x8ax\xe2\x80\xa8", "x"},        // U+200A ... U+2028
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // U+200B (zero width) is no white space
      {"x\xc3\xa9 ", "x\xc3\xa9"},               // a letter before the blank stays whole
      {"\xff x \xff", "\xff x \xff"},            // invalid bytes are not trimmed
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tapwise::base
