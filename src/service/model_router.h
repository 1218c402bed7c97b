// Chooses the provider and model that serve a Messages request. Requests whose system prompt
// carries the prompt of a subagent named in the configuration go to that agent's mapped
// model; every other request goes to the model it names, at the provider its name implies.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "config/config.h"
#include "model/anthropic.h"
#include "provider/provider.h"
#include "service/agent_definitions.h"

namespace tapwise::service {

struct RoutingDecision {
  provider::Provider* Provider = nullptr;  // owned by the provider table
  std::string OriginalModel;
  std::string TargetModel;
  std::string AgentName;  // the mapped agent whose prompt the request carries, if any
};

using ProviderTable = std::map<std::string, std::unique_ptr<provider::Provider>>;

// The working folders of the client's projects, asked for whenever the router checks its
// agent definitions.
using ProjectFolderSource = std::function<std::vector<std::string>()>;

// The loaded definitions by prompt hash.
using AgentTable = std::map<std::string, SubagentDefinition>;

class ModelRouter {
 public:
  // Reads the definition file of every mapped agent (".claude/agents/<name>.md" in the
  // working directory, else under HOME, and in every project folder `projects` names) and
  // prints the table of loaded agents and a warning for each mapping without a definition.
  ModelRouter(const config::Config& config, const ProviderTable& providers,
              std::map<std::string, std::string> subagentMappings, base::Logger& logger,
              ProjectFolderSource projects = {});

  // Thread-safe. While agents are mapped, it first looks whether a definition file or the
  // project list changed (a few stat calls per project when nothing did), at most once per
  // kLookInterval, and then reads the definitions again and prints the table when it
  // changed. One request looks at a time; the others route with the table they find.
  base::Result<RoutingDecision> DetermineRoute(const model::AnthropicRequest& request) const;

  // Keeps a working folder a request states (model/working_folder.h), so that the agents of
  // its .claude/agents route from a session's first request on, before any conversation log
  // names the folder; a folder not seen before is looked at by the next DetermineRoute.
  // Thread-safe; "" is ignored.
  void NoteWorkingFolder(std::string folder) const;

  // The provider registered under a name, or nullptr.
  provider::Provider* ProviderNamed(const std::string& name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second.get();
  }

  // The definitions in use now; a later reload replaces the table, never changes it.
  std::shared_ptr<const AgentTable> customAgentPrompts() const;

  // Reads the definitions again if their files changed since the last look; true when the
  // table was read again.
  bool ReloadIfChanged() const;

  // The shortest time between two looks at the definition files from DetermineRoute.
  static constexpr std::chrono::milliseconds kLookInterval{250};

 private:
  void loadCustomAgents();
  // The project folders of the client's logs and the working folders requests stated.
  AgentFolders Folders() const;

  // Installs a new table and prints it when what it shows differs from the last print.
  void Install(AgentLoad load, std::string fingerprint) const;
  void CheckNow() const;
  const SubagentDefinition* FindSubagent(const AgentTable& table,
                                         const model::AnthropicRequest& request) const;
  base::Result<RoutingDecision> RouteTo(RoutingDecision decision,
                                        const std::string& providerName) const;

  const config::Config& config_;
  const ProviderTable& providers_;
  std::map<std::string, std::string> subagentMappings_;
  ProjectFolderSource projects_;
  base::Logger& logger_;

  mutable std::mutex table_mu_;  // guards customAgentPrompts_
  mutable std::shared_ptr<const AgentTable> customAgentPrompts_;
  mutable std::mutex reload_mu_;  // held by the one request that checks the files
  mutable std::string fingerprint_;
  mutable std::vector<std::string> printed_;  // the lines of the last table printed
  // The working folders requests stated, oldest first, at most kMaxStatedFolders.
  static constexpr size_t kMaxStatedFolders = 64;
  mutable std::mutex stated_mu_;
  mutable std::vector<std::string> stated_folders_;
  // When DetermineRoute may look next, in steady-clock nanoseconds.
  mutable std::atomic<int64_t> next_look_{0};
};

std::unique_ptr<ModelRouter> NewModelRouter(const config::Config& config,
                                            const ProviderTable& providers, base::Logger& logger,
                                            ProjectFolderSource projects = {});

// The static part of an agent prompt: everything before the first "\nNotes:", trimmed.
std::string extractStaticPrompt(std::string_view prompt);
// The first 16 hexadecimal characters of the text's SHA-256.
std::string hashString(std::string_view text);
// "anthropic" or "openai" by the model name's prefix.
std::string getProviderNameForModel(std::string_view model);

}  // namespace tapwise::service
