#include "conversations/project_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace tapwise::conversations {
namespace {

std::string Line(const std::string& cwd) {
  return R"({"type":"user","cwd":")" + cwd + R"(","sessionId":"s","message":{"role":"user"}})";
}

TEST(ProjectFoldersTest, EachProjectNamesTheFirstCwdOfItsNewestLog) {
  testing::TempDir root;
  // A summary line without cwd first, then the folder; an older log names another folder.
  root.Write("-work-a/old.jsonl", Line("/work/old-a") + "\n");
  std::filesystem::last_write_time(
      root.path() + "/-work-a/old.jsonl",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  root.Write("-work-a/new.jsonl", R"({"type":"summary","summary":"x"})"
                                  "\n" +
                                      Line("/work/a") + "\n" + Line("/work/later") + "\n");
  root.Write("-work-b/s.jsonl", "not json\n" + Line("/work/b") + "\n");
  root.Write("-work-c/s.jsonl", Line("/work/a") + "\n");    // the same folder twice: once
  root.Write("-work-d/notes.txt", Line("/work/d") + "\n");  // no log file
  root.Write("stray.jsonl", Line("/work/stray") + "\n");    // not a project folder
  ProjectFolders folders(root.path());
  EXPECT_EQ(folders.Current(), (std::vector<std::string>{"/work/a", "/work/b"}));
}

TEST(ProjectFoldersTest, NewProjectsAndLogsThatNameTheirFolderLaterAreSeen) {
  testing::TempDir root;
  ProjectFolders folders(root.path() + "/projects");
  EXPECT_TRUE(folders.Current().empty());  // no logs folder yet
  root.Write("projects/-p/s.jsonl", "");
  EXPECT_TRUE(folders.Current().empty());
  // The log gets its first line, the project folder's time unchanged.
  root.Write("projects/-p/s.jsonl", Line("/work/p") + "\n");
  EXPECT_EQ(folders.Current(), std::vector<std::string>{"/work/p"});
  // A new session's log, still without a line naming its folder, keeps the project.
  root.Write("projects/-p/s2.jsonl", R"({"type":"queue-operation"})"
                                     "\n");
  EXPECT_EQ(folders.Current(), std::vector<std::string>{"/work/p"});
  root.Write("projects/-q/s.jsonl", Line("/work/q") + "\n");
  EXPECT_EQ(folders.Current(), (std::vector<std::string>{"/work/p", "/work/q"}));
  std::filesystem::remove_all(root.path() + "/projects/-p");
  EXPECT_EQ(folders.Current(), std::vector<std::string>{"/work/q"});
}

TEST(ProjectFoldersTest, ALineCutAtTheReadLimitIsNotTaken) {
  testing::TempDir root;
  const std::string log =
      root.Write("-p/s.jsonl", std::string(70 << 10, ' ') + Line("/work/too-far") + "\n");
  EXPECT_EQ(FirstWorkingFolder(log), "");
  EXPECT_EQ(FirstWorkingFolder(root.path() + "/missing.jsonl"), "");
}

}  // namespace
}  // namespace tapwise::conversations
