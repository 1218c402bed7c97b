/*
 * Reads titles, cost figures and subagent details out of JSON, trying several spellings of a key.
 * A session record passes the type filter in ReadSessionNote before it is parsed, and it
 * overwrites a note only with a usable value, so lines fed in file order leave the last usable one
 * standing. A subagent log is tied to its session by directory text alone, and its entry joins a
 * finished summary with a small JSON file beside the log. Bad or absent JSON is no error here: the
 * fields keep what they had.
 */
#include "conversations/conversation_notes.h"

#include <sys/stat.h>

#include <cctype>

#include "base/file.h"
#include "json/document.h"

namespace tapwise::conversations {
namespace {

constexpr int64_t kMaxMetaBytes = 64 * 1024;

// Only `text` is folded, so `lower` has to be lower case already or it cannot match.
bool ContainsFolded(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < lower.size() && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(text[i + k])) == lower[k];
    }
    if (match) return true;
  }
  return false;
}

// The first string member among `keys`, in the order of `keys`.
std::string FirstString(json::Node object, std::initializer_list<std::string_view> keys) {
  std::string scratch;
  // Key order decides, not member order: {"text":"a","title":"b"} gives "b" when "title" is asked
  // for first. An empty string also ends the search.
  for (std::string_view want : keys) {
    for (auto [k, v] : object.members()) {
      if (k.string_view(scratch) == want && v.is_string()) return v.as_string();
    }
  }
  return "";
}

// The cost in an object: a number whose key names a cost (a key that also says USD is
// preferred), looked for among the members and then one level down.
std::optional<double> CostIn(json::Node object, int depth) {
  std::optional<double> any;
  std::string scratch;
  for (auto [k, v] : object.members()) {
    const std::string_view key = k.string_view(scratch);
    if (v.is_number() && ContainsFolded(key, "cost")) {
      if (ContainsFolded(key, "usd")) return v.as_double();
      if (!any) any = v.as_double();
    }
  }
  // A cost at this level wins over a nested one, even one in USD. The depth test stops the
  // recursion after one level.
  if (any || depth > 0) return any;
  for (auto [k, v] : object.members()) {
    if (!v.is_object()) continue;
    if (auto inner = CostIn(v, depth + 1)) return inner;
  }
  return std::nullopt;
}

}  // namespace

void ReadSessionNote(std::string_view type, std::string_view line, SessionNotes* notes) {
  if (type != "ai-title" && type != "cost-state") return;
  auto doc = json::Document::Parse(line);
  if (!doc || !doc->root().is_object()) return;
  if (type == "ai-title") {
    std::string title = FirstString(doc->root(), {"title", "aiTitle", "ai_title", "text"});
    if (!title.empty()) notes->Title = std::move(title);
    return;
  }
  if (auto cost = CostIn(doc->root(), 0)) notes->ClientCostUSD = cost;
}

bool ParentOfSubagentLog(std::string_view project, std::string* parent_project,
                         std::string* parent_session) {
  constexpr std::string_view kSuffix = "/subagents";
  if (!project.ends_with(kSuffix)) return false;
  project.remove_suffix(kSuffix.size());
  const size_t slash = project.rfind('/');
  // Both parts must be non-empty: "a/b/c/subagents" splits into "a/b" and "c", while
  // "app/subagents" has no slash left and is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == project.size()) return false;
  *parent_project = std::string(project.substr(0, slash));
  *parent_session = std::string(project.substr(slash + 1));
  return true;
}

SubagentLog SubagentFromSummary(const std::string& path, const ConversationSummary& summary) {
  SubagentLog log;
  log.SessionID = summary.SessionID;
  log.Project = summary.ProjectName;
  log.MessageCount = summary.MessageCount;
  log.StartTime = summary.StartTime;
  log.EndTime = summary.EndTime;
  log.FirstMessage = summary.FirstMessage;
  std::string meta = path;
  // Drops the 6 characters of ".jsonl", so "agent-a1.jsonl" leads to "agent-a1.meta.json".
  if (meta.ends_with(".jsonl")) meta.resize(meta.size() - 6);
  meta += ".meta.json";
  struct stat st {};
  // The size is checked before reading, so a huge file is not loaded; the summary fields are
  // already filled in.
  if (::stat(meta.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxMetaBytes) {
    return log;
  }
  auto text = base::ReadFile(meta);
  if (!text) return log;
  auto doc = json::Document::Parse(*text);
  if (!doc || !doc->root().is_object()) return log;
  log.AgentType = FirstString(doc->root(), {"agentType", "subagent_type", "subagentType", "type"});
  log.Description = FirstString(doc->root(), {"description", "prompt"});
  return log;
}

}  // namespace tapwise::conversations
