// Test helper: a temporary HOME with a conversation root in it, written file by file.
// HOME points at the temporary directory while the tree lives.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"

namespace tapwise::conversations::testing {

class ConversationTree {
 public:
  ConversationTree() {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directories(root());
  }
  ~ConversationTree() {
    // Make everything removable again before the directory is deleted.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ConversationTree(const ConversationTree&) = delete;
  ConversationTree& operator=(const ConversationTree&) = delete;

  const std::string& home() const { return dir_.path(); }
  std::string root() const { return dir_.path() + "/.claude/projects"; }

  // Writes a file below the root (relative path) and returns its full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    return dir_.Write(".claude/projects/" + relative, content);
  }
  // Writes a file below HOME, outside the root.
  std::string WriteOutside(const std::string& relative, const std::string& content) const {
    return dir_.Write(relative, content);
  }
  void Append(const std::string& relative, const std::string& content) const {
    std::ofstream(root() + "/" + relative, std::ios::binary | std::ios::app) << content;
  }
  void MakeDirectory(const std::string& relative) const {
    std::filesystem::create_directories(root() + "/" + relative);
  }
  // A symbolic link at `relative` below the root pointing at `target`.
  void Link(const std::string& target, const std::string& relative) const {
    std::filesystem::create_symlink(target, root() + "/" + relative);
  }
  // Sets the modification time of a file below the root.
  void SetModTime(const std::string& relative, time_t seconds, long nanos = 0) const {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ::utimensat(AT_FDCWD, (root() + "/" + relative).c_str(), times, 0);
  }

 private:
  tapwise::testing::TempDir dir_;
  std::optional<std::string> old_home_;
};

}  // namespace tapwise::conversations::testing
