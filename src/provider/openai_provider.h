// The provider that serves Anthropic Messages requests from an OpenAI-compatible Chat
// Completions endpoint, translating the request, the answer and the event stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/headers.h"
#include "provider/provider.h"

namespace tapwise::provider {

// The User-Agent of requests to the OpenAI upstream.
inline constexpr std::string_view kOpenAIUserAgent = "tapwise/1.0";

// Sends the translated request to config.BaseURL's scheme and host at
// "/v1/chat/completions" (the client's query left behind) with only the headers the upstream needs:
// Content-Type, Accept, "Authorization: Bearer <config.APIKey>" (none without a key),
// Accept-Encoding (answers are decoded here) and kOpenAIUserAgent; nothing of the client's
// headers goes along. Answers come back in the Anthropic shape: an error status as an
// Anthropic error of the type the status stands for, with OpenAI's error message; a stream
// as translated events produced while the body is read; a whole answer translated at once.
// The response headers hold only what the client should see: Content-Type (always
// application/json for a whole answer, which is Tapwise's own JSON), Content-Length of a
// whole answer, "retry-after" and "request-id" (OpenAI's "x-request-id"). What the
// translation cannot carry is logged as a warning. `timeout` bounds the wait for the
// response head and every silence of the upstream. A whole or error answer is read under
// `max_response_bytes` (counted as it is read, after gzip decoding); a larger one becomes
// 502 "Upstream answer too large". `config` must outlive the provider.
inline constexpr int64_t kDefaultOpenAIMaxResponseBytes = int64_t{256} << 20;
std::unique_ptr<Provider> NewOpenAIProvider(
    const config::OpenAIProviderConfig& config, std::chrono::nanoseconds timeout,
    int64_t max_response_bytes = kDefaultOpenAIMaxResponseBytes);

// The Anthropic error body for an OpenAI error answer of `status` with `upstream_body`.
std::string OpenAIErrorBody(int status, std::string_view upstream_body);

}  // namespace tapwise::provider
