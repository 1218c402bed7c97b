/*
 * Derives from a request's body and headers which session it belongs to and what kind of agent
 * sent it, then names that agent. ReadRequestFacts parses the body if needed and gathers session,
 * flags and user texts; AssignAgent turns those facts, with the session's earlier calls, into a
 * name. The facts own their strings, so they outlive the parsed document.
 */
#include "model/request_facts.h"

#include "json/decode.h"
#include "json/document.h"
#include "model/json_lookup.h"

namespace tapwise::model {
namespace {

// The system prompt's blocks as texts (a string system is one block).
std::vector<std::string> SystemTexts(json::Node request) {
  std::vector<std::string> texts;
  auto system = MemberOf(request, "system");
  if (!system) return texts;
  if (system->is_string()) {
    texts.push_back(system->as_string());
  } else if (system->is_array()) {
    // Adds one entry per element whatever its type, so the front entry belongs to the first block.
    for (json::Node block : system->elements()) texts.push_back(StringMember(block, "text"));
  }
  return texts;
}

bool HasTools(json::Node request) {
  auto tools = MemberOf(request, "tools");
  // An empty tools array counts as no tools.
  return tools && tools->is_array() && tools->size() > 0;
}

std::string UserText(json::Node message) {
  auto content = MemberOf(message, "content");
  return content ? ContentText(*content) : std::string();
}

// The texts of the first and the last user message; those between are not read.
void ReadUserTexts(json::Node request, RequestFacts* facts) {
  auto messages = MemberOf(request, "messages");
  if (!messages || !messages->is_array()) return;
  std::optional<json::Node> first;
  std::optional<json::Node> last;
  // Only the nodes are remembered here; their content is read after the loop, for two messages at
  // most.
  for (json::Node m : messages->elements()) {
    if (StringMember(m, "role") != "user") continue;
    if (!first) first = m;
    last = m;
  }
  if (!first) return;
  // Must be set before first_user_text, which copies it when both nodes start at the same byte.
  facts->last_user_text = UserText(*last);
  // One user message is both: its text is read once.
  facts->first_user_text =
      first->raw().data() == last->raw().data() ? facts->last_user_text : UserText(*first);
}

}  // namespace

std::string SessionFromUserID(std::string_view user_id) {
  // A value that starts like an object but doesn't parse gives "", with no fallback to the marker
  // search.
  if (user_id.starts_with("{")) {
    auto doc = json::Document::Parse(user_id);
    return doc ? StringMember(doc->root(), "session_id") : std::string();
  }
  constexpr std::string_view kMarker = "_session_";
  // The last marker counts: "a_session_b_session_c" gives "c". A value that ends in the marker
  // gives "".
  const size_t at = user_id.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  return std::string(user_id.substr(at + kMarker.size()));
}

RequestFacts ReadRequestFacts(std::string_view body, const http::Headers::Map& headers) {
  auto doc = json::Document::Parse(body);
  if (!doc || !doc->root().is_object()) {
    RequestFacts facts;
    facts.session_id = HeaderValue(headers, "X-Claude-Code-Session-Id");
    return facts;
  }
  return ReadRequestFacts(doc->root(), headers);
}

RequestFacts ReadRequestFacts(json::Node request, const http::Headers::Map& headers) {
  RequestFacts facts;
  facts.session_id = HeaderValue(headers, "X-Claude-Code-Session-Id");
  if (!request.is_object()) return facts;
  // The metadata is consulted only when the header gave nothing.
  if (facts.session_id.empty()) {
    if (auto metadata = MemberOf(request, "metadata")) {
      facts.session_id = SessionFromUserID(StringMember(*metadata, "user_id"));
    }
  }
  const std::vector<std::string> system = SystemTexts(request);
  // Only the first block is searched for the mark; the emptiness check must come first because
  // front() needs an element.
  facts.is_subagent =
      !system.empty() && system.front().find("cc_is_subagent=true") != std::string::npos;
  size_t system_bytes = 0;
  for (const std::string& s : system) system_bytes += s.size();
  // The size is summed over all blocks. Without tools, 4096 bytes still qualify and 4097 don't; a
  // request with no system text is never a utility one.
  facts.is_utility = !facts.is_subagent && !HasTools(request) && system_bytes > 0 &&
                     system_bytes <= kUtilitySystemBytes;
  ReadUserTexts(request, &facts);
  return facts;
}

AgentAssignment AssignAgent(const RequestFacts& facts, std::string_view mapped_agent,
                            const std::vector<AgentCall>& earlier_calls) {
  if (!mapped_agent.empty()) return {std::string(mapped_agent), ""};
  if (facts.is_subagent) {
    // Walks backwards so that the latest of several equal prompts wins, which relies on
    // earlier_calls being ordered oldest first.
    for (auto it = earlier_calls.rbegin(); it != earlier_calls.rend(); ++it) {
      if (it->prompt == facts.first_user_text) {
        // A matching call without a type still gives its tool_use_id, so the parent link is kept
        // under the generic name.
        return {it->subagent_type.empty() ? std::string(kUnknownSubagent) : it->subagent_type,
                it->tool_use_id};
      }
    }
    return {std::string(kUnknownSubagent), ""};
  }
  if (facts.is_utility) return {std::string(kUtilityAgent), ""};
  return {std::string(kMainAgent), ""};
}

}  // namespace tapwise::model
