#include "conversations/project_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "conversations/conversation_line.h"

namespace tapwise::conversations {
namespace {

constexpr std::streamsize kHeadBytes = 64 << 10;

int64_t ModifiedNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// How many of a project's newest logs are looked into for a folder name.
constexpr size_t kLogsLookedAt = 8;

// The first folder named by the newest logs of a project folder that name one; "" when none
// does (a session's log names its folder only once its first message is written).
std::string FolderOfProject(const std::string& folder) {
  std::vector<std::pair<int64_t, std::string>> logs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    logs.emplace_back(ModifiedNanos(entry.path().string()), entry.path().string());
  }
  std::sort(logs.begin(), logs.end(), std::greater<>());
  if (logs.size() > kLogsLookedAt) logs.resize(kLogsLookedAt);
  for (const auto& [ns, log] : logs) {
    if (std::string cwd = FirstWorkingFolder(log); !cwd.empty()) return cwd;
  }
  return "";
}

}  // namespace

std::string FirstWorkingFolder(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  std::string head(static_cast<size_t>(kHeadBytes), '\0');
  in.read(head.data(), kHeadBytes);
  head.resize(static_cast<size_t>(in.gcount()));
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) break;  // a line cut by the 64 KiB limit is not read
    ConversationMessage message;
    if (DecodeConversationLine(std::string_view(head).substr(start, end - start), &message) &&
        !message.CWD.empty()) {
      return message.CWD;
    }
    start = end + 1;
  }
  return "";
}

ProjectFolders::ProjectFolders(std::string root) : root_(std::move(root)) {}

std::vector<std::string> ProjectFolders::Current() {
  std::lock_guard lock(mu_);
  std::map<std::string, Seen> now;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    const int64_t mtime = ModifiedNanos(entry.path().string());
    auto known = projects_.find(name);
    if (known != projects_.end() && known->second.mtime_ns == mtime) {
      now[name] = known->second;
      continue;
    }
    std::string cwd = FolderOfProject(entry.path().string());
    // Logs that name no folder yet may be still being written: read them again next time,
    // and keep the folder known before.
    if (cwd.empty() && known != projects_.end()) cwd = known->second.cwd;
    now[name] = Seen{cwd.empty() ? -1 : mtime, cwd};
  }
  projects_ = std::move(now);
  std::set<std::string> folders;
  for (const auto& [name, seen] : projects_) {
    if (!seen.cwd.empty()) folders.insert(seen.cwd);
  }
  return {folders.begin(), folders.end()};
}

}  // namespace tapwise::conversations
