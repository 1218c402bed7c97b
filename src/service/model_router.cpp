/*
 * Matches a request's system blocks against the prompts of the mapped agents, then picks the model
 * and provider to serve it. Definitions become an immutable table behind a shared pointer; each
 * route takes its own reference and searches that snapshot while a reload swaps in another.
 * Reloads hang on a fingerprint of the files: CheckNow compares it and Install replaces table,
 * fingerprint and printed lines, both under reload_mu_. The table pointer and the stated folders
 * have their own mutexes, so neither readers nor NoteWorkingFolder wait for file reads.
 */
#include "service/model_router.h"

#include <algorithm>
#include <cstdlib>

#include "base/hash.h"
#include "base/log_text.h"
#include "base/trim.h"

namespace tapwise::service {
namespace {

// Whether a system block's text starts with an agent's static prompt, the prompt ending the
// text or followed by a line feed. This is how current clients deliver a subagent's prompt:
// the agent's prompt first, then paragraphs of the client's own.
bool BeginsWithPrompt(std::string_view text, std::string_view prompt) {
  // An empty prompt is a prefix of every text and would claim every request.
  if (prompt.empty()) return false;
  text = base::TrimSpace(text);
  if (text.substr(0, prompt.size()) != prompt) return false;
  // The character after the prompt decides: "Review code" matches "Review code\nMore", but not
  // "Review codecs".
  return text.size() == prompt.size() || text[prompt.size()] == '\n';
}

}  // namespace

std::string extractStaticPrompt(std::string_view prompt) {
  // The marker needs its line feed, so a prompt that opens with "Notes:" is kept. "Check
  // it.\nNotes: x" gives "Check it.". Files and requests must both pass through here, or their
  // hashes would differ.
  size_t notes = prompt.find("\nNotes:");
  if (notes != std::string_view::npos) prompt = prompt.substr(0, notes);
  return std::string(base::TrimSpace(prompt));
}

std::string hashString(std::string_view text) { return base::Sha256Hex(text).substr(0, 16); }

std::string getProviderNameForModel(std::string_view model) {
  if (model.starts_with("claude")) return "anthropic";
  // Prefixes are case-sensitive, and a leading "o" is enough: "o3" gives "openai". Unknown names
  // fall through to "anthropic".
  if (model.starts_with("gpt") || model.starts_with("o")) return "openai";
  return "anthropic";
}

// The config, provider table and logger are held by reference and must outlive the router. The
// table starts empty rather than null, so readers can dereference it without a check.
ModelRouter::ModelRouter(const config::Config& config, const ProviderTable& providers,
                         std::map<std::string, std::string> subagentMappings, base::Logger& logger,
                         ProjectFolderSource projects)
    : config_(config),
      providers_(providers),
      subagentMappings_(std::move(subagentMappings)),
      projects_(std::move(projects)),
      logger_(logger),
      customAgentPrompts_(std::make_shared<const AgentTable>()) {
  loadCustomAgents();
}

AgentFolders ModelRouter::Folders() const {
  // An unset source counts as no folders, since calling an empty std::function throws. It is
  // called before stated_mu_ is taken, so a slow source does not hold up NoteWorkingFolder.
  std::vector<std::string> folders = projects_ ? projects_() : std::vector<std::string>();
  std::lock_guard lock(stated_mu_);
  for (const std::string& folder : stated_folders_) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  return AgentFoldersFor(folders);
}

void ModelRouter::NoteWorkingFolder(std::string folder) const {
  if (folder.empty() || subagentMappings_.empty()) return;
  {
    std::lock_guard lock(stated_mu_);
    if (std::find(stated_folders_.begin(), stated_folders_.end(), folder) !=
        stated_folders_.end()) {
      return;
    }
    // Age counts from the first mention, as a repeated folder returns above without moving. The
    // 65th distinct folder pushes out the first.
    if (stated_folders_.size() >= kMaxStatedFolders) stated_folders_.erase(stated_folders_.begin());
    stated_folders_.push_back(std::move(folder));
  }
  // A folder not seen before: its definitions are looked for by the next route at once.
  next_look_.store(0, std::memory_order_relaxed);
}

void ModelRouter::loadCustomAgents() {
  std::lock_guard lock(reload_mu_);
  const AgentFolders folders = Folders();
  Install(LoadAgentDefinitions(subagentMappings_, folders),
          DefinitionsFingerprint(subagentMappings_, folders));
}

// The caller must hold reload_mu_, which covers fingerprint_ and printed_. The lines are built
// first because by_hash is moved into the new table afterwards.
void ModelRouter::Install(AgentLoad load, std::string fingerprint) const {
  fingerprint_ = std::move(fingerprint);
  std::vector<std::string> lines;
  if (!load.by_hash.empty()) {
    std::string rule;
    // The rule character takes several bytes in UTF-8, so it is appended as a string, not repeated
    // as a char.
    for (int i = 0; i < 38; ++i) rule += "─";
    lines = {"", "🤖 Subagent Model Mappings:", rule};
    for (const auto& [hash, def] : load.by_hash) {
      lines.push_back("   " + logger_.Paint("\x1b[36m", def.Name) + " → " +
                      logger_.Paint("\x1b[32m", def.TargetModel) + "  (" + load.found_in[hash] +
                      ")");
    }
    lines.insert(lines.end(), {rule, ""});
  }
  for (const auto& [name, target] : load.missing) {
    const auto unusable = load.unusable.find(name);
    const std::string why =
        unusable == load.unusable.end()
            ? "no " + name +
                  ".md in ./.claude/agents, ~/.claude/agents or the .claude/agents of the "
                  "projects in the client's logs"
            : unusable->second.front() +
                  " holds no prompt after a front matter closed by a --- line (LF line ends)";
    lines.push_back("⚠️  Subagent " + name + " → " + target + ": " + why +
                    "; its requests are not rerouted");
  }
  {
    std::lock_guard lock(table_mu_);
    customAgentPrompts_ = std::make_shared<const AgentTable>(std::move(load.by_hash));
  }
  // The lines show name, model and path but not the prompt, so rewording a lone agent's prompt
  // swaps the table without printing again.
  if (lines == printed_) return;
  for (const std::string& line : lines) logger_.Log(line);
  printed_ = std::move(lines);
}

void ModelRouter::CheckNow() const {
  const AgentFolders folders = Folders();
  // Taken before the files are read: an edit that lands during the load makes the next fingerprint
  // differ and is picked up then.
  std::string fingerprint = DefinitionsFingerprint(subagentMappings_, folders);
  if (fingerprint == fingerprint_) return;
  Install(LoadAgentDefinitions(subagentMappings_, folders), std::move(fingerprint));
}

bool ModelRouter::ReloadIfChanged() const {
  // Waits for a check in progress and ignores kLookInterval, unlike DetermineRoute.
  std::lock_guard lock(reload_mu_);
  const std::string before = fingerprint_;
  CheckNow();
  return fingerprint_ != before;
}

std::shared_ptr<const AgentTable> ModelRouter::customAgentPrompts() const {
  std::lock_guard lock(table_mu_);
  return customAgentPrompts_;
}

// The result points into `table`, so the caller must keep the table alive while using it.
const SubagentDefinition* ModelRouter::FindSubagent(const AgentTable& table,
                                                    const model::AnthropicRequest& request) const {
  const auto& system = request.System;
  // With exactly two blocks, the second may be the whole agent prompt, found by one hash lookup. A
  // miss falls through to the prefix search.
  if (system.size() == 2 && system[0].Text.find("You are Claude Code") != std::string::npos) {
    auto it = table.find(hashString(extractStaticPrompt(system[1].Text)));
    if (it != table.end()) return &it->second;
  }
  // Earlier blocks win; within a block, the agent with the lowest hash does.
  for (const auto& block : system) {
    for (const auto& [hash, def] : table) {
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
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (!subagentMappings_.empty() && now >= next_look_.load(std::memory_order_relaxed)) {
    // One request looks at the files; the others route with the table they find.
    if (std::unique_lock lock(reload_mu_, std::try_to_lock); lock.owns_lock()) {
      // Set before the check: a folder noted meanwhile resets this to 0, and a store after the
      // check would overwrite that and delay its agents.
      next_look_.store(now + std::chrono::nanoseconds(kLookInterval).count(),
                       std::memory_order_relaxed);
      CheckNow();
    }
  }
  const std::shared_ptr<const AgentTable> table = customAgentPrompts();
  if (const SubagentDefinition* def = FindSubagent(*table, request)) {
    logger_.Log(logger_.Paint("\x1b[36m", base::EscapeForLog(request.Model)) + " → " +
                logger_.Paint("\x1b[32m", def->TargetModel));
    decision.TargetModel = def->TargetModel;
    decision.AgentName = def->Name;
    // A mapped agent whose provider is not registered fails the request; it does not fall back to
    // the requested model.
    return RouteTo(std::move(decision), def->TargetProvider);
  }
  auto it = providers_.find(getProviderNameForModel(request.Model));
  if (it == providers_.end()) return base::Fail("no provider found for model " + request.Model);
  decision.Provider = it->second.get();
  return decision;
}

std::unique_ptr<ModelRouter> NewModelRouter(const config::Config& config,
                                            const ProviderTable& providers, base::Logger& logger,
                                            ProjectFolderSource projects) {
  return std::make_unique<ModelRouter>(config, providers, config.Subagents.Mappings, logger,
                                       std::move(projects));
}

}  // namespace tapwise::service
