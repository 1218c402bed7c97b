// Small lookups over parsed JSON shared by the request and answer readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "json/document.h"

namespace tapwise::model {

// The value of the first member named `key` of an object; nullopt for other nodes or when
// it is missing.
std::optional<json::Node> MemberOf(json::Node object, std::string_view key);
// The member's text when it is a string, else "".
std::string StringMember(json::Node object, std::string_view key);
// The member's value when it is an integer literal within int64, else nullopt.
std::optional<int64_t> IntMember(json::Node object, std::string_view key);
// The text of a content value that the person wrote: a string, or the text blocks of an
// array of blocks joined by line feeds (tool_result blocks contribute their own content's
// text), each without the client's own blocks (base::WithoutClientBlocks); blocks that hold
// nothing else are left out.
std::string ContentText(json::Node content);

// The first value of a header, its name compared without regard to letter case; "" when absent.
std::string HeaderValue(const http::Headers::Map& headers, std::string_view name);

}  // namespace tapwise::model
