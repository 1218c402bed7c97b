/*
 * Parses a complete OpenAI answer, collects content blocks from its first choice and encodes them
 * as one Anthropic message. Blocks are added in a fixed order: text, refusal, then tool uses. What
 * was added decides the stop reason, so AnthropicStopReason runs after the blocks are complete.
 * Counts pass through TokenUsage, which ReadOpenAIUsage fills and either UsageObject or
 * WriteAnthropicUsage writes out.
 */
#include "provider/openai_response.h"

#include <algorithm>
#include <utility>

#include "base/number_cast.h"
#include "json/format_v.h"
#include "json/parse.h"

namespace tapwise::provider {
namespace {

// A missing member becomes an explicit null, so the keys of the answer do not depend on what the
// server sent.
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
  // OpenAI sends arguments as JSON text inside a string, whereas Anthropic wants the decoded
  // object. The text {"city":"Oslo"} becomes that object and null stays null, but [1] or text cut
  // off in the middle is kept unparsed under "raw", so the client still sees what the model wrote.
  if (arguments && arguments->is_string()) {
    auto decoded = json::Parse(arguments->as_string());
    if (decoded && (decoded->is_object() || decoded->is_null())) return std::move(*decoded);
    return json::Object{{"raw", arguments->as_string()}};
  }
  // Arguments that arrive already decoded are passed on as they are.
  if (arguments && arguments->is_object()) return *arguments;
  // What is left is a missing value, which gives {"raw":"<nil>"}, or one of another type such as a
  // number, kept in its printed form.
  return json::Object{{"raw", arguments ? json::FormatV(*arguments) : std::string("<nil>")}};
}

// Appends behind the blocks already present and returns no count; the caller compares sizes to see
// whether a call was kept.
void AppendToolUseBlocks(const json::Value& message, json::Array& blocks,
                         std::vector<std::string>* warnings) {
  const json::Value* calls = message.Find("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const json::Value& call : calls->as_array()) {
    const std::string* type = call.FindString("type");
    const json::Value* function = call.Find("function");
    // A call without a type is taken for a function call. It still needs a "function" object,
    // because name and arguments come from there.
    if ((type && *type != "function") || !function || !function->is_object()) {
      if (warnings && call.is_object()) {
        warnings->push_back("OpenAI tool call of type '" + (type ? *type : std::string()) +
                            "' has no Anthropic form; dropped");
      }
      continue;
    }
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
  // The pointer leads into `answer`, which has to outlive it.
  const json::Value* choices = answer.Find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const json::Value& first = choices->as_array().front();
  return first.is_object() ? &first : nullptr;
}

// Has the same four keys as WriteAnthropicUsage, which serves the stream; a change to one belongs
// in the other as well.
json::Object UsageObject(const TokenUsage& usage) {
  json::Object out;
  out["cache_creation_input_tokens"] = 0;
  out["cache_read_input_tokens"] = static_cast<double>(usage.cache_read);
  out["input_tokens"] = static_cast<double>(usage.input);
  out["output_tokens"] = static_cast<double>(usage.output);
  return out;
}

}  // namespace

std::optional<int64_t> CountMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return base::TruncateToInt64(v->as_number());
}

// OpenAI's prompt count includes the cached tokens, while Anthropic counts them apart. With 1000
// prompt tokens of which 200 were cached, cache_read becomes 200 and input 800.
void ReadOpenAIUsage(const json::Value& openai_usage, TokenUsage& usage) {
  std::optional<int64_t> prompt = CountMember(openai_usage, "prompt_tokens");
  std::optional<int64_t> cached;
  if (const json::Value* details = openai_usage.Find("prompt_tokens_details")) {
    cached = CountMember(*details, "cached_tokens");
  }
  if (prompt || cached) {
    // When only the cached count arrives, the prompt total is recovered from the earlier split:
    // input 1000 and cache_read 0, followed by 300 cached, gives 700 and 300.
    int64_t total = prompt.value_or(usage.input + usage.cache_read);
    // Clamping keeps a cached count larger than the prompt from making input negative: 1500 cached
    // of 1000 gives 1000 read and 0 input. The upper bound is raised to 0 at least, since
    // std::clamp needs its bounds in order.
    usage.cache_read = std::clamp<int64_t>(cached.value_or(0), 0, std::max<int64_t>(total, 0));
    usage.input = total - usage.cache_read;
  }
  if (auto output = CountMember(openai_usage, "completion_tokens")) usage.output = *output;
}

void WriteAnthropicUsage(json::Writer& w, const TokenUsage& usage) {
  w.BeginObject();
  w.Key("cache_creation_input_tokens");
  w.Int(0);
  w.Key("cache_read_input_tokens");
  w.Int(usage.cache_read);
  w.Key("input_tokens");
  w.Int(usage.input);
  w.Key("output_tokens");
  w.Int(usage.output);
  w.EndObject();
}

std::string AnthropicStopReason(std::string_view finish_reason, bool has_tool_call, bool refused) {
  // The order of these tests is the precedence. A refusal wins even if the finish reason is
  // "stop", and "length" wins over a tool call, whose arguments may have been cut off.
  if (refused || finish_reason == "content_filter") return "refusal";
  if (finish_reason == "length") return "max_tokens";
  // A finish for tool calls whose calls were all dropped has nothing for the client to run.
  return has_tool_call ? "tool_use" : "end_turn";
}

std::string transformOpenAIResponseToAnthropic(std::string_view body,
                                               std::vector<std::string>* warnings) {
  auto parsed = json::Parse(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::string(body);
  // A body of just null is handled as an empty object and gives a complete message with one empty
  // text block.
  const json::Value answer = parsed->is_null() ? json::Value(json::Object{}) : *parsed;

  json::Array blocks;
  bool tool_use = false;
  bool refused = false;
  std::string finish_reason;
  if (const json::Value* choice = FirstChoice(answer)) {
    if (const std::string* reason = choice->FindString("finish_reason")) finish_reason = *reason;
    const json::Value* message = choice->Find("message");
    if (message && message->is_object()) {
      // Content is null in many answers that consist of tool calls; no text block is added then.
      const std::string* text = message->FindString("content");
      if (text && !text->empty()) blocks.emplace_back(TextBlock(*text));
      const std::string* refusal = message->FindString("refusal");
      if (refusal && !refusal->empty()) {
        blocks.emplace_back(TextBlock(*refusal));
        refused = true;
      }
      // Only growth during the next call counts as tool use. With one text block before and one
      // call dropped the size stays 1, and the stop reason is not "tool_use".
      size_t before = blocks.size();
      AppendToolUseBlocks(*message, blocks, warnings);
      tool_use = blocks.size() > before;
    }
  }
  // The message carries at least one block, even when the answer had no choice, no text and no
  // usable call.
  if (blocks.empty()) blocks.emplace_back(TextBlock(""));

  // The counts stay zero when the answer has no usage object.
  TokenUsage usage;
  const json::Value* upstream_usage = answer.Find("usage");
  if (upstream_usage && upstream_usage->is_object()) ReadOpenAIUsage(*upstream_usage, usage);

  json::Object result{
      {"content", std::move(blocks)},
      {"id", MemberOrNull(answer, "id")},
      {"model", MemberOrNull(answer, "model")},
      {"role", "assistant"},
      {"stop_reason", AnthropicStopReason(finish_reason, tool_use, refused)},
      {"stop_sequence", nullptr},
      {"type", "message"},
      {"usage", UsageObject(usage)},
  };
  return json::Encode(json::Value(std::move(result)));
}

}  // namespace tapwise::provider
