// Request logging middleware: prints one coloured line per request once the operation has
// answered, with the model the operation read (or, when it read none, the body's):
//
//   POST /v1/messages \e[32m200\e[0m OK \e[2mclaude-sonnet-4\e[0m (1.23s)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::middleware {

http::Handler Logging(http::Handler next);

// "999µs", "12ms", "1.23s".
std::string formatDuration(int64_t nanos);

// The ANSI colour sequence of a status code.
std::string_view getStatusColor(int status);

}  // namespace tapwise::middleware
