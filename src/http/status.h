// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace tapwise::http {

// "OK" for 200, "Not Found" for 404; "" for a code without a registered phrase.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool StatusAllowsBody(int code);

}  // namespace tapwise::http
