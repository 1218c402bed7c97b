#include "provider/openai_response.h"

#include <cmath>
#include <utility>

#include "json/format_v.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"

namespace tapwise::provider {
namespace {

json::Value MemberOrNull(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v ? *v : json::Value();
}

json::Object TextBlock(std::string text) {
  json::Object block;
  block["text"] = std::move(text);
  block["type"] = "text";
  return block;
}

// The "input" of a tool use block, from the function's "arguments".
json::Value ToolInput(const json::Value* arguments) {
  if (arguments && arguments->is_string()) {
    auto decoded = json::Parse(arguments->as_string());
    if (decoded && (decoded->is_object() || decoded->is_null())) return std::move(*decoded);
    return json::Object{{"raw", arguments->as_string()}};
  }
  if (arguments && arguments->is_object()) return *arguments;
  return json::Object{{"raw", arguments ? json::FormatV(*arguments) : std::string("<nil>")}};
}

void AppendToolUseBlocks(const json::Value& message, json::Array& blocks) {
  const json::Value* calls = message.Find("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const json::Value& call : calls->as_array()) {
    const json::Value* function = call.Find("function");
    if (!function || !function->is_object()) continue;
    json::Object block;
    block["id"] = MemberOrNull(call, "id");
    block["input"] = ToolInput(function->Find("arguments"));
    block["name"] = MemberOrNull(*function, "name");
    block["type"] = "tool_use";
    blocks.emplace_back(std::move(block));
  }
}

// The first choice, when "choices" is a non-empty array whose first element is an object.
const json::Value* FirstChoice(const json::Value& answer) {
  const json::Value* choices = answer.Find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const json::Value& first = choices->as_array().front();
  return first.is_object() ? &first : nullptr;
}

json::Value TranslateUsage(const json::Value& usage) {
  json::Object out;
  auto take = [&](std::string_view from, const char* to) {
    const json::Value* v = usage.Find(from);
    if (v && v->is_number()) out[to] = std::trunc(v->as_number());
  };
  take("prompt_tokens", "input_tokens");
  take("completion_tokens", "output_tokens");
  take("total_tokens", "total_tokens");
  return out;
}

}  // namespace

std::string anthropicStopReason(bool has_tool_call, std::string_view finish_reason) {
  if (has_tool_call) return "tool_use";
  if (finish_reason == "length") return "max_tokens";
  return "end_turn";
}

std::string transformOpenAIResponseToAnthropic(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::string(body);
  const json::Value answer = parsed->is_null() ? json::Value(json::Object{}) : *parsed;

  json::Array blocks;
  bool tool_use = false;
  std::string finish_reason;
  if (const json::Value* choice = FirstChoice(answer)) {
    if (const std::string* reason = choice->FindString("finish_reason")) finish_reason = *reason;
    const json::Value* message = choice->Find("message");
    if (message && message->is_object()) {
      const std::string* text = message->FindString("content");
      if (text && !text->empty()) blocks.emplace_back(TextBlock(*text));
      size_t before = blocks.size();
      AppendToolUseBlocks(*message, blocks);
      tool_use = blocks.size() > before;
    }
  }
  if (blocks.empty()) blocks.emplace_back(TextBlock(""));

  json::Object result{
      {"content", std::move(blocks)},
      {"id", MemberOrNull(answer, "id")},
      {"model", MemberOrNull(answer, "model")},
      {"role", "assistant"},
      {"stop_reason", anthropicStopReason(tool_use, finish_reason)},
      {"stop_sequence", nullptr},
      {"type", "message"},
  };
  const json::Value* usage = answer.Find("usage");
  if (usage && usage->is_object()) result["usage"] = TranslateUsage(*usage);
  return json::Encode(json::Value(std::move(result)));
}

}  // namespace tapwise::provider
