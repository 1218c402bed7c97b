// URL parsing for configured base URLs and the path helpers used to point a copied request
// at an upstream. The parser accepts and rejects what a lenient, widely used URL parser
// accepts and rejects in practice: a text without a scheme ("api.example.com") parses as a
// bare path with empty scheme and host, "localhost:3000" parses as scheme "localhost" with
// an opaque rest, so callers must check that scheme and host are present themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::upstream {

struct Url {
  std::string scheme;     // lower case; empty when the text names none
  std::string host;       // host with its port ("api.example.com:8443"), no user info
  std::string path;       // decoded path ("" when none)
  std::string raw_query;  // after "?", as written, without the "?"
  std::string opaque;     // the rest after "scheme:" when it does not start with "/"
};

// Parses a URL. Fails, with a message of the form `parse "<text>": <reason>`, on control
// characters, a missing scheme before ":" (":foo"), a colon in the first segment of a
// scheme-less path, a bad port, invalid user info, invalid percent escapes, and characters
// that cannot appear in a host. A fragment ("#...") is checked and dropped.
base::Result<Url> ParseUrl(std::string_view text);

// Joins two paths with one slash and cleans the result: runs of slashes collapse, "." and
// ".." segments are resolved (never above the root), a trailing slash is removed. The
// result always starts with "/" ("/" itself when nothing is left).
std::string JoinPathClean(std::string_view base_path, std::string_view path);

// Percent-encodes a decoded path for the request line: letters, digits, "-._~" and
// "$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

// Percent-encodes a query parameter's value: letters, digits and "-._~" stay, every other
// byte becomes %XX.
std::string EscapeQueryValue(std::string_view value);

// "scheme://host" + EscapePath(path) + ("?" + raw_query when it is not empty).
std::string ComposeUrl(std::string_view scheme, std::string_view host, std::string_view path,
                       std::string_view raw_query);

}  // namespace tapwise::upstream
