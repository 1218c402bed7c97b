#include "config/locate.h"

#include <gtest/gtest.h>

namespace tapwise::config {
namespace {

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"a/../b", "b"},
      {"./../config.yaml", "../config.yaml"},
      {"bin/../config.yaml", "config.yaml"},
      {"/opt/tool/bin/../config.yaml", "/opt/tool/config.yaml"},
      {"/../config.yaml", "/config.yaml"},
      {"../../x", "../../x"},
      {"a//b/./c/", "a/b/c"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(DirNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"proxy", "."},
      {"", "."},
      {"bin/proxy", "bin"},
      {"./proxy", "."},
      {"/opt/tool/bin/proxy", "/opt/tool/bin"},
      {"/proxy", "/"},
      {"a//b//proxy", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DirName(in), out) << in;
}

}  // namespace
}  // namespace tapwise::config
