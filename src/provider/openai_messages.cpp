#include "provider/openai_messages.h"

#include <algorithm>
#include <optional>
#include <utility>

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

std::string TypeOf(const json::Value& block) {
  const std::string* type = block.FindString("type");
  return type ? *type : std::string();
}

std::string TextMember(const json::Value& object, std::string_view key) {
  const std::string* text = object.FindString(key);
  return text ? *text : std::string();
}

json::Object TextPart(std::string text) {
  json::Object part;
  part["text"] = std::move(text);
  part["type"] = "text";
  return part;
}

json::Object Message(std::string_view role, json::Value content) {
  json::Object message;
  message["content"] = std::move(content);
  message["role"] = std::string(role);
  return message;
}

// Texts of the text blocks of a content array (or the content itself when it is a text),
// joined by `separator`.
std::string JoinedText(const json::Value& content, std::string_view separator) {
  if (content.is_string()) return content.as_string();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const json::Value& block : content.as_array()) {
    if (TypeOf(block) != "text" || !block.FindString("text")) continue;
    if (!first) out += separator;
    out += TextMember(block, "text");
    first = false;
  }
  return out;
}

std::string DataUrl(const json::Value& source) {
  return "data:" + TextMember(source, "media_type") + ";base64," + TextMember(source, "data");
}

// An image block as an "image_url" part; nullopt when its source cannot be expressed.
std::optional<json::Object> ImagePart(const json::Value& block) {
  const json::Value* source = block.Find("source");
  std::string kind = source ? TypeOf(*source) : "";
  std::string url;
  if (kind == "base64") url = DataUrl(*source);
  if (kind == "url") url = TextMember(*source, "url");
  if (url.empty()) return std::nullopt;
  json::Object part;
  part["image_url"] = Member("url", std::move(url));
  part["type"] = "image_url";
  return part;
}

// A document block as a "file" part (PDF) or a text part (text documents); nullopt when its
// source cannot be expressed.
std::optional<json::Object> DocumentPart(const json::Value& block) {
  const json::Value* source = block.Find("source");
  if (!source) return std::nullopt;
  std::string kind = TypeOf(*source);
  if (kind == "text") return TextPart(TextMember(*source, "data"));
  if (kind == "content") {
    const json::Value* content = source->Find("content");
    return TextPart(content ? JoinedText(*content, "\n") : std::string());
  }
  if (kind != "base64" || TextMember(*source, "media_type") != "application/pdf") {
    return std::nullopt;
  }
  std::string title = TextMember(block, "title");
  json::Object file;
  file["file_data"] = DataUrl(*source);
  file["filename"] = title.empty() ? std::string("document.pdf") : title;
  json::Object part;
  part["file"] = std::move(file);
  part["type"] = "file";
  return part;
}

class Translator {
 public:
  explicit Translator(std::vector<std::string>& warnings) : warnings_(warnings) {}

  void System(const json::Value& system) {
    std::string text = JoinedText(system, "\n\n");
    if (system.is_array() ? system.as_array().empty() : text.empty()) return;
    out_.emplace_back(Message("system", std::move(text)));
  }

  void Add(const json::Value& message) {
    std::string role = TextMember(message, "role");
    static const json::Value kNone;
    const json::Value* found = message.Find("content");
    const json::Value& content = found ? *found : kNone;
    if (role == "assistant") {
      Assistant(content);
    } else if (role == "system") {
      out_.emplace_back(Message("system", JoinedText(content, "\n")));
      calls_.clear();
    } else {
      User(role, content);
    }
  }

  json::Array Take() { return std::move(out_); }

 private:
  void Warn(std::string what) { warnings_.push_back(std::move(what)); }

  void Assistant(const json::Value& content) {
    calls_.clear();
    std::string text = content.is_string() ? content.as_string() : std::string();
    bool has_text = content.is_string();
    json::Array tool_calls;
    if (content.is_array()) {
      for (const json::Value& block : content.as_array()) {
        std::string type = TypeOf(block);
        if (type == "text") {
          if (has_text) text += "\n";
          text += TextMember(block, "text");
          has_text = true;
        } else if (type == "tool_use") {
          tool_calls.emplace_back(ToolCall(block));
        } else if (type != "thinking" && type != "redacted_thinking") {
          Warn("assistant content of type '" + type + "' cannot be sent to OpenAI; left out");
        }
      }
    }
    json::Object message;
    // OpenAI takes a null content only beside tool calls.
    if (has_text || tool_calls.empty()) {
      message["content"] = std::move(text);
    } else {
      message["content"] = nullptr;
    }
    message["role"] = "assistant";
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    out_.emplace_back(std::move(message));
  }

  json::Object ToolCall(const json::Value& block) {
    std::string id = TextMember(block, "id");
    calls_.push_back(id);
    const json::Value* input = block.Find("input");
    json::Object function;
    function["arguments"] = json::Encode(input ? *input : json::Value(json::Object{}));
    function["name"] = TextMember(block, "name");
    json::Object call;
    call["function"] = std::move(function);
    call["id"] = std::move(id);
    call["type"] = "function";
    return call;
  }

  void User(const std::string& role, const json::Value& content) {
    if (!content.is_array()) {
      calls_.clear();
      if (content.is_string()) {
        out_.emplace_back(Message(role, content));
      } else {
        Warn("message content that is neither a text nor a list of blocks; left out");
      }
      return;
    }
    std::vector<const json::Value*> results;
    json::Array parts;
    for (const json::Value& block : content.as_array()) {
      if (TypeOf(block) == "tool_result") {
        results.push_back(&block);
      } else {
        AppendPart(block, parts);
      }
    }
    json::Array carried = ToolMessages(results);
    calls_.clear();
    carried.insert(carried.end(), parts.begin(), parts.end());
    if (carried.empty()) return;
    if (carried.size() == 1 && TypeOf(carried[0]) == "text") {
      out_.emplace_back(Message(role, TextMember(carried[0], "text")));
    } else {
      out_.emplace_back(Message(role, std::move(carried)));
    }
  }

  // Appends one "tool" message per result, in the order of the calls they answer (results
  // for ids the previous assistant message did not call come last, in their own order).
  // Returns the parts of the user message that carries the results' images and files.
  json::Array ToolMessages(std::vector<const json::Value*> results) {
    auto rank = [this](const json::Value* result) {
      auto at = std::find(calls_.begin(), calls_.end(), TextMember(*result, "tool_use_id"));
      return at - calls_.begin();
    };
    std::stable_sort(results.begin(), results.end(),
                     [&](const json::Value* a, const json::Value* b) { return rank(a) < rank(b); });
    json::Array carried;
    for (const json::Value* result : results) {
      std::string id = TextMember(*result, "tool_use_id");
      json::Array attachments;
      std::string text = ResultText(*result, attachments);
      const json::Value* is_error = result->Find("is_error");
      if (is_error && is_error->is_bool() && is_error->as_bool()) text = "Error: " + text;
      json::Object message;
      message["content"] = std::move(text);
      message["role"] = "tool";
      message["tool_call_id"] = id;
      out_.emplace_back(std::move(message));
      if (attachments.empty()) continue;
      carried.emplace_back(TextPart("Attachments of the result of tool call " + id + ":"));
      carried.insert(carried.end(), attachments.begin(), attachments.end());
    }
    return carried;
  }

  // The text of a tool result. Its images and PDF documents, which tool messages cannot
  // hold, are appended to `attachments` as parts.
  std::string ResultText(const json::Value& result, json::Array& attachments) {
    const json::Value* content = result.Find("content");
    if (!content || content->is_null()) return "";
    if (content->is_string()) return content->as_string();
    if (!content->is_array()) return json::Encode(*content);
    std::string text;
    for (const json::Value& block : content->as_array()) {
      std::string type = TypeOf(block);
      std::string piece = json::Encode(block);
      if (type == "text") piece = TextMember(block, "text");
      if (type == "image" || type == "document") {
        auto part = type == "image" ? ImagePart(block) : DocumentPart(block);
        if (!part) {
          Warn("a tool result's " + type + " has a source OpenAI cannot take; left out");
          continue;
        }
        if (TypeOf(json::Value(*part)) != "text") {
          attachments.emplace_back(std::move(*part));
          continue;
        }
        piece = TextMember(json::Value(*part), "text");
      }
      if (!text.empty()) text += "\n";
      text += piece;
    }
    return text;
  }

  void AppendPart(const json::Value& block, json::Array& parts) {
    std::string type = TypeOf(block);
    std::optional<json::Object> part;
    if (type == "text") part = TextPart(TextMember(block, "text"));
    if (type == "image") part = ImagePart(block);
    if (type == "document") part = DocumentPart(block);
    if (type == "thinking" || type == "redacted_thinking") return;
    if (part) {
      parts.emplace_back(std::move(*part));
    } else {
      Warn("user content of type '" + type + "' cannot be sent to OpenAI; left out");
    }
  }

  std::vector<std::string>& warnings_;
  json::Array out_;
  std::vector<std::string> calls_;  // ids of the tool calls of the last assistant message
};

}  // namespace

json::Array ConvertMessages(const json::Value& request, std::vector<std::string>& warnings) {
  Translator translator(warnings);
  if (const json::Value* system = request.Find("system")) translator.System(*system);
  const json::Value* messages = request.Find("messages");
  if (messages && messages->is_array()) {
    for (const json::Value& message : messages->as_array()) translator.Add(message);
  }
  return translator.Take();
}

}  // namespace tapwise::provider
