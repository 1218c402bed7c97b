// The OpenAI request translation: any JSON object may come from a client. The translation
// never fails or crashes, its result encodes as JSON and holds the model and a list of
// messages; tool calls sit on assistant messages with JSON arguments, and every tool message
// has its call id and a text.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "json/parse.h"
#include "json/writer.h"
#include "provider/openai_request.h"

using namespace tapwise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = json::Parse(fuzz::AsText(data, size));
  if (!request || !request->is_object()) return 0;
  provider::OpenAIRequest translated = provider::convertAnthropicToOpenAI(*request);
  json::Value body(translated.body);
  json::Writer w;
  w.Write(body);
  FUZZ_CHECK(w.status().has_value(), "the translation does not encode");
  FUZZ_CHECK(body.FindString("model") != nullptr, "no model");
  const json::Value* messages = body.Find("messages");
  FUZZ_CHECK(messages && messages->is_array(), "no messages");

  for (const json::Value& message : messages->as_array()) {
    const std::string* role = message.FindString("role");
    FUZZ_CHECK(role != nullptr, "a message without a role");
    const json::Value* tool_calls = message.Find("tool_calls");
    if (tool_calls) {
      FUZZ_CHECK(*role == "assistant" && tool_calls->is_array(), "tool calls outside an assistant");
      for (const json::Value& call : tool_calls->as_array()) {
        const json::Value* function = call.Find("function");
        FUZZ_CHECK(function && function->FindString("arguments"), "a call without arguments");
        FUZZ_CHECK(json::Parse(*function->FindString("arguments")).has_value(),
                   "arguments that are no JSON");
      }
    }
    if (*role == "tool") {
      FUZZ_CHECK(message.FindString("tool_call_id") && message.FindString("content"),
                 "a tool message without its id or text");
    }
  }
  return 0;
}
