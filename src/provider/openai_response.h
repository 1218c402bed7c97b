// Translation of a whole (non-streamed) OpenAI Chat Completions answer into an Anthropic
// Messages answer.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::provider {

// Turns the body of a successful OpenAI answer into an Anthropic message: the first
// choice's text as a text block, its tool calls as tool use blocks, the token counts under
// the Anthropic names, and a stop reason ("tool_use" when a tool call is present,
// "max_tokens" for the finish reason "length", otherwise "end_turn"). Never fails: a body
// that is no JSON object comes back byte for byte.
std::string transformOpenAIResponseToAnthropic(std::string_view body);

// The Anthropic stop reason of an answer: "tool_use" when it holds a tool call, whatever the
// finish reason says; "max_tokens" for the finish reason "length"; otherwise "end_turn".
std::string anthropicStopReason(bool has_tool_call, std::string_view finish_reason);

}  // namespace tapwise::provider
