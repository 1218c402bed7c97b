// Direct forwarding of a client's request to the Anthropic Messages API; a compressed
// answer is decoded while it is read.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "http/context.h"
#include "http/request.h"
#include "provider/provider.h"

namespace tapwise::service {

class AnthropicService {
 public:
  virtual ~AnthropicService() = default;

  // Sends the request to the base URL's path joined with "/v1/messages" (the incoming
  // query kept, every header passed on as it came), bound to `context`. Any HTTP status is
  // an answer; the caller must close its body. On failure no upstream body is left open.
  virtual base::Result<provider::ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                                  http::Request& request) = 0;
};

// `config` must outlive the service. `timeout` bounds the wait for the response head and
// every silence of the upstream.
std::unique_ptr<AnthropicService> NewAnthropicService(const config::AnthropicConfig& config,
                                                      std::chrono::nanoseconds timeout);

}  // namespace tapwise::service
