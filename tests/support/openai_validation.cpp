/*
 * Checks a parsed chat request by hand-written rules and reports the first broken one as a
 * message, with "" meaning that the check passed; each helper follows this convention, so callers
 * just return the first non-empty string. ValidateChatCompletionsRequest looks at the top-level
 * members and the model, then at messages, tools, tool choice and sampling values. Two sets carry
 * state between steps: the tool names that Tools collects for ToolChoice, and the call ids that
 * ToolCalls opens and later tool messages close. ValidatingOpenAI wraps this in a handler that
 * either passes the request on or answers with an error.
 */
#include "support/openai_validation.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <regex>
#include <set>
#include <string_view>

#include "json/parse.h"
#include "json/writer.h"

namespace tapwise::testing {
namespace {

using Keys = std::initializer_list<std::string_view>;

// "" when every member of `object` is one of `allowed`.
std::string UnknownMember(const json::Value& object, Keys allowed, std::string_view where) {
  for (const auto& [key, value] : object.as_object()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      // `where` is the path put before the member name, its dot included: "messages." and "foo"
      // give "messages.foo". Only the first unknown member is reported.
      return "Unrecognized request argument supplied: " + std::string(where) + key;
    }
  }
  return "";
}

// Takes the result of Find directly: an absent member is a null pointer and counts as not text.
bool IsText(const json::Value* v) { return v && v->is_string(); }

// Goes by prefix, so "o3-mini" matches while "gpt-4o" does not. Sampling uses the answer both
// ways: a match forbids "temperature", and no match forbids "reasoning_effort".
bool IsReasoningModel(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") ||
         model.starts_with("gpt-5");
}

// Content of every role but "user": a plain string or an array of text parts. An empty array
// passes here, unlike in UserContent.
std::string TextParts(const json::Value& content, std::string_view where) {
  if (content.is_string()) return "";
  if (!content.is_array()) return "Invalid type for '" + std::string(where) + "'";
  for (const json::Value& part : content.as_array()) {
    if (!part.is_object() || part.FindString("type") == nullptr ||
        *part.FindString("type") != "text" || !IsText(part.Find("text"))) {
      return "Invalid content part in '" + std::string(where) + "': only text parts are allowed";
    }
    if (auto bad = UnknownMember(part, {"type", "text"}, where); !bad.empty()) return bad;
  }
  return "";
}

std::string ImagePart(const json::Value& part) {
  const json::Value* image = part.Find("image_url");
  if (!image || !image->is_object() || !IsText(image->Find("url"))) {
    return "Missing required parameter: 'image_url.url'";
  }
  if (auto bad = UnknownMember(*image, {"url", "detail"}, "image_url."); !bad.empty()) return bad;
  static const std::regex kUrl(
      R"(^(https?://.+|data:image/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+)$)");
  if (!std::regex_match(image->Find("url")->as_string(), kUrl)) {
    return "Invalid 'image_url.url': expected an http(s) URL or a base64 image data URL";
  }
  return UnknownMember(part, {"type", "image_url"}, "");
}

std::string FilePart(const json::Value& part) {
  const json::Value* file = part.Find("file");
  if (!file || !file->is_object()) return "Missing required parameter: 'file'";
  if (auto bad = UnknownMember(*file, {"file_data", "file_id", "filename"}, "file.");
      !bad.empty()) {
    return bad;
  }
  const json::Value* data = file->Find("file_data");
  if (!IsText(data) && !IsText(file->Find("file_id"))) {
    return "Missing required parameter: 'file.file_data' or 'file.file_id'";
  }
  // A file given by "file_id" alone needs no name. As soon as "file_data" is text, the PDF prefix
  // and a "filename" are required, even if an id is there too.
  if (IsText(data)) {
    if (!data->as_string().starts_with("data:application/pdf;base64,")) {
      return "Invalid 'file.file_data': expected a base64 PDF data URL";
    }
    if (!IsText(file->Find("filename"))) return "Missing required parameter: 'file.filename'";
  }
  return UnknownMember(part, {"type", "file"}, "");
}

std::string UserContent(const json::Value& content) {
  if (content.is_string()) return "";
  if (!content.is_array() || content.as_array().empty()) {
    return "Invalid 'messages.content': expected a string or a non-empty array of parts";
  }
  for (const json::Value& part : content.as_array()) {
    const std::string* type = part.FindString("type");
    std::string bad;
    if (!type) {
      bad = "Missing required parameter: 'messages.content.type'";
    } else if (*type == "text") {
      bad = IsText(part.Find("text")) ? UnknownMember(part, {"type", "text"}, "")
                                      : "Missing required parameter: 'messages.content.text'";
    } else if (*type == "image_url") {
      bad = ImagePart(part);
    } else if (*type == "file") {
      bad = FilePart(part);
    } else {
      bad = "Invalid value: '" + *type +
            "'. Supported values are: 'text', 'image_url', 'input_audio', and 'file'.";
    }
    if (!bad.empty()) return bad;
  }
  return "";
}

// Besides checking the calls, adds their ids to `ids`, where Messages waits for the answers.
std::string ToolCalls(const json::Value& calls, std::set<std::string>& ids) {
  if (!calls.is_array() || calls.as_array().empty()) {
    return "Invalid 'messages.tool_calls': expected a non-empty array";
  }
  for (const json::Value& call : calls.as_array()) {
    const json::Value* function = call.Find("function");
    // The order of these tests matters: the id is known to be text before FindString("id") is
    // dereferenced, and "type" is known to exist before it is compared.
    if (!IsText(call.Find("id")) || call.FindString("id")->empty() || !call.FindString("type") ||
        *call.FindString("type") != "function" || !function || !IsText(function->Find("name")) ||
        !IsText(function->Find("arguments"))) {
      return "Invalid 'messages.tool_calls': each needs an id, type 'function' and a function "
             "with a name and arguments text";
    }
    if (auto bad = UnknownMember(call, {"id", "type", "function"}, "tool_calls."); !bad.empty()) {
      return bad;
    }
    // The arguments are a string that holds JSON, so they are parsed a second time here; only the
    // success of the parse counts, not its value.
    if (!json::Parse(*function->FindString("arguments"))) {
      return "Invalid 'messages.tool_calls.function.arguments': not JSON";
    }
    ids.insert(*call.FindString("id"));
  }
  return "";
}

// Roles, members and the tool-call sequence.
std::string Messages(const json::Value& messages) {
  if (!messages.is_array() || messages.as_array().empty()) {
    return "Invalid 'messages': empty array. Expected an array with minimum length 1";
  }
  std::set<std::string> open_calls;  // calls of the last assistant message not yet answered
  // True from an assistant message with calls through the tool messages after it; the tool branch
  // leaves it as it is and every other role sets it anew.
  bool in_tool_run = false;
  for (const json::Value& message : messages.as_array()) {
    const std::string* role = message.FindString("role");
    if (!message.is_object() || !role) return "Missing required parameter: 'messages.role'";
    const json::Value* content = message.Find("content");
    // Tested before the role is handled, so nothing but tool messages can come between calls and
    // their answers. With calls a and b, a tool message for a leaves {b}; a user message next is
    // refused, naming b. The set is sorted, so the id named is the smallest one open, not the
    // first one called.
    if (*role != "tool" && !open_calls.empty()) {
      return "An assistant message with 'tool_calls' must be followed by tool messages "
             "responding to each 'tool_call_id'. The following tool_call_ids did not have "
             "response messages: " +
             *open_calls.begin();
    }
    std::string bad;
    if (*role == "system" || *role == "developer") {
      bad = UnknownMember(message, {"role", "content", "name"}, "messages.");
      if (bad.empty()) bad = content ? TextParts(*content, "messages.content") : "Missing content";
      in_tool_run = false;
    } else if (*role == "user") {
      bad = UnknownMember(message, {"role", "content", "name"}, "messages.");
      if (bad.empty()) bad = content ? UserContent(*content) : "Missing content";
      in_tool_run = false;
    } else if (*role == "assistant") {
      bad =
          UnknownMember(message, {"role", "content", "name", "tool_calls", "refusal"}, "messages.");
      const json::Value* calls = message.Find("tool_calls");
      // open_calls is empty at this point because of the check at the top of the loop, so it will
      // hold the ids of this message alone.
      if (bad.empty() && calls) bad = ToolCalls(*calls, open_calls);
      // Absent or null content is accepted only beside "tool_calls"; content that is given is
      // checked in either case.
      if (bad.empty() && !calls && (!content || content->is_null())) {
        bad = "Invalid value for 'content': expected a string, got null.";
      }
      if (bad.empty() && content && !content->is_null()) {
        bad = TextParts(*content, "messages.content");
      }
      in_tool_run = calls != nullptr;
    } else if (*role == "tool") {
      bad = UnknownMember(message, {"role", "content", "tool_call_id"}, "messages.");
      const std::string* id = message.FindString("tool_call_id");
      // erase both tests and closes the call: it returns 0 for an unknown id and for a second
      // answer to the same call. It must stay last in the condition, since `id` may be null.
      if (bad.empty() && (!in_tool_run || !id || open_calls.erase(*id) == 0)) {
        bad =
            "Invalid parameter: messages with role 'tool' must be a response to a preceeding "
            "message with 'tool_calls'.";
      }
      if (bad.empty()) bad = content ? TextParts(*content, "messages.content") : "Missing content";
    } else {
      bad = "Invalid value: '" + *role +
            "'. Supported values are: 'system', 'assistant', 'user', 'function', 'tool', and "
            "'developer'.";
    }
    if (!bad.empty()) return bad;
  }
  // The check inside the loop needs a following message to run, so calls left open by the end of
  // the array are caught here.
  if (!open_calls.empty()) {
    return "An assistant message with 'tool_calls' must be followed by tool messages "
           "responding to each 'tool_call_id'. The following tool_call_ids did not have "
           "response messages: " +
           *open_calls.begin();
  }
  return "";
}

// Fills `names` for ToolChoice. Since an empty array is refused, `names` is empty after a pass
// only when the request has no "tools" at all.
std::string Tools(const json::Value& body, std::set<std::string>& names) {
  const json::Value* tools = body.Find("tools");
  if (!tools) return "";
  if (!tools->is_array() || tools->as_array().empty()) {
    return "Invalid 'tools': empty array. Expected an array with minimum length 1";
  }
  static const std::regex kName("^[a-zA-Z0-9_-]{1,64}$");
  for (const json::Value& tool : tools->as_array()) {
    const json::Value* function = tool.Find("function");
    if (!tool.FindString("type") || *tool.FindString("type") != "function" || !function ||
        !IsText(function->Find("name"))) {
      return "Missing required parameter: 'tools.function'";
    }
    // One to 64 letters, digits, "_" or "-": "get_weather" passes, "get weather" fails on the
    // space.
    if (!std::regex_match(*function->FindString("name"), kName)) {
      return "Invalid 'tools.function.name': string does not match pattern";
    }
    const json::Value* parameters = function->Find("parameters");
    if (parameters && !parameters->is_object())
      return "Invalid type for 'tools.function.parameters'";
    if (auto bad = UnknownMember(*function, {"name", "description", "parameters", "strict"},
                                 "tools.function.");
        !bad.empty()) {
      return bad;
    }
    names.insert(*function->FindString("name"));
  }
  return "";
}

std::string ToolChoice(const json::Value& body, const std::set<std::string>& names) {
  const json::Value* choice = body.Find("tool_choice");
  // Comes before the return for an absent "tool_choice", because "parallel_tool_calls" needs tools
  // by itself. Its presence is enough to be refused, whatever its value.
  if (body.Find("parallel_tool_calls") && names.empty()) {
    return "Invalid value for 'parallel_tool_calls': only allowed when 'tools' are specified.";
  }
  if (!choice) return "";
  if (names.empty())
    return "Invalid value for 'tool_choice': only allowed when 'tools' are specified.";
  if (choice->is_string()) {
    const std::string& s = choice->as_string();
    return s == "none" || s == "auto" || s == "required" ? "" : "Invalid value for 'tool_choice'";
  }
  // The object form, such as {"type":"function","function":{"name":"f"}}, must name one of the
  // tools collected before.
  const json::Value* function = choice->Find("function");
  const std::string* name = function ? function->FindString("name") : nullptr;
  if (!choice->FindString("type") || *choice->FindString("type") != "function" || !name) {
    return "Invalid value for 'tool_choice'";
  }
  return names.contains(*name) ? "" : "Invalid 'tool_choice': no function named '" + *name + "'";
}

std::string Sampling(const json::Value& body, const std::string& model) {
  const json::Value* stream = body.Find("stream");
  // "stream" must be the boolean true; absent, false and any other type all make "stream_options"
  // an error.
  if (body.Find("stream_options") && !(stream && stream->is_bool() && stream->as_bool())) {
    return "The 'stream_options' parameter is only allowed when 'stream' is enabled.";
  }
  if (const json::Value* limit = body.Find("max_completion_tokens")) {
    // is_number comes first so that as_number is called only on numbers. 0 fails the lower bound,
    // and 1.5 fails because trunc gives 1. Null is refused as well.
    if (!limit->is_number() || limit->as_number() < 1 ||
        limit->as_number() != std::trunc(limit->as_number())) {
      return "Invalid 'max_completion_tokens': expected an integer of at least 1";
    }
  }
  const json::Value* temperature = body.Find("temperature");
  // Tested before the range, so "o3" with temperature 1 is told that the parameter is unsupported,
  // not that the value is bad. Null passes for every model, as if the member were absent.
  if (temperature && IsReasoningModel(model) && !temperature->is_null()) {
    return "Unsupported parameter: 'temperature' is not supported with this model.";
  }
  if (temperature && !temperature->is_null() &&
      (!temperature->is_number() || temperature->as_number() < 0 || temperature->as_number() > 2)) {
    return "Invalid 'temperature': expected a number from 0 to 2";
  }
  if (const json::Value* top_p = body.Find("top_p")) {
    if (!top_p->is_number() || top_p->as_number() < 0 || top_p->as_number() > 1) {
      return "Invalid 'top_p': expected a number from 0 to 1";
    }
  }
  if (const json::Value* effort = body.Find("reasoning_effort")) {
    if (!IsReasoningModel(model)) {
      return "Unsupported parameter: 'reasoning_effort' is not supported with this model.";
    }
    if (!effort->is_string() || (effort->as_string() != "low" && effort->as_string() != "medium" &&
                                 effort->as_string() != "high")) {
      return "Invalid value for 'reasoning_effort'";
    }
  }
  // Either one string or an array of at most four strings; an empty array passes, null does not.
  if (const json::Value* stop = body.Find("stop")) {
    if (stop->is_array()) {
      if (stop->as_array().size() > 4) {
        return "Invalid 'stop': array too long. Expected an array with maximum length 4, but got "
               "an array with length " +
               std::to_string(stop->as_array().size()) + " instead.";
      }
      for (const json::Value& s : stop->as_array()) {
        if (!s.is_string()) return "Invalid type for 'stop'";
      }
    } else if (!stop->is_string()) {
      return "Invalid type for 'stop'";
    }
  }
  if (const json::Value* user = body.Find("user"); user && !user->is_string()) {
    return "Invalid type for 'user'";
  }
  return "";
}

}  // namespace

std::string ValidateChatCompletionsRequest(const json::Value& body) {
  // A body that is JSON but not an object gets the same message as one that does not parse.
  if (!body.is_object()) return "We could not parse the JSON body of your request.";
  // A new request member has to be added here first, or it is refused before any other check.
  // Listed members without a check of their own further down, such as "seed" or "metadata", pass
  // with any value.
  if (auto bad = UnknownMember(body,
                               {"model",
                                "messages",
                                "max_completion_tokens",
                                "max_tokens",
                                "stream",
                                "stream_options",
                                "temperature",
                                "top_p",
                                "stop",
                                "user",
                                "tools",
                                "tool_choice",
                                "parallel_tool_calls",
                                "reasoning_effort",
                                "n",
                                "seed",
                                "presence_penalty",
                                "frequency_penalty",
                                "response_format",
                                "metadata",
                                "store",
                                "service_tier"},
                               "");
      !bad.empty()) {
    return bad;
  }
  const std::string* model = body.FindString("model");
  if (!model || model->empty()) return "you must provide a model parameter";
  const json::Value* messages = body.Find("messages");
  if (!messages) return "Missing required parameter: 'messages'.";
  std::set<std::string> tool_names;
  // Both calls run, left to right, while the list is built, before the loop looks at either
  // result. An error in the messages is thus reported ahead of one in the tools, and tool_names is
  // filled by the time ToolChoice needs it.
  for (std::string bad : {Messages(*messages), Tools(body, tool_names)}) {
    if (!bad.empty()) return bad;
  }
  if (auto bad = ToolChoice(body, tool_names); !bad.empty()) return bad;
  return Sampling(body, *model);
}

ScriptHandler ValidatingOpenAI(ScriptHandler answer) {
  // The handler owns `answer`, so it can outlive this call.
  return [answer = std::move(answer)](const ReceivedRequest& request) {
    // Compares only the start of the target, so a query string after the path is accepted. A
    // method other than POST gets the 404 too.
    if (request.method != "POST" || !request.target.starts_with("/v1/chat/completions")) {
      return Script::Json(
          404, R"({"error":{"message":"Unknown request URL","type":"invalid_request_error"}})");
    }
    auto body = json::Parse(request.body);
    std::string bad = body ? ValidateChatCompletionsRequest(*body)
                           : "We could not parse the JSON body of your request.";
    // `answer` gets the request as received, not the parsed body.
    if (bad.empty()) return answer(request);
    json::Writer w;
    w.BeginObject();
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Null();
    w.Key("message");
    // The message may quote parts of the request, such as a role or a member name, so the body is
    // built by the writer and not pasted together like the fixed 404 text.
    w.String(bad);
    w.Key("param");
    w.Null();
    w.Key("type");
    w.String("invalid_request_error");
    w.EndObject();
    w.EndObject();
    return Script::Json(400, w.Take()).WithHeader("x-request-id", "req_invalid");
  };
}

}  // namespace tapwise::testing
