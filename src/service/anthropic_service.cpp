#include "service/anthropic_service.h"

#include <string>
#include <utility>

#include "provider/forwarding.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::service {
namespace {

using provider::ProviderResponse;

class anthropicService final : public AnthropicService {
 public:
  anthropicService(const config::AnthropicConfig& config, std::chrono::nanoseconds timeout)
      : client_(timeout), config_(config) {}

  base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                http::Request& request) override {
    auto body = provider::RequestBodyBytes(request);
    auto base = provider::ParseBaseURL(config_.BaseURL);
    if (!base) return std::unexpected(base.error());

    upstream::ClientRequest out;
    out.method = request.method;
    out.url = upstream::ComposeUrl(base->scheme, base->host,
                                   upstream::JoinPathClean(base->path, "/v1/messages"),
                                   request.raw_query);
    out.headers = request.headers;
    out.headers.Del("Host");  // the client sets it from the URL
    out.shared_body = std::move(body);
    out.context = context;
    // Without an Accept-Encoding of the caller's, gzip is asked for and decoded while the
    // caller reads; a caller that named one gets the answer as the upstream sent it.
    out.transparent_gzip = true;

    auto answer = client_.Do(std::move(out));
    if (!answer) return base::Fail(answer.error(), "failed to send request");
    return ProviderResponse{answer->status, std::move(answer->headers), answer->content_length,
                            std::move(answer->body)};
  }

 private:
  upstream::Client client_;
  const config::AnthropicConfig& config_;
};

}  // namespace

std::unique_ptr<AnthropicService> NewAnthropicService(const config::AnthropicConfig& config,
                                                      std::chrono::nanoseconds timeout) {
  return std::make_unique<anthropicService>(config, timeout);
}

}  // namespace tapwise::service
