// Error answers in the shape the Anthropic API gives them, so that its client libraries
// read them as they read the API's own:
//   {"type":"error","error":{"type":"api_error","message":"..."}}
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::http {

// The error object above as compact JSON text.
std::string APIErrorJSON(std::string_view type, std::string_view message);

// Status, Content-Type "application/json" and the error object.
void WriteAPIError(ResponseWriter& w, int status, std::string_view type, std::string_view message);

}  // namespace tapwise::http
