// Relays a whole upstream answer: read it, record it, then send status and body.
#include <algorithm>

#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/responses.h"
#include "model/anthropic.h"

namespace tapwise::handler {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

}  // namespace

void Handler::handleNonStreamingResponse(http::ResponseWriter& w,
                                         provider::ProviderResponse& response,
                                         model::RequestLog& record, int64_t startNanos) {
  const int64_t head_ms = (base::MonotonicNanos() - startNanos) / 1'000'000;
  auto body = base::ReadAll(*response.body);
  if (!body) {
    Log("❌ Error reading Anthropic response: " + body.error().message());
    WriteErrorResponse(w, "Failed to read response", 500);
    return;
  }

  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.IsStreaming = false;
  log.FirstByteTime = head_ms;
  log.CompletedAt = base::FormatRFC3339(base::Now());

  if (response.status == 200) {
    auto decoded = model::DecodeAnthropicResponse(*body);
    if (decoded) {
      log.Body = *body;
    } else {
      Log("⚠️ Failed to parse Anthropic response: " + decoded.error().message());
      Log("📄 Response body (first 500 chars): " +
          body->substr(0, std::min<size_t>(body->size(), 500)));
      log.BodyText = *body;
    }
  } else {
    log.BodyText = *body;
  }

  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    Log("❌ Error updating request with response: " + updated.error().message());
  }

  w.Header().Set("Content-Type", "application/json");
  // With its length declared the answer leaves whole at the flush, framed as the server
  // would frame it at the end, and the client need not wait for the request's log line.
  w.Header().Set("Content-Length", std::to_string(body->size()));
  if (response.status != 200) {
    Log("❌ Anthropic API error: " + std::to_string(response.status) + " " + *body);
    w.WriteHeader(response.status);
  }
  (void)w.Write(*body);
  w.Flush();
}

void Handler::CountTokens(http::ResponseWriter& w, http::Request& r) {
  // Token counting is forwarded like a Messages request but never recorded.
  provider::Provider* anthropic = modelRouter_.ProviderNamed("anthropic");
  if (!anthropic) {
    WriteErrorResponse(w, "Failed to route request", 500);
    return;
  }
  auto response = anthropic->ForwardRequest(r.context, r);
  if (!response) {
    Log("❌ Error forwarding to anthropic API: " + response.error().message());
    WriteErrorResponse(w, "Failed to forward request", 500);
    return;
  }
  auto body = base::ReadAll(*response->body);
  (void)response->body->Close();
  if (!body) {
    Log("❌ Error reading Anthropic response: " + body.error().message());
    WriteErrorResponse(w, "Failed to read response", 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  if (response->status != 200) w.WriteHeader(response->status);
  (void)w.Write(*body);
}

}  // namespace tapwise::handler
