#include "conversations/project_folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// The newest .jsonl file of a project folder; "" when it holds none.
std::string NewestLog(const std::string& folder) {
  std::string newest;
  int64_t newest_ns = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    const int64_t ns = ModifiedNanos(entry.path().string());
    if (ns > newest_ns) {
      newest_ns = ns;
      newest = entry.path().string();
    }
  }
  return newest;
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
    const std::string log = NewestLog(entry.path().string());
    const std::string cwd = log.empty() ? "" : FirstWorkingFolder(log);
    // A log that names no folder yet may be still being written: read it again next time.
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
