// Translation of a whole (non-streamed) OpenAI Chat Completions answer into an Anthropic
// Messages answer, and the pieces the stream translation shares with it: token usage and
// the stop reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace tapwise::provider {

// Turns the body of a successful OpenAI answer into an Anthropic message: the first
// choice's text (or refusal) as a text block, its function calls as tool use blocks, the
// token counts under the Anthropic names and a stop reason (see AnthropicStopReason). Tool
// calls of other kinds are dropped, with a line for the log appended to `warnings`. Never
// fails: a body that is no JSON object comes back byte for byte.
std::string transformOpenAIResponseToAnthropic(std::string_view body,
                                               std::vector<std::string>* warnings = nullptr);

// The Anthropic stop reason: "refusal" for a refused answer and the finish reason
// "content_filter", "max_tokens" for "length"; otherwise "tool_use" when the answer holds a
// tool call ("tool_calls", "function_call", and "stop" beside a call as some compatible
// servers send it) and "end_turn" when it holds none (also for "tool_calls" whose calls
// were all dropped).
std::string AnthropicStopReason(std::string_view finish_reason, bool has_tool_call,
                                bool refused = false);

// Token counts of an OpenAI "usage" object in Anthropic terms: the cached part of the
// prompt is counted as read from the cache, the rest as input.
struct TokenUsage {
  int64_t input = 0;
  int64_t cache_read = 0;
  int64_t output = 0;
};

// Folds the counts an OpenAI usage object holds into `usage`; counts it lacks stay.
void ReadOpenAIUsage(const json::Value& openai_usage, TokenUsage& usage);

// {"cache_creation_input_tokens":0,"cache_read_input_tokens":…,"input_tokens":…,
// "output_tokens":…}
void WriteAnthropicUsage(json::Writer& w, const TokenUsage& usage);

// A count member truncated toward zero, saturating beyond the 64-bit range; nullopt when
// the member is absent or no number.
std::optional<int64_t> CountMember(const json::Value& object, std::string_view key);

}  // namespace tapwise::provider
