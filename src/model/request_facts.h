// What a recorded request says about its place in a client session: the session it belongs
// to, which agent sent it, and the text that is new in it. Pure functions over the record;
// the store feeds in what earlier requests of the session called.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "json/document.h"

namespace tapwise::model {

inline constexpr std::string_view kMainAgent = "main";
inline constexpr std::string_view kUtilityAgent = "utility";
// A subagent whose starting call was not (yet) found among the session's earlier answers.
inline constexpr std::string_view kUnknownSubagent = "subagent";

// A system prompt of at most this many bytes, on a request without tools, marks the
// client's side requests (session titles, summaries).
inline constexpr size_t kUtilitySystemBytes = 4096;

// An Agent (or, in older clients, Task) tool call of an answer: it starts a subagent whose
// first user message is `prompt`.
struct AgentCall {
  std::string tool_use_id;
  std::string subagent_type;
  std::string prompt;
};

struct RequestFacts {
  std::string session_id;  // empty when the request names none
  bool is_subagent = false;
  bool is_utility = false;
  // The texts of the first and the last user message (what is new), without the blocks
  // the client writes itself (ContentText).
  std::string first_user_text;
  std::string last_user_text;
};

// Reads the request body (JSON) and headers. session_id comes from the
// X-Claude-Code-Session-Id header, else from the session part of metadata.user_id (either
// "..._session_<id>" or a JSON object with "session_id"). A body that is no JSON object
// gives facts with only the header's session.
RequestFacts ReadRequestFacts(std::string_view body, const http::Headers::Map& headers);
// The same, from a body already parsed (its root object).
RequestFacts ReadRequestFacts(json::Node request, const http::Headers::Map& headers);

// The session part of a metadata.user_id value; empty when it holds none.
std::string SessionFromUserID(std::string_view user_id);

struct AgentAssignment {
  std::string agent;
  std::string parent_tool_use_id;  // set for a subagent whose Agent call was found
};

// The agent of a request: the mapped agent's name when routing matched one; for a
// subagent the subagent_type of the latest earlier Agent call whose prompt equals the
// subagent's first user text ("subagent" when none does); "utility" for side requests;
// "main" otherwise.
AgentAssignment AssignAgent(const RequestFacts& facts, std::string_view mapped_agent,
                            const std::vector<AgentCall>& earlier_calls);

}  // namespace tapwise::model
