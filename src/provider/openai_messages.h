// Translation of the Anthropic conversation (system prompt and messages) into the "messages"
// of an OpenAI Chat Completions request.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace tapwise::provider {

// Builds the Chat Completions messages of an Anthropic request body (a JSON object):
// - "system", a text or text blocks, becomes one leading system message (blocks joined by a
//   blank line); a message with role "system" stays a system message where it is;
// - user content becomes text, "image_url" and "file" parts (a text-only single block stays
//   a plain text); a text document becomes text;
// - assistant text becomes "content" (null when there is none beside tool calls), tool_use
//   blocks become "tool_calls" with the input as compact JSON text; thinking is dropped;
// - every tool_result becomes a "tool" message right after the assistant message, in the
//   order of its calls and ahead of the rest of the user turn; an error result reads
//   "Error: …"; images of a result follow in a user message of their own.
// What cannot be expressed is left out, with a line for the log appended to `warnings`.
json::Array ConvertMessages(const json::Value& request, std::vector<std::string>& warnings);

}  // namespace tapwise::provider
