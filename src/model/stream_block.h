// One content block of a streamed message as its events build it (StreamAccumulator): the
// block content_block_start gave, with the parts its deltas grow kept apart until it is
// written (texts and tool-input pieces appended, citations collected, the signature
// replaced), and the form the official client libraries give a block that the stream closed
// as incomplete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tapwise::json {
class Node;
class Writer;
}  // namespace tapwise::json

namespace tapwise::model {

// Members of a JSON object in their order: key and the value's JSON text.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

// The value's JSON text of `key`, or nullptr when there is none.
const std::string* FindField(const JsonFields& fields, std::string_view key);
// Replaces the value of `key` in its place, or adds it last.
void SetField(JsonFields& fields, std::string_view key, std::string_view raw);
void EraseField(JsonFields& fields, std::string_view key);
// The members of a JSON object, none for any other value; of equal keys the last value
// wins, in the first one's place.
JsonFields FieldsOf(const json::Node& object);

struct StreamBlock {
  std::string type;
  JsonFields fields;  // as content_block_start gave them, with what deltas replace whole
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> signature;               // JSON text
  std::optional<std::vector<std::string>> citations;  // JSON texts
  std::optional<std::string> input_json;              // the input_json_delta pieces
  std::vector<std::string> unknown_deltas;            // JSON texts

  // tool_use, server_tool_use and mcp_tool_use: the blocks whose input the
  // input_json_delta pieces build.
  bool TracksToolInput() const;
  // The string that member `key` held as content_block_start gave it; "" when none.
  std::string InitialString(std::string_view key) const;

  // Writes the block as a JSON object: its members in their order with the deltas applied,
  // the grown parts it did not have at the end. The input is what the pieces add up to: {}
  // when there were none, and when they are no whole JSON text (a stream cut short) they are
  // parsed as far as they go (CompletePartialJSON) and kept beside as "partial_json".
  // Deltas of a type the libraries do not know are kept under "unknown_deltas".
  void Write(json::Writer& out) const;
  // At least the size of what Write writes.
  size_t SizeBound() const;

  // Turns the block into the form a message's incomplete_content holds: "incomplete_text"
  // (citations null when there are none), "incomplete_thinking" (without its signature),
  // and "incomplete_tool_use", "incomplete_server_tool_use", "incomplete_mcp_tool_use" (the
  // id as "tool_use_id", the pieces as they came as "partial_json" in place of the input,
  // and for a tool_use its "toolset_name", null when it has none). False, with the block
  // unchanged, for a block of any other type: the libraries keep no incomplete form of it.
  bool MakeIncomplete();
};

}  // namespace tapwise::model
