// Splitting a request target ("/a%20b?x=1") into the parts a Request carries.
#pragma once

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

}  // namespace tapwise::http
