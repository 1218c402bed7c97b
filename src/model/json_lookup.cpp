/*
 * Reads loosely shaped JSON without failing: a wrong type or a missing member becomes nullopt or
 * an empty text. The typed member readers and ContentText go through MemberOf, so its first-match
 * rule holds for them too. HeaderValue does a similar lookup over request headers, ignoring letter
 * case.
 */
#include "model/json_lookup.h"

#include "base/ascii.h"
#include "base/client_text.h"
#include "json/decode.h"

namespace tapwise::model {

std::optional<json::Node> MemberOf(json::Node object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  std::string scratch;
  for (auto [k, v] : object.members()) {
    if (k.string_view(scratch) == key) return v;
  }
  return std::nullopt;
}

std::string StringMember(json::Node object, std::string_view key) {
  auto v = MemberOf(object, key);
  // A missing member, a non-string and an empty string all come back as "", so callers cannot tell
  // them apart.
  return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<int64_t> IntMember(json::Node object, std::string_view key) {
  auto v = MemberOf(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_int64();
}

std::string ContentText(json::Node content) {
  if (content.is_string()) return base::WithoutClientBlocks(content.as_string());
  std::string out;
  if (!content.is_array()) return out;
  // `text` is already without the client's blocks.
  auto append = [&out](const std::string& text) {
    // Skipped texts add no line feed either: "a", "", "b" give two lines, not three.
    if (text.empty()) return;
    if (!out.empty()) out += '\n';
    out += text;
  };
  for (json::Node block : content.elements()) {
    const std::string type = StringMember(block, "type");
    if (type == "text") {
      append(base::WithoutClientBlocks(StringMember(block, "text")));
    } else if (type == "tool_result") {
      // The recursion takes a string or nested blocks; its result is already stripped, so it is
      // appended as it is.
      if (auto inner = MemberOf(block, "content")) append(ContentText(*inner));
    }
  }
  return out;
}

std::string HeaderValue(const http::Headers::Map& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    // A matching name without values does not end the search.
    if (base::EqualFoldASCII(key, name) && !values.empty()) return values.front();
  }
  return "";
}

}  // namespace tapwise::model
