// The subagent definitions of the mapped agents, read from the folders where the client
// finds them: the working directory's .claude/agents (before the one under HOME, the first of
// the two that holds a usable file wins), and the .claude/agents of each project folder the
// client's logs name, each of whose definitions routes too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tapwise::service {

struct SubagentDefinition {
  std::string Name;
  std::string TargetModel;
  std::string TargetProvider;
  std::string FullPrompt;  // the static prompt that was hashed
};

struct AgentFolders {
  std::string working;                // ".claude/agents", relative to the working directory
  std::string home;                   // "$HOME/.claude/agents"
  std::vector<std::string> projects;  // "<project>/.claude/agents" of each project folder
};

// The folders for the current HOME and the given project folders.
AgentFolders AgentFoldersFor(const std::vector<std::string>& project_folders);

struct AgentLoad {
  std::map<std::string, SubagentDefinition> by_hash;  // by prompt hash
  std::map<std::string, std::string> found_in;        // definition file by prompt hash
  // The mappings without a usable definition anywhere: agent name -> model.
  std::map<std::string, std::string> missing;
  // Definition files of mapped agents that exist but hold no prompt (no "---" line closing a
  // front matter, as with CR LF line ends), by agent name.
  std::map<std::string, std::vector<std::string>> unusable;
};

// Reads the definition of every mapped agent from `folders`.
AgentLoad LoadAgentDefinitions(const std::map<std::string, std::string>& mappings,
                               const AgentFolders& folders);

// A value that changes when a definition file of a mapped agent appears, changes or goes,
// or when the folder list changes: the modification times and sizes of every candidate.
std::string DefinitionsFingerprint(const std::map<std::string, std::string>& mappings,
                                   const AgentFolders& folders);

}  // namespace tapwise::service
