#include "provider/anthropic_provider.h"

#include <string>
#include <utility>

#include "provider/forwarding.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::provider {
namespace {

class AnthropicProvider final : public Provider {
 public:
  AnthropicProvider(const config::AnthropicProviderConfig& config, std::chrono::nanoseconds timeout)
      : client_(timeout), config_(config) {}

  base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                http::Request& request) override {
    auto body = RequestBodyBytes(request);
    auto base = ParseBaseURL(config_.BaseURL);
    if (!base) return std::unexpected(base.error());

    upstream::ClientRequest out;
    out.method = request.method;
    out.url =
        upstream::ComposeUrl(base->scheme, base->host,
                             upstream::JoinPathClean(base->path, request.path), request.raw_query);
    out.headers = request.headers;
    out.headers.Del("Host");  // the client sets it from the URL
    removeHopByHopHeaders(out.headers);
    if (out.headers.Get("anthropic-version").empty()) {
      out.headers.Set("anthropic-version", config_.Version);
    }
    // Gzip is asked for and decoded by the client while the caller reads, whatever the
    // caller would accept: the answer is read here, never passed on compressed.
    out.headers.Del("Accept-Encoding");
    out.transparent_gzip = true;
    out.shared_body = std::move(body);
    out.context = context;

    auto answer = client_.Do(std::move(out));
    if (!answer) return base::Fail(answer.error(), "failed to forward request");
    return ProviderResponse{answer->status, std::move(answer->headers), answer->content_length,
                            std::move(answer->body)};
  }

  std::string Name() const override { return "anthropic"; }

 private:
  upstream::Client client_;
  // Held by reference, so the configuration must outlive the provider.
  const config::AnthropicProviderConfig& config_;
};

}  // namespace

std::unique_ptr<Provider> NewAnthropicProvider(const config::AnthropicProviderConfig& config,
                                               std::chrono::nanoseconds timeout) {
  return std::make_unique<AnthropicProvider>(config, timeout);
}

}  // namespace tapwise::provider
