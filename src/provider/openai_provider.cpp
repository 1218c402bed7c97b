#include "provider/openai_provider.h"

#include <string>
#include <utility>

#include "json/writer.h"
#include "model/anthropic.h"
#include "provider/forwarding.h"
#include "provider/openai_request.h"
#include "provider/openai_response.h"
#include "provider/openai_stream.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::provider {
namespace {

void SetBody(ProviderResponse& response, std::string body) {
  response.content_length = static_cast<int64_t>(body.size());
  response.headers.Set("Content-Length", std::to_string(body.size()));
  response.body = std::make_unique<base::StringReader>(std::move(body));
}

class OpenAIProvider final : public Provider {
 public:
  OpenAIProvider(const config::OpenAIProviderConfig& config, std::chrono::nanoseconds timeout)
      : client_(timeout), config_(config) {}

  base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                http::Request& request) override {
    auto bytes = readRequestBody(request);
    if (!bytes) return base::Fail(bytes.error(), "failed to read request body");
    auto decoded = model::DecodeAnthropicRequest(*bytes);
    if (!decoded) return base::Fail(decoded.error(), "failed to parse anthropic request");
    const bool stream = decoded->Stream;
    std::string translated = json::Encode(json::Value(convertAnthropicToOpenAI(*decoded)));

    auto base = upstream::ParseUrl(config_.BaseURL);
    if (!base) {
      return base::Fail(base.error(), "failed to parse base URL '" + config_.BaseURL + "'");
    }
    if (base->scheme.empty() || base->host.empty()) {
      return base::Fail(
          "failed to forward request: invalid base URL, scheme and host are "
          "required: " +
          config_.BaseURL);
    }

    upstream::ClientRequest out;
    out.method = request.method;
    out.url =
        upstream::ComposeUrl(base->scheme, base->host, "/v1/chat/completions", request.raw_query);
    out.headers = upstreamHeaders(request.headers);
    out.body = std::move(translated);
    out.context = context;
    // Gzip is asked for and decoded by the client, whatever the caller would accept.
    out.headers.Del("Accept-Encoding");
    out.transparent_gzip = true;

    auto answer = client_.Do(std::move(out));
    if (!answer) return base::Fail(answer.error(), "failed to forward request");
    ProviderResponse response{answer->status, std::move(answer->headers), answer->content_length,
                              std::move(answer->body)};
    if (response.status >= 400) return errorAnswer(std::move(response));
    if (stream) return streamAnswer(std::move(response));
    return wholeAnswer(std::move(response));
  }

  std::string Name() const override { return "openai"; }

 private:
  http::Headers upstreamHeaders(const http::Headers& incoming) const {
    http::Headers headers = incoming;
    headers.Del("Host");
    headers.Del("anthropic-version");
    headers.Del("x-api-key");
    headers.Del("Authorization");
    if (!config_.APIKey.empty()) headers.Set("Authorization", "Bearer " + config_.APIKey);
    headers.Set("Content-Type", "application/json");
    return headers;
  }

  // An error status keeps its status and headers, with the body put in the Anthropic
  // error shape.
  static base::Result<ProviderResponse> errorAnswer(ProviderResponse response) {
    std::string body;
    if (auto read = base::ReadAll(*response.body, &body)) body = std::move(*read);
    (void)response.body->Close();
    response.headers.Set("Content-Type", "application/json");
    response.headers.Del("Content-Encoding");
    SetBody(response, openAIErrorBody(body));
    return response;
  }

  // The translated stream has a length of its own, unknown until it ends.
  static base::Result<ProviderResponse> streamAnswer(ProviderResponse response) {
    response.body = transformOpenAIStreamToAnthropic(std::move(response.body));
    response.headers.Del("Content-Length");
    response.content_length = -1;
    return response;
  }

  static base::Result<ProviderResponse> wholeAnswer(ProviderResponse response) {
    auto body = base::ReadAll(*response.body);
    (void)response.body->Close();
    if (!body) return base::Fail(body.error(), "failed to read response body");
    SetBody(response, transformOpenAIResponseToAnthropic(*body));
    return response;
  }

  upstream::Client client_;
  const config::OpenAIProviderConfig& config_;
};

}  // namespace

std::string openAIErrorBody(std::string_view upstream_body) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("message");
  w.String("OpenAI API error: " + std::string(upstream_body));
  w.Key("type");
  w.String("api_error");
  w.EndObject();
  w.Key("type");
  w.String("error");
  w.EndObject();
  return w.Take();
}

std::unique_ptr<Provider> NewOpenAIProvider(const config::OpenAIProviderConfig& config,
                                            std::chrono::nanoseconds timeout) {
  return std::make_unique<OpenAIProvider>(config, timeout);
}

}  // namespace tapwise::provider
