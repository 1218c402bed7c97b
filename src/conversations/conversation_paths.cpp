/*
 * Turns project and session texts into paths below a root, and walks that root for logs. Request
 * input is checked as an element, joined and cleaned, and then compared with the cleaned root; an
 * empty string means refusal. These checks work on text alone and do not touch the disk. The walk
 * goes the other way and derives each project text from the directories it passes through.
 */
#include "conversations/conversation_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.h"

namespace tapwise::conversations {
namespace {

constexpr std::string_view kLogSuffix = ".jsonl";

struct DirEntry {
  std::string name;
  bool is_dir;
};

// The names in `dir` (without "." and ".."), sorted byte-wise; empty when it cannot be read.
std::vector<DirEntry> ReadDirectory(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return entries;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so it is looked up. lstat keeps a link from counting
    // as a directory, as with DT_LNK.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the walk repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void Walk(const std::string& dir, const std::string& project, std::vector<LogFileEntry>* out) {
  for (const DirEntry& e : ReadDirectory(dir)) {
    std::string path = dir + "/" + e.name;
    // An empty project marks the root itself, whose own files are left out. The name alone decides
    // here, so a directory ending in ".jsonl" is listed and also walked.
    if (!project.empty() && std::string_view(e.name).ends_with(kLogSuffix)) {
      out->push_back({path, project});
    }
    if (e.is_dir) Walk(path, project.empty() ? e.name : project + "/" + e.name, out);
  }
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping empty elements avoids a leading slash, which would turn a relative path into an
    // absolute one.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : base::CleanPath(joined);
}

bool IsWithinRoot(std::string_view root, std::string_view path) {
  // A cleaned path below "." carries no "./" prefix, so it is recognised by not climbing out and
  // not being absolute.
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with("/");
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  // The slash test keeps siblings out: "/a/bc" starts with "/a/b" but has 'c' where the slash must
  // be.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool IsSafeElement(std::string_view element) {
  return !element.starts_with("/") && element.find('\0') == std::string_view::npos;
}

std::string ProjectDirectory(const std::string& root, std::string_view project) {
  if (!IsSafeElement(project)) return "";
  // Containment is tested after cleaning, so with root "/r" the project "../x" becomes "/x" and is
  // refused.
  std::string dir = JoinPath({root, project});
  return IsWithinRoot(base::CleanPath(root), dir) ? dir : "";
}

std::string ConversationFilePath(const std::string& root, std::string_view project,
                                 std::string_view session_id) {
  if (!IsSafeElement(project) || !IsSafeElement(session_id)) return "";
  std::string file(session_id);
  file += kLogSuffix;
  std::string path = JoinPath({root, project, file});
  return IsWithinRoot(base::CleanPath(root), path) ? path : "";
}

base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<LogFileEntry> FindLogFiles(const std::string& root) {
  std::vector<LogFileEntry> out;
  struct stat st {};
  // lstat: a root that is itself a link is not followed.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  Walk(root, "", &out);
  return out;
}

}  // namespace tapwise::conversations
