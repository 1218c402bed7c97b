// The working folders of the client's projects, as its conversation logs name them: each
// log line carries the `cwd` the client ran in. The subagent router reads the project-level
// agent definitions (<cwd>/.claude/agents) of these folders.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tapwise::conversations {

class ProjectFolders {
 public:
  // `root` is the logs' folder (~/.claude/projects).
  explicit ProjectFolders(std::string root);

  // The folders named by the logs, sorted, without repeats: for each project folder of the
  // logs, the first `cwd` of its newest log that names one (of its 8 newest), else the one
  // found there before. A project folder is read again only when its
  // modification time changed (a new log file), or while its logs name no folder yet, so a
  // call where nothing changed costs a listing of the root and one stat per project.
  // Thread-safe.
  std::vector<std::string> Current();

 private:
  struct Seen {
    int64_t mtime_ns = -1;
    std::string cwd;  // "" when no log names one
  };

  std::string root_;
  std::mutex mu_;
  std::map<std::string, Seen> projects_;  // by project folder name
};

// The first `cwd` that a line of the log's first 64 KiB names; "" when none does.
std::string FirstWorkingFolder(const std::string& log_path);

}  // namespace tapwise::conversations
