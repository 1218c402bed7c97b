// The provider that serves Anthropic Messages requests from an OpenAI-compatible Chat
// Completions endpoint, translating the request, the answer and the event stream.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "provider/provider.h"

namespace tapwise::provider {

// Sends the translated request to config.BaseURL's scheme and host at
// "/v1/chat/completions" (query kept) with config.APIKey as "Bearer" authorization; the
// client's own "Authorization", "x-api-key" and "anthropic-version" never go upstream.
// Answers come back in the Anthropic shape: an error status as an Anthropic error body, a
// stream as translated events produced while the body is read, a whole answer translated
// at once. `timeout` bounds the wait for the response head and every silence of the
// upstream. `config` must outlive the provider.
std::unique_ptr<Provider> NewOpenAIProvider(const config::OpenAIProviderConfig& config,
                                            std::chrono::nanoseconds timeout);

// {"error":{"message":"OpenAI API error: <body>","type":"api_error"},"type":"error"}.
std::string openAIErrorBody(std::string_view upstream_body);

}  // namespace tapwise::provider
