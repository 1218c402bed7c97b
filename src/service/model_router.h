// Chooses the provider and model that serve a Messages request. Requests whose system prompt
// carries the prompt of a subagent named in the configuration go to that agent's mapped
// model; every other request goes to the model it names, at the provider its name implies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "config/config.h"
#include "model/anthropic.h"
#include "provider/provider.h"

namespace tapwise::service {

struct SubagentDefinition {
  std::string Name;
  std::string TargetModel;
  std::string TargetProvider;
  std::string FullPrompt;  // the static prompt that was hashed
};

struct RoutingDecision {
  provider::Provider* Provider = nullptr;  // owned by the provider table
  std::string OriginalModel;
  std::string TargetModel;
  std::string AgentName;  // the mapped agent whose prompt the request carries, if any
};

using ProviderTable = std::map<std::string, std::unique_ptr<provider::Provider>>;

class ModelRouter {
 public:
  // Reads the agent files of every mapped agent (".claude/agents/<name>.md" in the working
  // directory, then under HOME) and prints the table of loaded agents.
  ModelRouter(const config::Config& config, const ProviderTable& providers,
              std::map<std::string, std::string> subagentMappings, base::Logger& logger);

  // Thread-safe: reads only tables fixed at construction.
  base::Result<RoutingDecision> DetermineRoute(const model::AnthropicRequest& request) const;

  // The provider registered under a name, or nullptr.
  provider::Provider* ProviderNamed(const std::string& name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second.get();
  }

  const std::map<std::string, SubagentDefinition>& customAgentPrompts() const {
    return customAgentPrompts_;
  }

 private:
  void loadCustomAgents();
  const SubagentDefinition* FindSubagent(const model::AnthropicRequest& request) const;
  base::Result<RoutingDecision> RouteTo(RoutingDecision decision,
                                        const std::string& providerName) const;

  const config::Config& config_;
  const ProviderTable& providers_;
  std::map<std::string, std::string> subagentMappings_;
  std::map<std::string, SubagentDefinition> customAgentPrompts_;  // by prompt hash
  base::Logger& logger_;
};

std::unique_ptr<ModelRouter> NewModelRouter(const config::Config& config,
                                            const ProviderTable& providers,
                                            base::Logger& logger);

// The static part of an agent prompt: everything before the first "\nNotes:", trimmed.
std::string extractStaticPrompt(std::string_view prompt);
// The first 16 hexadecimal characters of the text's SHA-256.
std::string hashString(std::string_view text);
// "anthropic" or "openai" by the model name's prefix.
std::string getProviderNameForModel(std::string_view model);

}  // namespace tapwise::service
