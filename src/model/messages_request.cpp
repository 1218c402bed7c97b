#include "model/messages_request.h"

#include <optional>
#include <vector>

#include "json/decode.h"
#include "json/document.h"
#include "json/writer.h"
#include "model/working_folder.h"

namespace tapwise::model {
namespace {

std::string TextOf(json::Node n) { return n.is_string() ? n.as_string() : std::string(); }

// One system block: its type, its text and its cache marker's type, when they are texts.
AnthropicSystemMessage ReadSystemBlock(json::Node block) {
  AnthropicSystemMessage out;
  if (!block.is_object()) return out;
  std::string scratch;
  for (json::Member m : block.members()) {
    std::string_view key = m.key.string_view(scratch);
    if (key == "type") {
      out.Type = TextOf(m.value);
    } else if (key == "text") {
      out.Text = TextOf(m.value);
    } else if (key == "cache_control" && m.value.is_object()) {
      CacheControl marker;
      for (json::Member c : m.value.members()) {
        if (c.key.string_view(scratch) == "type") marker.Type = TextOf(c.value);
      }
      out.CacheControl = marker;
    }
  }
  return out;
}

std::vector<AnthropicSystemMessage> ReadSystem(json::Node n) {
  std::vector<AnthropicSystemMessage> out;
  if (n.is_string()) {
    out.push_back(AnthropicSystemMessage{n.as_string(), "text", std::nullopt});
  } else if (n.is_array()) {
    for (json::Node block : n.elements()) out.push_back(ReadSystemBlock(block));
  }
  return out;
}

// The span of the last top-level "model" value, as offsets into the document's text.
std::optional<ByteSpan> ModelSpan(const json::Document& doc) {
  std::optional<ByteSpan> span;
  std::string scratch;
  for (json::Member m : doc.root().members()) {
    if (m.key.string_view(scratch) != "model") continue;
    std::string_view raw = m.value.raw();
    size_t begin = static_cast<size_t>(raw.data() - doc.text().data());
    span = ByteSpan{begin, begin + raw.size()};
  }
  return span;
}

// The same span found in the body's own bytes by a second scan, for a body whose document
// is a replaced copy (bytes inside strings are not checked by the scan). Keys are compared
// as written.
std::optional<ByteSpan> ModelSpanInRawBytes(std::string_view body) {
  std::vector<json::detail::NodeData> nodes;
  if (!json::detail::ParseNodes(body, &nodes) || nodes.empty()) return std::nullopt;
  std::optional<ByteSpan> span;
  // Key node, then the value's subtree; the next key follows that subtree.
  for (uint32_t i = 1; i + 1 < nodes.size() && i < nodes[0].next; i = nodes[i + 1].next) {
    const auto& key = nodes[i];
    const auto& value = nodes[i + 1];
    if (body.substr(key.begin, key.end - key.begin) == "\"model\"") {
      span = ByteSpan{value.begin, value.end};
    }
  }
  return span;
}

}  // namespace

base::Result<MessagesRequest> ReadMessagesRequest(std::string_view body,
                                                  const http::Headers::Map& headers) {
  auto doc = json::Document::ParseInPlace(body);
  if (!doc) return std::unexpected(doc.error());
  json::Node root = doc->root();
  if (!root.is_object()) return base::Fail(json::TypeError(root, "object").error(), "json");

  MessagesRequest out;
  AnthropicRequest& f = out.fields;
  std::string scratch;
  std::optional<json::Node> messages;
  for (json::Member m : root.members()) {
    std::string_view key = m.key.string_view(scratch);
    json::Node v = m.value;
    if (key == "model") {
      f.Model = TextOf(v);
    } else if (key == "stream") {
      f.Stream = v.is_bool() && v.as_bool();
    } else if (key == "max_tokens") {
      f.MaxTokens = v.as_int64().value_or(0);
    } else if (key == "temperature") {
      f.Temperature = v.is_number() ? v.as_double() : std::nullopt;
    } else if (key == "system") {
      f.System = ReadSystem(v);
    } else if (key == "messages") {
      messages = v;
    }
  }
  if (messages) out.working_folder = WorkingFolderOf(f.System, *messages);

  out.facts = std::make_shared<const RequestFacts>(ReadRequestFacts(root, headers));
  if (doc->spans_source()) {
    out.model_span = ModelSpan(*doc);
  } else {
    out.scrubbed = std::string(doc->text());
    out.model_span = ModelSpanInRawBytes(body);
  }
  return out;
}

std::string SpliceModel(std::string_view body, ByteSpan span, std::string_view model) {
  std::string quoted = json::Quote(model);
  std::string out;
  out.reserve(body.size() - (span.end - span.begin) + quoted.size());
  out.append(body.substr(0, span.begin));
  out.append(quoted);
  out.append(body.substr(span.end));
  return out;
}

}  // namespace tapwise::model
