// Paths below the conversation root: lexical cleaning and joining, the containment check
// for paths built from request input, and the walk that finds every log file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tapwise::conversations {

// The elements joined with "/" (empty ones left out) and cleaned (base::CleanPath).
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether the cleaned `path` is the cleaned `root` or lies below it.
bool IsWithinRoot(std::string_view root, std::string_view path);

// Whether an element of request input (a project text or a session identifier) may be
// joined to the root: not absolute and free of NUL bytes.
bool IsSafeElement(std::string_view element);

// "<root>/<project>", cleaned, when it stays inside the root and the project is a safe
// element; empty otherwise.
std::string ProjectDirectory(const std::string& root, std::string_view project);
// "<root>/<project>/<session>.jsonl", cleaned, under the same conditions.
std::string ConversationFilePath(const std::string& root, std::string_view project,
                                 std::string_view session_id);

// The names in a directory (links followed), sorted byte-wise, without "." and "..". Fails
// with "open <dir>: <reason>" when it cannot be listed.
base::Result<std::vector<std::string>> ListDirectory(const std::string& dir);

struct LogFileEntry {
  std::string path;
  std::string project;  // directory path below the root, "/" between names
};

// Every entry whose name ends in ".jsonl" below the root, depth first in byte order of
// names within each directory, except those directly in the root. Links to directories
// are not followed (a root that is a link yields nothing); directories that cannot be
// read are left out with their contents.
std::vector<LogFileEntry> FindLogFiles(const std::string& root);

}  // namespace tapwise::conversations
