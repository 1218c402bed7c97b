#include "service/agent_definitions.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/trim.h"
#include "service/model_router.h"

namespace tapwise::service {
namespace {

constexpr std::string_view kSeparator = "\n---\n";

// The text after the first separator, up to the next one; nullopt without a separator.
std::optional<std::string_view> SecondPiece(std::string_view content) {
  size_t first = content.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = content.substr(first + kSeparator.size());
  size_t next = rest.find(kSeparator);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

// The static prompt of a definition file; nullopt when it cannot be read or has no
// separator.
std::optional<std::string> PromptOf(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return std::nullopt;
  auto piece = SecondPiece(*content);
  if (!piece) return std::nullopt;
  return extractStaticPrompt(base::TrimSpace(*piece));
}

std::string FileOf(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".md";
}

}  // namespace

AgentFolders AgentFoldersFor(const std::vector<std::string>& project_folders) {
  const char* home = std::getenv("HOME");
  AgentFolders folders;
  folders.working = ".claude/agents";
  folders.home = std::string(home != nullptr ? home : "") + "/.claude/agents";
  for (const std::string& project : project_folders) {
    folders.projects.push_back(project + "/.claude/agents");
  }
  return folders;
}

AgentLoad LoadAgentDefinitions(const std::map<std::string, std::string>& mappings,
                               const AgentFolders& folders) {
  AgentLoad load;
  for (const auto& [name, target] : mappings) {
    bool found = false;
    auto add = [&](const std::string& path) {
      auto prompt = PromptOf(path);
      if (!prompt) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) load.unusable[name].push_back(path);
        return false;
      }
      const std::string hash = hashString(*prompt);
      load.by_hash[hash] =
          SubagentDefinition{name, target, getProviderNameForModel(target), *prompt};
      load.found_in[hash] = path;
      found = true;
      return true;
    };
    // The working directory's file, else HOME's; then every project's own.
    if (!add(FileOf(folders.working, name))) add(FileOf(folders.home, name));
    for (const std::string& folder : folders.projects) add(FileOf(folder, name));
    if (!found) load.missing[name] = target;
  }
  return load;
}

std::string DefinitionsFingerprint(const std::map<std::string, std::string>& mappings,
                                   const AgentFolders& folders) {
  std::string print;
  // Whether the path exists, noting its time and size.
  auto note = [&print](const std::string& path) {
    struct stat st {};
    print += path;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
      print += ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
               ":" + std::to_string(st.st_size);
    }
    print += '\n';
    return exists;
  };
  // Most projects have no agents folder: one stat each. A folder's own time changes when a
  // file comes or goes; a file edited in place changes only its own.
  auto folder = [&](const std::string& agents) {
    if (!note(agents)) return;
    for (const auto& [name, target] : mappings) note(FileOf(agents, name));
  };
  folder(folders.working);
  folder(folders.home);
  for (const std::string& project : folders.projects) folder(project);
  return print;
}

}  // namespace tapwise::service
