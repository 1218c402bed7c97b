// Translation of an Anthropic Messages request into an OpenAI Chat Completions request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tapwise::provider {

// Longest output an OpenAI request asks for; larger token limits are clamped to it.
inline constexpr int64_t kMaxCompletionTokens = 16384;

struct OpenAIRequest {
  json::Object body;                  // the Chat Completions request
  std::vector<std::string> warnings;  // what could not be expressed, one log line each
};

// Builds the Chat Completions body from an Anthropic request body (a JSON object): the
// conversation through ConvertMessages, the token limit as "max_completion_tokens" (left
// out when not positive), "stop" (the first four stop sequences), "top_p", "user" (from
// metadata.user_id; beyond 64 characters its SHA-256), tools as functions with the tool choice and
// the parallel-call switch, and for reasoning models "reasoning_effort" from the thinking budget in
// place of "temperature". Never fails.
OpenAIRequest convertAnthropicToOpenAI(const json::Value& request);

// Models that reason before answering: they take "reasoning_effort" and no "temperature".
bool IsReasoningModel(std::string_view model);

}  // namespace tapwise::provider
