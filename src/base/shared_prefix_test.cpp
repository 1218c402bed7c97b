/*
 * Checks both length functions against hand-written tables, against a uniform text with one
 * changed byte, and against a plain byte-by-byte count on bodies around the 512-byte block size.
 * The table cases also run with their arguments swapped, since the order must not matter.
 */
#include "base/shared_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace tapwise::base {
namespace {

TEST(SharedPrefixTest, CountsTheLeadingBytesInCommon) {
  struct Case {
    std::string a, b;
    size_t want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 0},
      {"abc", "abc", 3},
      {"abc", "abd", 2},
      {"xbc", "abc", 0},
      {"abc", "abcdef", 3},                                 // one is a prefix of the other
      {"0123456789abcdef!", "0123456789abcdef?", 16},       // the difference after two words
      {"01234567X9abcdef", "0123456789abcdef", 8},          // inside the second word
      {std::string("a\0b", 3), std::string("a\0c", 3), 2},  // NUL bytes are bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedPrefixLength(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(SharedPrefixLength(c.b, c.a), c.want) << "symmetric: " << c.a;
  }
}

TEST(SharedPrefixTest, CountsTheTrailingBytesInCommon) {
  struct Case {
    std::string a, b;
    size_t want;
  };
  const Case cases[] = {
      {"", "abc", 0},
      {"abc", "abc", 3},
      {"abc", "xbc", 2},
      {"abc", "abd", 0},
      {"abc", "zzabc", 3},
      {"!0123456789abcdef", "?0123456789abcdef", 16},
      {"0123456789abcdXf", "0123456789abcdef", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedSuffixLength(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(SharedSuffixLength(c.b, c.a), c.want) << "symmetric: " << c.a;
  }
  // In a text of one repeated byte only the changed byte can stop the count. The odd step of 37
  // moves it through every offset within an 8-byte word; a change at 37 leaves 1000 - 37 - 1 = 962
  // shared bytes.
  const std::string base(1000, 'q');
  for (size_t at = 0; at < base.size(); at += 37) {
    std::string other = base;
    other[at] = 'r';
    EXPECT_EQ(SharedSuffixLength(base, other), base.size() - at - 1);
  }
}

TEST(SharedPrefixTest, FindsEveryPositionOfALongText) {
  const std::string base(1000, 'q');
  for (size_t at = 0; at < base.size(); at += 37) {
    std::string other = base;
    other[at] = 'r';
    EXPECT_EQ(SharedPrefixLength(base, other), at);
  }
}

// Long runs are compared in blocks: a difference at any place of a long body, and bodies of
// any length around the block size, give what a byte-by-byte count gives.
TEST(SharedPrefixTest, LongRunsCountAsByteByByte) {
  auto prefix_by_bytes = [](std::string_view a, std::string_view b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  };
  std::string body;
  // 7 and 26 share no factor, so the letters repeat only every 26 bytes, and a comparison shifted
  // by a word or a block meets different bytes.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + (i * 7) % 26);
  for (size_t length : {511, 512, 513, 1024, 1500, 3000}) {
    const std::string a = body.substr(0, length);
    for (size_t at : {size_t{0}, size_t{7}, size_t{511}, size_t{512}, size_t{1023}, length - 1}) {
      // Length 511 skips 511, 512 and 1023, leaving 0, 7 and its last byte, 510.
      if (at >= length) continue;
      std::string b = a;
      // The body holds only lower-case letters, so '#' differs at any place.
      b[at] = '#';
      EXPECT_EQ(SharedPrefixLength(a, b), prefix_by_bytes(a, b)) << length << " at " << at;
      // Reversing both texts turns their shared prefix into a shared suffix of equal length, so
      // one reference count serves both functions.
      std::string ra(a.rbegin(), a.rend()), rb(b.rbegin(), b.rend());
      EXPECT_EQ(SharedSuffixLength(ra, rb), prefix_by_bytes(a, b)) << length << " at " << at;
    }
    EXPECT_EQ(SharedPrefixLength(a, body), length);
    EXPECT_EQ(SharedSuffixLength(a, a), length);
  }
}

}  // namespace
}  // namespace tapwise::base
