#include "provider/openai_request.h"

#include <string>
#include <utility>

#include "base/trim.h"
#include "json/format_v.h"
#include "json/writer.h"

namespace tapwise::provider {
namespace {

// Objects are built member by member throughout: brace lists of values set off a false
// uninitialised-use warning in GCC 12.
json::Object Member(std::string_view key, json::Value value) {
  json::Object object;
  object.emplace(key, std::move(value));
  return object;
}

json::Object TextMessage(std::string content, std::string role) {
  json::Object message;
  message["content"] = std::move(content);
  message["role"] = std::move(role);
  return message;
}

bool HasType(const json::Value& v, std::string_view type) {
  const std::string* t = v.FindString("type");
  return t && *t == type;
}

// The text a "tool_result" block stands for, from its "content" member.
std::string toolResultText(const json::Value* content) {
  if (!content) return "";
  if (content->is_string()) return content->as_string();
  if (content->is_array()) {
    std::string out;
    for (const json::Value& item : content->as_array()) {
      if (!item.is_object()) continue;
      if (HasType(item, "text")) {
        if (const std::string* text = item.FindString("text")) out += *text + "\n";
      } else if (const json::Value* text = item.Find("text")) {
        out += json::FormatV(*text) + "\n";
      } else {
        out += json::Encode(item) + "\n";
      }
    }
    return out;
  }
  if (content->is_object() && HasType(*content, "text")) {
    const std::string* text = content->FindString("text");
    return text ? *text : "";
  }
  return json::Encode(*content);
}

bool HoldsToolResult(const json::Value& content) {
  if (!content.is_array()) return false;
  for (const json::Value& block : content.as_array()) {
    if (block.is_object() && HasType(block, "tool_result")) return true;
  }
  return false;
}

std::string toolResultContent(const json::Array& blocks) {
  std::string out;
  for (const json::Value& block : blocks) {
    if (!block.is_object()) continue;
    if (HasType(block, "text")) {
      if (const std::string* text = block.FindString("text")) out += *text + "\n";
    } else if (HasType(block, "tool_result")) {
      const std::string* id = block.FindString("tool_use_id");
      out += "Tool result for " + (id ? *id : std::string()) + ":\n" +
             toolResultText(block.Find("content")) + "\n";
    }
  }
  return std::string(base::TrimSpace(out));
}

void AppendLine(std::string& out, const std::string& text) {
  if (!out.empty()) out += "\n";
  out += text;
}

std::string messageContent(const model::AnthropicMessage& message) {
  const json::Value& content = message.Content;
  if (HoldsToolResult(content)) return toolResultContent(content.as_array());
  std::string out;
  if (content.is_array()) {
    for (const json::Value& block : content.as_array()) {
      const std::string* text = block.FindString("text");
      if (block.is_object() && HasType(block, "text") && text) AppendLine(out, *text);
    }
  } else {
    for (const model::AnthropicContentBlock& block : message.GetContentBlocks()) {
      if (block.Type == "text") AppendLine(out, block.Text);
    }
  }
  return out.empty() ? "..." : out;
}

json::Array convertMessages(const model::AnthropicRequest& request) {
  json::Array messages;
  if (!request.System.empty()) {
    std::string system;
    for (size_t i = 0; i < request.System.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += request.System[i].Text;
    }
    messages.emplace_back(TextMessage(std::move(system), "system"));
  }
  if (!request.Messages) return messages;
  for (const model::AnthropicMessage& message : *request.Messages) {
    messages.emplace_back(TextMessage(messageContent(message), message.Role));
  }
  return messages;
}

// Array properties without "items" get string items, which strict OpenAI schema checks ask
// for. Only the first level of properties is looked at.
void repairArrayItems(json::Object& properties) {
  for (auto& [name, definition] : properties) {
    if (definition.is_object() && HasType(definition, "array") && !definition.Find("items")) {
      definition.as_object()["items"] = Member("type", "string");
    }
  }
}

json::Array convertTools(std::vector<model::Tool>& tools) {
  json::Array out;
  for (model::Tool& tool : tools) {
    if (tool.Name.empty()) continue;
    model::InputSchema& schema = tool.InputSchema;
    json::Object properties;
    if (schema.Properties) {
      repairArrayItems(*schema.Properties);
      properties = *schema.Properties;
    }
    json::Object parameters;
    parameters["properties"] = std::move(properties);
    parameters["type"] = schema.Type.empty() ? std::string("object") : schema.Type;
    if (!schema.Required.empty()) {
      json::Array required(schema.Required.begin(), schema.Required.end());
      parameters["required"] = std::move(required);
    }
    json::Object function;
    function["name"] = tool.Name;
    function["parameters"] = std::move(parameters);
    if (!tool.Description.empty()) function["description"] = tool.Description;
    json::Object entry;
    entry["function"] = std::move(function);
    entry["type"] = "function";
    out.emplace_back(std::move(entry));
  }
  return out;
}

// The OpenAI tool choice for an Anthropic one that is an object; nullopt for none.
std::optional<json::Value> convertToolChoice(const json::Value& choice) {
  const std::string* type = choice.FindString("type");
  if (type && *type == "any") return json::Value("required");
  if (type && *type == "tool") {
    const std::string* name = choice.FindString("name");
    if (!name) return std::nullopt;
    json::Object function_choice;
    function_choice["function"] = Member("name", *name);
    function_choice["type"] = "function";
    return std::optional<json::Value>(std::in_place, std::move(function_choice));
  }
  return json::Value("auto");
}

bool IsReasoningModel(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3");
}

}  // namespace

json::Object convertAnthropicToOpenAI(model::AnthropicRequest& request) {
  json::Object result;
  result["messages"] = convertMessages(request);
  if (request.MaxTokens > kMaxCompletionTokens) request.MaxTokens = kMaxCompletionTokens;
  result["max_completion_tokens"] = json::Value(static_cast<double>(request.MaxTokens));
  result["model"] = request.Model;
  result["stream"] = request.Stream;
  if (request.Stream) result["stream_options"] = Member("include_usage", true);
  if (!IsReasoningModel(request.Model)) {
    result["temperature"] = request.Temperature ? json::Value(*request.Temperature) : json::Value();
  }
  if (!request.Tools.empty()) {
    result["tools"] = convertTools(request.Tools);
    if (request.ToolChoice.is_object()) {
      if (auto choice = convertToolChoice(request.ToolChoice)) result["tool_choice"] = *choice;
    }
  }
  return result;
}

}  // namespace tapwise::provider
