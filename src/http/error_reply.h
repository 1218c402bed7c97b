// The two error answers the server layer itself gives (before any handler runs).
#pragma once

#include <string_view>

#include "http/request.h"

namespace tapwise::http {

// Status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", the
// message and a line feed.
void WritePlainTextError(ResponseWriter& w, std::string_view message, int status);

// Status, Content-Type "application/json", {"error":"message"} and a line feed.
void WriteJSONError(ResponseWriter& w, std::string_view message, int status);

// message as a JSON string, quotes included; <, > and & are escaped as \u003c and so on.
std::string QuoteJSON(std::string_view message);

}  // namespace tapwise::http
