#include "base/path.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"../../x/..", "../.."},
      {"/a/b/../../..", "/"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tapwise::base
