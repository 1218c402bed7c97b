/*
 * Builds the OpenAI body one member at a time in convertAnthropicToOpenAI, which looks up each
 * Anthropic member, checks its type and hands the larger parts (tools, stop sequences, reasoning
 * effort) to the helpers above it. A member of the wrong JSON type is treated like a missing one,
 * so bad input leads to an omission or a default and not to an error. AddStop and AddTools write
 * straight into the shared body and append to the shared warnings, which therefore come in call
 * order: messages, then stop sequences, then tools.
 */
#include "provider/openai_request.h"

#include <cmath>
#include <optional>
#include <utility>

#include "base/hash.h"
#include "provider/openai_messages.h"

namespace tapwise::provider {
namespace {

// OpenAI takes at most this many stop sequences.
constexpr size_t kMaxStopSequences = 4;
// Longest end-user identifier sent as it is; longer ones (clients put whole session
// descriptions there) go as their SHA-256, still stable per user.
constexpr size_t kMaxUserLength = 64;

json::Object Member(std::string_view key, json::Value value) {
  json::Object object;
  object.emplace(key, std::move(value));
  return object;
}

bool HasType(const json::Value& v, std::string_view type) {
  const std::string* t = v.FindString("type");
  return t && *t == type;
}

// The result points into `object` and is valid only as long as that lives. A number sent as a
// string, such as "0.7", counts as absent.
const json::Value* NumberMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v && v->is_number() ? v : nullptr;
}

// Array properties without "items" get string items, which strict OpenAI schema checks ask
// for. Only the first level of properties is looked at.
json::Object RepairedProperties(const json::Value* properties) {
  // A missing or malformed "properties" becomes an empty object, so the function parameters hold
  // that key in every case.
  if (!properties || !properties->is_object()) return {};
  json::Object out = properties->as_object();
  for (auto& [name, definition] : out) {
    // For example {"type":"array"} becomes {"items":{"type":"string"},"type":"array"}. A "type"
    // given as a list, such as ["array","null"], does not match, because HasType compares a single
    // string.
    if (definition.is_object() && HasType(definition, "array") && !definition.Find("items")) {
      definition.as_object()["items"] = Member("type", "string");
    }
  }
  return out;
}

// Rebuilds the schema from "properties", "type" and "required"; other top-level keys of the
// Anthropic schema are not carried over.
json::Object FunctionParameters(const json::Value* schema) {
  static const json::Value kEmpty;
  // A tool without "input_schema" goes through the same lookups on a null value, finds nothing and
  // ends up as {"properties":{},"type":"object"}.
  if (!schema) schema = &kEmpty;
  json::Object parameters;
  parameters["properties"] = RepairedProperties(schema->Find("properties"));
  const std::string* type = schema->FindString("type");
  parameters["type"] = type && !type->empty() ? *type : std::string("object");
  const json::Value* required = schema->Find("required");
  // "required" is left out when missing or empty. Entries that are no strings are skipped, so
  // ["city", 1] becomes ["city"].
  if (required && required->is_array() && !required->as_array().empty()) {
    json::Array names;
    for (const json::Value& name : required->as_array()) {
      if (name.is_string()) names.push_back(name);
    }
    parameters["required"] = std::move(names);
  }
  return parameters;
}

// The result can be shorter than `tools`, even empty, and AddTools has to check for that. A tool
// without a name is skipped without a warning, since there is nothing to call it by.
json::Array ConvertTools(const json::Array& tools, std::vector<std::string>& warnings) {
  json::Array out;
  for (const json::Value& tool : tools) {
    const std::string* name = tool.FindString("name");
    if (!name || name->empty()) continue;
    // Anthropic's own server tools (web search, code execution, ...) have a versioned type
    // and no schema; OpenAI has nothing to run them with.
    const std::string* type = tool.FindString("type");
    // A tool without a type is an ordinary client tool, the same as "custom".
    if (type && *type != "custom") {
      warnings.push_back("tool '" + *name + "' of type '" + *type +
                         "' cannot be offered to OpenAI; left out");
      continue;
    }
    json::Object function;
    function["name"] = *name;
    function["parameters"] = FunctionParameters(tool.Find("input_schema"));
    const std::string* description = tool.FindString("description");
    if (description && !description->empty()) function["description"] = *description;
    json::Object entry;
    entry["function"] = std::move(function);
    entry["type"] = "function";
    out.emplace_back(std::move(entry));
  }
  return out;
}

// The OpenAI tool choice for an Anthropic one that is an object; null for none. (An optional
// value here sets off a false uninitialised-use warning in GCC 12.)
json::Value ConvertToolChoice(const json::Value& choice) {
  const std::string* type = choice.FindString("type");
  // The two APIs use different words for the same demand: "any" in Anthropic's, "required" in
  // OpenAI's, both meaning that some tool must be called.
  if (type && *type == "any") return json::Value("required");
  if (type && *type == "none") return json::Value("none");
  if (type && *type == "tool") {
    const std::string* name = choice.FindString("name");
    // A choice of one tool that does not say which gives null, and AddTools then writes no
    // "tool_choice".
    if (!name) return json::Value();
    json::Object function_choice;
    function_choice["function"] = Member("name", *name);
    function_choice["type"] = "function";
    return json::Value(std::move(function_choice));
  }
  // Reached by "auto", by a missing type and by types not known here.
  return json::Value("auto");
}

void AddTools(const json::Value& request, json::Object& out, std::vector<std::string>& warnings) {
  const json::Value* tools = request.Find("tools");
  if (!tools || !tools->is_array() || tools->as_array().empty()) return;
  json::Array functions = ConvertTools(tools->as_array(), warnings);
  // OpenAI refuses a tool choice and the parallel-call switch without tools.
  if (functions.empty()) return;
  out["tools"] = std::move(functions);
  const json::Value* choice = request.Find("tool_choice");
  // Anthropic keeps the parallel-call switch inside "tool_choice", so without that object neither
  // OpenAI member is written.
  if (!choice || !choice->is_object()) return;
  json::Value converted = ConvertToolChoice(*choice);
  if (!converted.is_null()) out["tool_choice"] = std::move(converted);
  // Looked up even when the choice itself converted to null, as the two are independent. Only a
  // literal true has an effect; otherwise the member is left out and OpenAI's default applies.
  const json::Value* serial = choice->Find("disable_parallel_tool_use");
  if (serial && serial->is_bool() && serial->as_bool()) out["parallel_tool_calls"] = false;
}

void AddStop(const json::Value& request, json::Object& out, std::vector<std::string>& warnings) {
  const json::Value* sequences = request.Find("stop_sequences");
  if (!sequences || !sequences->is_array()) return;
  json::Array stop;
  for (const json::Value& sequence : sequences->as_array()) {
    // Filtering comes before counting: five sequences of which one is empty leave four, which fit
    // without a warning.
    if (sequence.is_string() && !sequence.as_string().empty()) stop.push_back(sequence);
  }
  if (stop.size() > kMaxStopSequences) {
    warnings.push_back(std::to_string(stop.size()) +
                       " stop sequences given; OpenAI takes the first 4 only");
    // Cutting from the end keeps the client's order, so of six sequences the first four survive.
    stop.resize(kMaxStopSequences);
  }
  if (!stop.empty()) out["stop"] = std::move(stop);
}

// "low" below 4,096 thinking tokens, "medium" below 16,384, "high" from there.
std::optional<std::string> ReasoningEffort(const json::Value& request) {
  // Gives nullopt when thinking is not enabled or has no numeric budget; the caller then leaves
  // "reasoning_effort" out. At the borders, 4095 gives "low", 4096 gives "medium" and 16384 gives
  // "high".
  const json::Value* thinking = request.Find("thinking");
  if (!thinking || !HasType(*thinking, "enabled")) return std::nullopt;
  const json::Value* budget = NumberMember(*thinking, "budget_tokens");
  if (!budget) return std::nullopt;
  if (budget->as_number() < 4096) return "low";
  if (budget->as_number() < 16384) return "medium";
  return "high";
}

}  // namespace

// Compares case-sensitive prefixes, so variants such as "o3-mini" match too, while "gpt-4o" or a
// name with a vendor prefix in front does not.
bool IsReasoningModel(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") ||
         model.starts_with("gpt-5");
}

OpenAIRequest convertAnthropicToOpenAI(const json::Value& request) {
  OpenAIRequest out;
  json::Object& body = out.body;
  body["messages"] = ConvertMessages(request, out.warnings);
  const std::string* model = request.FindString("model");
  // The key is written even without a model, as an empty string; such a request is handled as one
  // for a non-reasoning model.
  body["model"] = model ? *model : std::string();
  const bool reasoning = model && IsReasoningModel(*model);

  if (const json::Value* max_tokens = NumberMember(request, "max_tokens")) {
    // Fractions go before the lower bound is tested: 100.9 is sent as 100, 50000 as 16384, and 0.5
    // becomes 0 and is left out.
    double limit =
        std::min(std::trunc(max_tokens->as_number()), static_cast<double>(kMaxCompletionTokens));
    if (limit >= 1) body["max_completion_tokens"] = limit;
  }
  const json::Value* stream = request.Find("stream");
  const bool streaming = stream && stream->is_bool() && stream->as_bool();
  body["stream"] = streaming;
  // OpenAI sends token counts in a stream only on request. Without this the stream translation
  // would have no usage to report and its final event would show zeros.
  if (streaming) body["stream_options"] = Member("include_usage", true);

  if (reasoning) {
    if (auto effort = ReasoningEffort(request)) body["reasoning_effort"] = *effort;
  } else {
    const json::Value* temperature = NumberMember(request, "temperature");
    // For models that are not reasoning ones the key is always present, as null when the client
    // gave no number.
    body["temperature"] = temperature ? *temperature : json::Value();
  }
  if (const json::Value* top_p = NumberMember(request, "top_p")) body["top_p"] = *top_p;
  AddStop(request, body, out.warnings);
  if (const json::Value* metadata = request.Find("metadata")) {
    const std::string* user = metadata->FindString("user_id");
    if (user && !user->empty()) {
      // The length is counted in bytes. A 64-byte identifier goes unchanged and a 65-byte one is
      // hashed; the hex digest is itself 64 characters long, so the result stays within the limit
      // either way.
      body["user"] = user->size() <= kMaxUserLength ? *user : base::Sha256Hex(*user);
    }
  }
  AddTools(request, body, out.warnings);
  return out;
}

}  // namespace tapwise::provider
