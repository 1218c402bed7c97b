/*
 * Checks DirName against a table of paths: without a slash, empty, relative, absolute, directly
 * under the root and with doubled slashes.
 */
#include "config/locate.h"

#include <gtest/gtest.h>

namespace tapwise::config {
namespace {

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
