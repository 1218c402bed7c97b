// The request checks of the OpenAI Chat Completions API, for the OpenAI stand-ins of the
// tests: a translation that sends what the real API refuses fails the tests the same way.
//
// Checked: the known request members and their types; "stream_options" only with a stream;
// at most 4 stop sequences; a positive token limit; tools as named functions, a tool choice
// and "parallel_tool_calls" only beside tools and naming a tool that exists; "temperature"
// only for models that take it and "reasoning_effort" only for reasoning models; roles,
// the members each role takes and its content part types (text, image_url with an http(s)
// or base64 image data URL, file with file_data or file_id); assistant messages with content
// or tool calls; every "tool" message answering a call of the assistant message right before
// the run of tool messages it belongs to, and every call answered before the next message.
#pragma once

#include <string>

#include "json/value.h"
#include "support/fake_upstream.h"

namespace tapwise::testing {

// "" for a request the real API would take, else its error message.
std::string ValidateChatCompletionsRequest(const json::Value& body);

// A handler for FakeUpstream: requests to "/v1/chat/completions" that pass the checks are
// answered by `answer`; others get 400 with an OpenAI error body holding the message, and
// any other path 404.
ScriptHandler ValidatingOpenAI(ScriptHandler answer);

}  // namespace tapwise::testing
