// What a recorded answer says: its message id, stop reason, token usage by kind, its text
// and tool inputs (for search) and the subagents it started. Read from the whole answer's
// body or from the recorded event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads a recorded answer: the event stream's data lines when it was streamed, else the
// body. Whatever cannot be read is left empty.
AnswerFacts ReadAnswerFacts(const ResponseLog& response);

}  // namespace tapwise::model
