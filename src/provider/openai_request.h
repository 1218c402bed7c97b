// Translation of an Anthropic Messages request into an OpenAI Chat Completions request.
#pragma once

#include "json/value.h"
#include "model/anthropic.h"

namespace tapwise::provider {

// Longest output an OpenAI request asks for; larger token limits are clamped to it.
inline constexpr int64_t kMaxCompletionTokens = 16384;

// Builds the Chat Completions body: the system blocks joined into one system message, one
// text message per Anthropic message (tool results written out as text, other non-text
// blocks left out), the token limit as "max_completion_tokens", tools as functions and the
// tool choice mapped onto OpenAI's values. Never fails. Changes the request in two places:
// the token limit is clamped and array properties of tool schemas gain default "items".
json::Object convertAnthropicToOpenAI(model::AnthropicRequest& request);

}  // namespace tapwise::provider
