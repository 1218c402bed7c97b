// What a recorded answer says: its message id, stop reason, token usage by kind, its text
// and tool inputs (for search) and the subagents it started. Read from the answer's body:
// the whole answer, or the message a stream added up to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "model/request_facts.h"
#include "model/request_log.h"

namespace tapwise::model {

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;  // both lifetimes together
  // The split of cache_creation by lifetime, when the answer reports it.
  std::optional<int64_t> cache_creation_5m;
  std::optional<int64_t> cache_creation_1h;

  // Every input kind together.
  int64_t TotalInput() const { return input + cache_read + cache_creation; }
};

struct AnswerFacts {
  std::string message_id;  // "msg_..."
  std::string model;
  std::string stop_reason;
  std::optional<TokenUsage> usage;  // nullopt when the answer reports none
  std::string text;                 // the text blocks, joined by line feeds
  std::string tool_inputs;          // each tool call's name and input JSON, one a line
  std::vector<AgentCall> agent_calls;
  std::string upstream_request_id;  // the request-id (or x-request-id) response header
};

// Reads a recorded answer from its body: the whole answer, or for a stream the message its
// events add up to. Whatever cannot be read is left empty.
AnswerFacts ReadAnswerFacts(const ResponseLog& response);
// The same from a message the caller parsed already (nullopt: none), with the answer's
// headers: a relay reads a whole answer once, for the record and its facts at one time.
AnswerFacts ReadAnswerFacts(std::optional<json::Node> message, const http::Headers::Map& headers);
// The facts the relay handed over with the answer (ResponseLog::Facts), else read from it.
AnswerFacts FactsOf(const ResponseLog& response);

}  // namespace tapwise::model
