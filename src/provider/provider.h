// The upstream side of the proxy: a Provider takes a client's Messages request and returns
// the upstream answer in the Anthropic shape (plain JSON or server-sent events).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/reader.h"
#include "http/context.h"
#include "http/headers.h"
#include "http/request.h"

namespace tapwise::provider {

// An upstream answer. The caller reads the body and must close it in every case; closing
// it early ends the upstream exchange.
struct ProviderResponse {
  int status = 0;
  http::Headers headers;
  int64_t content_length = -1;  // declared body length; -1 when unknown
  std::unique_ptr<base::Reader> body;
};

// Implementations are safe for concurrent use: they keep no per-request state.
class Provider {
 public:
  virtual ~Provider() = default;

  // Sends the incoming request upstream, bound to `context` (cancelling it ends the
  // exchange, streamed bodies included). Transport failures are errors; any HTTP status is
  // an answer.
  virtual base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                        http::Request& request) = 0;

  // "anthropic" or "openai"; used in log text only.
  virtual std::string Name() const = 0;
};

}  // namespace tapwise::provider
