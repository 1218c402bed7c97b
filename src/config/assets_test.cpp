/*
 * Checks the search order of LocateAsset with real files in temporary directories. The test
 * binary's own surroundings are searched as well, so some expectations only rule out the temporary
 * directory instead of demanding an empty result.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace tapwise::config {
namespace {

TEST(AssetsTest, TheInvocationPathsLayoutFirstThenTheBinarysOwn) {
  testing::TempDir dir;
  dir.Write("index.html", "<p>linked</p>");
  std::filesystem::create_directories(dir.path() + "/bin");
  // A program invoked as <dir>/bin/tapwise finds <dir>/index.html.
  AssetLocation linked = LocateAsset(dir.path() + "/bin/tapwise", "index.html");
  EXPECT_EQ(linked.path, dir.path() + "/index.html");
  EXPECT_EQ(linked.origin, "repository");
  // A directory of that name does not count, and then the places looked at are named.
  AssetLocation none = LocateAsset(dir.path() + "/bin/tapwise", "bin");
  EXPECT_EQ(none.path.find(dir.path()), std::string::npos) << none.path;
  EXPECT_NE(none.tried.find(dir.path() + "/bin"), std::string::npos) << none.tried;
}

TEST(AssetsTest, AProgramFoundThroughThePathDoesNotLookBesideTheWorkingDirectory) {
  testing::TempDir dir;
  dir.Write("index.html", "<p>not ours</p>");
  dir.Write("work/.keep", "");
  const auto old = std::filesystem::current_path();
  // From here "../index.html" names the file written above, which a wrong lookup would find.
  std::filesystem::current_path(dir.path() + "/work");
  AssetLocation found = LocateAsset("tapwise", "index.html");
  // Restored before the expectations, so later tests do not run from the temporary directory.
  std::filesystem::current_path(old);
  EXPECT_NE(found.path, dir.path() + "/index.html");
  EXPECT_EQ(found.tried.find(dir.path() + "/index.html"), std::string::npos) << found.tried;
}

}  // namespace
}  // namespace tapwise::config
