#include "provider/openai_provider.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "http/api_error.h"
#include "json/document.h"
#include "json/parse.h"
#include "json/writer.h"
#include "provider/forwarding.h"
#include "provider/openai_errors.h"
#include "provider/openai_request.h"
#include "provider/openai_response.h"
#include "provider/openai_stream.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::provider {
namespace {

void LogWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) base::Logger::Standard().Log("⚠️ " + warning);
}

void SetBody(ProviderResponse& response, std::string body) {
  response.content_length = static_cast<int64_t>(body.size());
  response.headers.Set("Content-Length", std::to_string(body.size()));
  response.body = std::make_unique<base::StringReader>(std::move(body));
}

// The headers of the upstream answer that the client should see, under Anthropic's names.
http::Headers ClientHeaders(const http::Headers& upstream, std::string content_type) {
  http::Headers headers;
  headers.Set("Content-Type", std::move(content_type));
  if (std::string retry = upstream.Get("Retry-After"); !retry.empty()) {
    headers.Set("retry-after", std::move(retry));
  }
  if (std::string id = upstream.Get("X-Request-Id"); !id.empty()) {
    headers.Set("request-id", std::move(id));
  }
  return headers;
}

class OpenAIProvider final : public Provider {
 public:
  OpenAIProvider(const config::OpenAIProviderConfig& config, std::chrono::nanoseconds timeout,
                 int64_t max_response_bytes)
      : client_(timeout), config_(config), max_response_bytes_(max_response_bytes) {}

  base::Result<ProviderResponse> ForwardRequest(const http::ContextPtr& context,
                                                http::Request& request) override {
    // The exact parser: every number of the request reaches OpenAI as it was written.
    auto doc = json::Document::ParseInPlace(request.BodyText());
    if (!doc) return base::Fail(doc.error(), "failed to parse anthropic request");
    auto decoded = doc->root().ToValue();
    if (!decoded) return base::Fail(decoded.error(), "failed to parse anthropic request");
    if (!decoded->is_object()) {
      return base::Fail("failed to parse anthropic request: the body is no JSON object");
    }
    const json::Value* stream_member = decoded->Find("stream");
    const bool stream = stream_member && stream_member->is_bool() && stream_member->as_bool();
    OpenAIRequest translated = convertAnthropicToOpenAI(*decoded);
    LogWarnings(translated.warnings);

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
    out.method = "POST";
    out.url = upstream::ComposeUrl(base->scheme, base->host, "/v1/chat/completions", "");
    out.headers = UpstreamHeaders(stream);
    out.body = json::Encode(json::Value(std::move(translated.body)));
    out.context = context;
    out.transparent_gzip = true;  // the client asks for gzip and decodes it

    auto answer = client_.Do(std::move(out));
    if (!answer) return base::Fail(answer.error(), "failed to forward request");
    ProviderResponse response{answer->status, std::move(answer->headers), answer->content_length,
                              std::move(answer->body)};
    if (response.status >= 400) return ErrorAnswer(std::move(response));
    if (stream) return StreamAnswer(std::move(response));
    return WholeAnswer(std::move(response));
  }

  std::string Name() const override { return "openai"; }

 private:
  http::Headers UpstreamHeaders(bool stream) const {
    http::Headers headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("Accept", stream ? "text/event-stream" : "application/json");
    if (!config_.APIKey.empty()) headers.Set("Authorization", "Bearer " + config_.APIKey);
    headers.Set("User-Agent", std::string(kOpenAIUserAgent));
    return headers;
  }

  // The whole upstream body, read once under the size limit; nullopt when it is larger, in
  // which case the response already is the 502 that says so.
  base::Result<std::optional<std::string>> ReadBounded(ProviderResponse& response) const {
    auto read = base::ReadAllBounded(*response.body, static_cast<size_t>(max_response_bytes_),
                                     response.content_length);
    (void)response.body->Close();
    if (!read) return std::unexpected(read.error());
    if (!read->too_large) return std::optional<std::string>(std::move(read->data));
    base::Logger::Standard().Log("❌ Upstream answer larger than " +
                                 std::to_string(max_response_bytes_) + " bytes: refused with 502");
    response.status = 502;
    response.headers = ClientHeaders(response.headers, "application/json");
    SetBody(response, http::APIErrorJSON("api_error", "Upstream answer too large"));
    return std::optional<std::string>();
  }

  // An error status keeps its status, with the body put in the Anthropic error shape.
  base::Result<ProviderResponse> ErrorAnswer(ProviderResponse response) const {
    auto body = ReadBounded(response);
    if (body && !*body) return response;
    response.headers = ClientHeaders(response.headers, "application/json");
    SetBody(response, OpenAIErrorBody(response.status, body ? **body : std::string()));
    return response;
  }

  // The translated stream has a length of its own, unknown until it ends.
  static base::Result<ProviderResponse> StreamAnswer(ProviderResponse response) {
    response.body = transformOpenAIStreamToAnthropic(std::move(response.body));
    response.headers = ClientHeaders(response.headers, "text/event-stream");
    response.content_length = -1;
    return response;
  }

  // The translation is Tapwise's own JSON, whatever type the upstream gave its answer.
  base::Result<ProviderResponse> WholeAnswer(ProviderResponse response) const {
    auto body = ReadBounded(response);
    if (!body) return base::Fail(body.error(), "failed to read response body");
    if (!*body) return response;
    std::vector<std::string> warnings;
    std::string translated = transformOpenAIResponseToAnthropic(**body, &warnings);
    body->reset();  // the upstream's text is let go before the translation is handed on
    LogWarnings(warnings);
    response.headers = ClientHeaders(response.headers, "application/json");
    SetBody(response, std::move(translated));
    return response;
  }

  upstream::Client client_;
  const config::OpenAIProviderConfig& config_;
  const int64_t max_response_bytes_;
};

}  // namespace

std::string OpenAIErrorBody(int status, std::string_view upstream_body) {
  auto parsed = json::Parse(upstream_body);
  std::string fallback = "OpenAI API error " + std::to_string(status);
  if (!upstream_body.empty()) fallback += ": " + std::string(upstream_body);
  std::string message = parsed ? OpenAIErrorMessage(*parsed, fallback) : fallback;
  return AnthropicErrorJson(AnthropicErrorTypeForStatus(status), message);
}

std::unique_ptr<Provider> NewOpenAIProvider(const config::OpenAIProviderConfig& config,
                                            std::chrono::nanoseconds timeout,
                                            int64_t max_response_bytes) {
  return std::make_unique<OpenAIProvider>(config, timeout, max_response_bytes);
}

}  // namespace tapwise::provider
