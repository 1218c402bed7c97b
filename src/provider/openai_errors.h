// OpenAI errors in Anthropic terms: error types by HTTP status and by OpenAI error type,
// and the Anthropic error object.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace tapwise::provider {

// 400 invalid_request_error, 401 authentication_error, 403 permission_error,
// 404 not_found_error, 413 request_too_large, 429 rate_limit_error, 503 overloaded_error;
// any other status from 500 api_error, any other below it invalid_request_error.
std::string_view AnthropicErrorTypeForStatus(int status);

// The Anthropic type of an OpenAI error object's "type" (or "code") as it arrives inside a
// stream; api_error for anything not known.
std::string_view AnthropicErrorTypeForOpenAI(const json::Value& error);

// The readable message of an OpenAI error body or error object: its "error"."message" (or
// "message"), else `fallback`.
std::string OpenAIErrorMessage(const json::Value& error_or_body, std::string_view fallback);

// {"type":"error","error":{"type":…,"message":…}}
std::string AnthropicErrorJson(std::string_view type, std::string_view message);

}  // namespace tapwise::provider
