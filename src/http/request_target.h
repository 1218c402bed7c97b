// Splitting a request target ("/a%20b?x=1") into the parts a Request carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace tapwise::http {

// Decodes "%XY" escapes of a path ("+" stays a plus). A "%" without two hex digits after it
// is an error.
base::Result<std::string> PathUnescape(std::string_view raw);

// Fills target, raw_path, raw_query and the decoded path of req. Accepts the origin form
// ("/p?q"), the absolute form ("http://host/p?q", whose path may be empty: "/") and "*".
base::Status ParseRequestTarget(std::string_view target, Request& req);

// The authority of an absolute-form target ("http://host:port/p" gives "host:port"), empty
// when it has none or carries user information; nullopt for any other form.
std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target);

}  // namespace tapwise::http
