#include "service/anthropic_service.h"

#include <string>
#include <utility>

#include "base/gzip.h"
#include "base/reader.h"
#include "provider/forwarding.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::service {
namespace {

using provider::ProviderResponse;

// Reads the whole gzip body into memory and returns an uncompressed answer in its place.
// The upstream body is closed in every case.
base::Result<ProviderResponse> decompressGzipResponse(ProviderResponse response) {
  auto decoder = base::GzipReader::Open(std::move(response.body));
  if (!decoder) return base::Fail(decoder.error(), "failed to create gzip reader");
  auto data = base::ReadAll(**decoder);
  (void)(*decoder)->Close();
  if (!data) return base::Fail(data.error(), "failed to read decompressed data");
  response.headers.Del("Content-Encoding");
  response.headers.Del("Content-Length");
  response.content_length = static_cast<int64_t>(data->size());
  response.body = std::make_unique<base::StringReader>(std::move(*data));
  return response;
}

class anthropicService final : public AnthropicService {
 public:
  anthropicService(const config::AnthropicConfig& config, std::chrono::nanoseconds timeout)
      : client_(timeout), config_(config) {}

  base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                http::Request& request) override {
    auto body = provider::readRequestBody(request);
    if (!body) return base::Fail(body.error(), "failed to send request");
    auto base = provider::parseBaseURL(config_.BaseURL);
    if (!base) return std::unexpected(base.error());

    upstream::ClientRequest out;
    out.method = request.method;
    out.url = upstream::ComposeUrl(base->scheme, base->host,
                                   upstream::JoinPathClean(base->path, "/v1/messages"),
                                   request.raw_query);
    out.headers = request.headers;
    out.headers.Del("Host");  // the client sets it from the URL
    out.body = std::move(*body);
    out.context = context;
    out.transparent_gzip = true;  // only when the client named no Accept-Encoding

    auto answer = client_.Do(std::move(out));
    if (!answer) return base::Fail(answer.error(), "failed to send request");
    ProviderResponse response{answer->status, std::move(answer->headers), answer->content_length,
                              std::move(answer->body)};
    if (response.headers.Get("Content-Encoding").find("gzip") == std::string::npos) {
      return response;
    }
    auto plain = decompressGzipResponse(std::move(response));
    if (!plain) return base::Fail(plain.error(), "failed to decompress gzip response");
    return plain;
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
