// simdjson's DOM parser does the common work. It is stricter than the JSON grammar in a few
// places (lone surrogate escapes, integers beyond 64 bits) and reads the integer "-0" as 0,
// so such texts, and every text it rejects, go to our own parser, which decides.
#include "json/parse.h"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "json/document.h"
#include "json/utf8.h"

namespace tapwise::json {
namespace {

// Big documents get a parser of their own so that no thread keeps their buffers.
constexpr size_t kReusedParserLimit = 4 << 20;

Value FromElement(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      Array items;
      items.reserve(a.size());
      for (simdjson::dom::element item : a) items.push_back(FromElement(item));
      return Value(std::move(items));
    }
    case element_type::OBJECT: {
      simdjson::dom::object o = e.get_object().value_unsafe();
      Object object;
      for (simdjson::dom::key_value_pair kv : o) {
        object.insert_or_assign(std::string(kv.key), FromElement(kv.value));
      }
      return Value(std::move(object));
    }
    case element_type::INT64:
      return Value(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return Value(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return Value(e.get_double().value_unsafe());
    case element_type::STRING:
      return Value(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return Value(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Value();
  }
  return Value();
}

// True when the text may hold the integer literal -0 (a "-0" not followed by a fraction,
// exponent or digit). Matches inside strings only cost the slower path.
bool MayHoldNegativeZero(std::string_view s) {
  for (size_t i = s.find("-0"); i != std::string_view::npos; i = s.find("-0", i + 2)) {
    if (i + 2 == s.size()) return true;
    const char c = s[i + 2];
    if (c != '.' && c != 'e' && c != 'E' && !(c >= '0' && c <= '9')) return true;
  }
  return false;
}

std::optional<Value> ParseFast(std::string_view text) {
  if (MayHoldNegativeZero(text)) return std::nullopt;
  auto run = [&](simdjson::dom::parser& parser) -> std::optional<Value> {
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    return FromElement(root);
  };
  if (text.size() > kReusedParserLimit) {
    simdjson::dom::parser parser;
    return run(parser);
  }
  thread_local simdjson::dom::parser parser;
  return run(parser);
}

base::Result<Value> ParseExact(std::string_view text) {
  auto doc = Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return doc->root().ToValue();
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  std::string scrubbed;
  if (!IsValidUTF8(text)) {
    scrubbed = ScrubUTF8(text);
    text = scrubbed;
  }
  if (std::optional<Value> v = ParseFast(text)) return std::move(*v);
  return ParseExact(text);
}

}  // namespace tapwise::json
