/*
 * Holds one content block as an ordered list of keys with raw JSON values, beside optional members
 * for what its deltas have added. Write merges the two: an accumulated value takes the place of
 * the field it belongs to, or goes to the end when there is no such field. MakeIncomplete rewrites
 * both sides into the incomplete form, so that a later Write needs no special case.
 */
#include "model/stream_block.h"

#include "json/document.h"
#include "json/writer.h"
#include "model/partial_json.h"

namespace tapwise::model {
namespace {

// Field values are raw JSON, so plain text has to be quoted and escaped before it can be stored as
// one.
std::string JsonString(std::string_view text) {
  json::Writer out;
  out.String(text);
  return out.Take();
}

// The number of elements of an array's JSON text; 0 for any other text.
size_t ArraySize(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  return doc && doc->root().is_array() ? doc->root().size() : 0;
}

}  // namespace

// The pointer leads into the vector and may dangle once SetField appends or EraseField removes a
// field.
const std::string* FindField(const JsonFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A known key keeps its position and a new one goes last. The value is later written unescaped, so
// it must be a whole JSON text.
void SetField(JsonFields& fields, std::string_view key, std::string_view raw) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = raw;
      return;
    }
  }
  fields.emplace_back(std::string(key), std::string(raw));
}

void EraseField(JsonFields& fields, std::string_view key) {
  std::erase_if(fields, [&](const auto& field) { return field.first == key; });
}

// Going through SetField keeps keys unique: members a=1, b=2, a=3 become a=3, b=2.
JsonFields FieldsOf(const json::Node& object) {
  JsonFields fields;
  if (!object.is_object()) return fields;
  for (json::Member m : object.members()) SetField(fields, m.key.as_string(), m.value.raw());
  return fields;
}

bool StreamBlock::TracksToolInput() const {
  return type == "tool_use" || type == "server_tool_use" || type == "mcp_tool_use";
}

// Parses the raw value to undo its escapes; a missing key or a value that is no string, such as
// null, gives an empty string.
std::string StreamBlock::InitialString(std::string_view key) const {
  if (const std::string* raw = FindField(fields, key)) {
    auto doc = json::Document::Parse(*raw);
    if (doc && doc->root().is_string()) return doc->root().as_string();
  }
  return std::string();
}

void StreamBlock::Write(json::Writer& out) const {
  // Each flag records that a value went out at its field's place, so the code after the loop does
  // not write the key twice.
  bool wrote_text = false, wrote_thinking = false, wrote_signature = false;
  bool wrote_citations = false, wrote_input = false;
  auto write_citations = [&] {
    out.BeginArray();
    for (const std::string& c : *citations) out.Raw(c);
    out.EndArray();
  };
  auto write_input = [&] {
    if (!input_json->empty() && json::Validate(*input_json)) {
      out.Raw(*input_json);
    } else if (auto partial = CompletePartialJSON(*input_json)) {
      out.Raw(*partial);  // as far as it goes, as the libraries parse it
    } else {
      out.BeginObject();
      out.EndObject();
    }
  };
  out.BeginObject();
  for (const auto& [key, raw] : fields) {
    out.Key(key);
    if (key == "text" && text) {
      out.String(*text);
      wrote_text = true;
    } else if (key == "thinking" && thinking) {
      out.String(*thinking);
      wrote_thinking = true;
    } else if (key == "signature" && signature) {
      // Kept as JSON text, unlike text and thinking, and so written without escaping.
      out.Raw(*signature);
      wrote_signature = true;
    } else if (key == "citations" && citations) {
      write_citations();
      wrote_citations = true;
    } else if (key == "input" && input_json) {
      write_input();
      wrote_input = true;
    } else {
      out.Raw(raw);
    }
  }
  if (text && !wrote_text) {
    out.Key("text");
    out.String(*text);
  }
  if (thinking && !wrote_thinking) {
    out.Key("thinking");
    out.String(*thinking);
  }
  if (signature && !wrote_signature) {
    out.Key("signature");
    out.Raw(*signature);
  }
  if (citations && !wrote_citations) {
    out.Key("citations");
    write_citations();
  }
  if (input_json && !wrote_input) {
    out.Key("input");
    write_input();
  }
  // Pieces that form whole JSON, such as {"k": 2}, are fully held by "input" and are not repeated
  // here.
  if (input_json && !input_json->empty() && !json::Validate(*input_json)) {
    out.Key("partial_json");
    out.String(*input_json);
  }
  if (!unknown_deltas.empty()) {
    out.Key("unknown_deltas");
    out.BeginArray();
    for (const std::string& d : unknown_deltas) out.Raw(d);
    out.EndArray();
  }
  out.EndObject();
}

size_t StreamBlock::SizeBound() const {
  size_t bound = 16;
  auto add = [&](std::string_view part) { bound += json::EscapedSizeBound(part) + 8; };
  for (const auto& [key, raw] : fields) {
    add(key);
    add(raw);
  }
  // A field that one of these replaces was already counted above, so both values enter the sum.
  for (const auto* part : {&text, &thinking, &signature, &input_json}) {
    if (*part) add(**part);
  }
  if (input_json) add(*input_json);  // kept again as partial_json when cut
  if (citations) {
    for (const std::string& c : *citations) add(c);
  }
  for (const std::string& d : unknown_deltas) add(d);
  return bound;
}

bool StreamBlock::MakeIncomplete() {
  if (type == "text") {
    const std::string* given = FindField(fields, "citations");
    // Citations from deltas take precedence over the block's own list; a null or missing list
    // counts as 0.
    const size_t count = citations ? citations->size() : given ? ArraySize(*given) : 0;
    if (count == 0) {
      citations.reset();
      SetField(fields, "citations", "null");
    }
  } else if (type == "thinking") {
    // Both have to go: Write would append a remaining signature, or copy a remaining field.
    signature.reset();
    EraseField(fields, "signature");
  } else if (TracksToolInput()) {
    if (const std::string* id = FindField(fields, "id")) {
      const std::string tool_use_id = *id;
      SetField(fields, "tool_use_id", tool_use_id);
    }
    EraseField(fields, "id");
    EraseField(fields, "input");
    SetField(fields, "partial_json", JsonString(input_json.value_or("")));
    // Reset only after the pieces were copied; otherwise Write would add "input" again.
    input_json.reset();
    if (type == "tool_use" && !FindField(fields, "toolset_name")) {
      SetField(fields, "toolset_name", "null");
    }
  } else {
    return false;
  }
  // Changed last, because the branches above test the old type. A second call would match none of
  // them and return false.
  type = "incomplete_" + type;
  SetField(fields, "type", JsonString(type));
  return true;
}

}  // namespace tapwise::model
