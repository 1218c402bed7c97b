/*
 * Compares CleanPath with exact results. Rooted and relative climbs both appear because they
 * differ: "/../a" drops the climb, while "../a" keeps it.
 */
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
      {"./../config.yaml", "../config.yaml"},
      {"bin/../config.yaml", "config.yaml"},
      {"/opt/tool/bin/../config.yaml", "/opt/tool/config.yaml"},
      {"a//b/./c/", "a/b/c"},
  };
  // The input is printed on failure, which is the only way to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tapwise::base
