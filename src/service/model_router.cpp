#include "service/model_router.h"

#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/hash.h"
#include "base/log_text.h"
#include "base/trim.h"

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

// Whether a system block's text starts with an agent's static prompt, the prompt ending the
// text or followed by a line feed. This is how current clients deliver a subagent's prompt:
// the agent's prompt first, then paragraphs of the client's own.
bool BeginsWithPrompt(std::string_view text, std::string_view prompt) {
  if (prompt.empty()) return false;
  text = base::TrimSpace(text);
  if (text.substr(0, prompt.size()) != prompt) return false;
  return text.size() == prompt.size() || text[prompt.size()] == '\n';
}

}  // namespace

std::string extractStaticPrompt(std::string_view prompt) {
  size_t notes = prompt.find("\nNotes:");
  if (notes != std::string_view::npos) prompt = prompt.substr(0, notes);
  return std::string(base::TrimSpace(prompt));
}

std::string hashString(std::string_view text) { return base::Sha256Hex(text).substr(0, 16); }

std::string getProviderNameForModel(std::string_view model) {
  if (model.starts_with("claude")) return "anthropic";
  if (model.starts_with("gpt") || model.starts_with("o")) return "openai";
  return "anthropic";
}

ModelRouter::ModelRouter(const config::Config& config, const ProviderTable& providers,
                         std::map<std::string, std::string> subagentMappings, base::Logger& logger)
    : config_(config),
      providers_(providers),
      subagentMappings_(std::move(subagentMappings)),
      logger_(logger) {
  loadCustomAgents();
}

void ModelRouter::loadCustomAgents() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  for (const auto& [name, target] : subagentMappings_) {
    const std::string candidates[] = {".claude/agents/" + name + ".md",
                                      home + "/.claude/agents/" + name + ".md"};
    for (const auto& path : candidates) {
      auto content = base::ReadFile(path);
      if (!content) continue;
      auto piece = SecondPiece(*content);
      if (!piece) continue;
      std::string prompt = extractStaticPrompt(base::TrimSpace(*piece));
      customAgentPrompts_[hashString(prompt)] =
          SubagentDefinition{name, target, getProviderNameForModel(target), prompt};
      break;
    }
  }
  if (customAgentPrompts_.empty()) return;

  std::string rule;
  for (int i = 0; i < 38; ++i) rule += "─";
  logger_.Log("");
  logger_.Log("🤖 Subagent Model Mappings:");
  logger_.Log(rule);
  for (const auto& [hash, def] : customAgentPrompts_) {
    logger_.Log("   \x1b[36m" + def.Name + "\x1b[0m → \x1b[32m" + def.TargetModel + "\x1b[0m");
  }
  logger_.Log(rule);
  logger_.Log("");
}

const SubagentDefinition* ModelRouter::FindSubagent(const model::AnthropicRequest& request) const {
  const auto& system = request.System;
  if (system.size() == 2 && system[0].Text.find("You are Claude Code") != std::string::npos) {
    auto it = customAgentPrompts_.find(hashString(extractStaticPrompt(system[1].Text)));
    if (it != customAgentPrompts_.end()) return &it->second;
  }
  for (const auto& block : system) {
    for (const auto& [hash, def] : customAgentPrompts_) {
      if (BeginsWithPrompt(block.Text, def.FullPrompt)) return &def;
    }
  }
  return nullptr;
}

base::Result<RoutingDecision> ModelRouter::RouteTo(RoutingDecision decision,
                                                   const std::string& providerName) const {
  auto it = providers_.find(providerName);
  if (it == providers_.end()) {
    return base::Fail("provider " + providerName + " not found for model " + decision.TargetModel);
  }
  decision.Provider = it->second.get();
  return decision;
}

base::Result<RoutingDecision> ModelRouter::DetermineRoute(
    const model::AnthropicRequest& request) const {
  RoutingDecision decision{nullptr, request.Model, request.Model, ""};
  if (const SubagentDefinition* def = FindSubagent(request)) {
    logger_.Log("\x1b[36m" + base::EscapeForLog(request.Model) + "\x1b[0m → \x1b[32m" +
                def->TargetModel + "\x1b[0m");
    decision.TargetModel = def->TargetModel;
    decision.AgentName = def->Name;
    return RouteTo(std::move(decision), def->TargetProvider);
  }
  auto it = providers_.find(getProviderNameForModel(request.Model));
  if (it == providers_.end()) return base::Fail("no provider found for model " + request.Model);
  decision.Provider = it->second.get();
  return decision;
}

std::unique_ptr<ModelRouter> NewModelRouter(const config::Config& config,
                                            const ProviderTable& providers, base::Logger& logger) {
  return std::make_unique<ModelRouter>(config, providers, config.Subagents.Mappings, logger);
}

}  // namespace tapwise::service
