/*
 * Turns a recorded request and its answer into one span event whose attributes are JSON texts.
 * ContentEvent parses the two stored bodies and passes the parts it finds to PartsJSON,
 * InputMessages and OutputMessages. All three go through WriteParts, which writes one part per
 * content block. Text, tool arguments and tool results pass through credential redaction on the
 * way out, at whatever depth they are nested.
 */
#include "telemetry/message_content.h"

#include "base/credentials.h"
#include "json/document.h"
#include "json/writer.h"
#include "model/json_lookup.h"

namespace tapwise::telemetry {
namespace {

// A JSON value written again with every string redacted.
void WriteRedacted(json::Writer& w, json::Node n) {
  // Walks the value recursively and keeps its shape, so tool arguments stay JSON and are not
  // flattened into one string.
  switch (n.kind()) {
    case json::Node::Kind::kString:
      w.String(base::RedactCredentials(n.as_string()));
      return;
    case json::Node::Kind::kArray:
      w.BeginArray();
      for (json::Node e : n.elements()) WriteRedacted(w, e);
      w.EndArray();
      return;
    case json::Node::Kind::kObject:
      w.BeginObject();
      for (json::Member m : n.members()) {
        w.Key(m.key.as_string());
        WriteRedacted(w, m.value);
      }
      w.EndObject();
      return;
    default:
      // Only the remaining kinds get here, such as numbers, and they have no string to redact;
      // copying the source text keeps a number's digits exactly as they were written.
      w.Raw(n.raw());
  }
}

void TextPart(json::Writer& w, std::string_view type, const std::string& text) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("content");
  w.String(base::RedactCredentials(text));
  w.EndObject();
}

void WritePart(json::Writer& w, json::Node block) {
  const std::string type = model::StringMember(block, "type");
  // Text and thinking blocks return before the object below is opened, because TextPart opens and
  // closes its own.
  if (type == "text") return TextPart(w, "text", model::StringMember(block, "text"));
  if (type == "thinking") return TextPart(w, "reasoning", model::StringMember(block, "thinking"));
  w.BeginObject();
  if (type == "tool_use" || type == "server_tool_use") {
    w.Key("type");
    w.String("tool_call");
    w.Key("id");
    w.String(model::StringMember(block, "id"));
    w.Key("name");
    w.String(model::StringMember(block, "name"));
    // A call without input gets no "arguments" key at all, rather than an empty one.
    if (auto input = model::MemberOf(block, "input")) {
      w.Key("arguments");
      WriteRedacted(w, *input);
    }
  } else if (type == "tool_result") {
    w.Key("type");
    w.String("tool_call_response");
    w.Key("id");
    // The result carries the id of the call it answers, so a reader can pair it with the
    // "tool_call" part holding the same id.
    w.String(model::StringMember(block, "tool_use_id"));
    if (auto content = model::MemberOf(block, "content")) {
      w.Key("response");
      WriteRedacted(w, *content);
    }
  } else {
    // The rest of an unknown block is dropped: {"type":"image","source":{...}} becomes
    // {"type":"image"}, which keeps image data out of the event.
    w.Key("type");
    w.String(type);
  }
  w.EndObject();
}

// A plain string counts as a single text block: "hi" gives [{"type":"text","content":"hi"}].
// Content that is neither string nor array gives [], and array elements that are not objects are
// skipped.
void WriteParts(json::Writer& w, json::Node content) {
  w.BeginArray();
  if (content.is_string()) {
    TextPart(w, "text", content.as_string());
  } else if (content.is_array()) {
    for (json::Node block : content.elements()) {
      if (block.is_object()) WritePart(w, block);
    }
  }
  w.EndArray();
}

// Expects an array; ContentEvent checks that before calling.
std::string InputMessages(json::Node messages) {
  json::Writer w;
  w.BeginArray();
  for (json::Node m : messages.elements()) {
    if (!m.is_object()) continue;
    w.BeginObject();
    w.Key("role");
    w.String(model::StringMember(m, "role"));
    w.Key("parts");
    if (auto content = model::MemberOf(m, "content")) {
      WriteParts(w, *content);
    } else {
      // The "parts" key is already written, so a value has to follow it or the JSON would be
      // broken.
      w.BeginArray();
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// An answer is a single message, but it is wrapped in an array to have the same outer shape as the
// input messages.
std::string OutputMessages(json::Node answer) {
  json::Writer w;
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("parts");
  if (auto content = model::MemberOf(answer, "content")) {
    WriteParts(w, *content);
  } else {
    w.BeginArray();
    w.EndArray();
  }
  w.Key("finish_reason");
  w.String(model::StringMember(answer, "stop_reason"));
  w.EndObject();
  w.EndArray();
  return w.Take();
}

}  // namespace

std::string PartsJSON(std::string_view content_json) {
  auto doc = json::Document::Parse(content_json);
  if (!doc) return "[]";
  json::Writer w;
  WriteParts(w, doc->root());
  return w.Take();
}

SpanEvent ContentEvent(const model::RequestLog& record, int64_t time_ns) {
  SpanEvent event{std::string(kContentEventName), time_ns, {}};
  auto request = json::Document::Parse(record.BodyJSON());
  // A request body that does not parse, or is not an object, costs only the two request
  // attributes; the answer below is still tried.
  if (request && request->root().is_object()) {
    if (auto system = model::MemberOf(request->root(), "system")) {
      // PartsJSON takes JSON text, so the member's raw text is handed over and parsed again there.
      // This covers both a system string and an array of blocks.
      event.attributes.push_back({"gen_ai.system_instructions", PartsJSON(system->raw())});
    }
    if (auto messages = model::MemberOf(request->root(), "messages");
        messages && messages->is_array()) {
      event.attributes.push_back({"gen_ai.input.messages", InputMessages(*messages)});
    }
  }
  if (record.Response) {
    auto answer = json::Document::Parse(record.Response->BodyJSON());
    if (answer && answer->root().is_object()) {
      event.attributes.push_back({"gen_ai.output.messages", OutputMessages(answer->root())});
    }
  }
  return event;
}

}  // namespace tapwise::telemetry
