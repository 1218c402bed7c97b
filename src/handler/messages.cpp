// POST /v1/messages: decode, route, record, forward, relay.
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/responses.h"
#include "model/anthropic.h"
#include "model/request_facts.h"

namespace tapwise::handler {
namespace {

void LogError(const std::string& message) { base::Logger::Standard().Log(message); }

model::RequestLog BuildRequestLog(const http::Request& r, const model::AnthropicRequest& parsed,
                                  const service::RoutingDecision& decision) {
  model::RequestLog record;
  record.Timestamp = base::FormatRFC3339(base::Now());
  record.Method = r.method;
  record.Endpoint = r.path;
  record.Headers = SanitizeHeaders(r.headers.map());
  // The client's request as decoded, with the client's model.
  auto body = model::EncodeAnthropicRequest(parsed);
  record.Body = body ? std::move(*body) : std::string("null");
  record.Model = decision.OriginalModel;
  record.OriginalModel = decision.OriginalModel;
  record.RoutedModel = decision.TargetModel;
  record.UserAgent = r.headers.Get("User-Agent");
  record.ContentType = r.headers.Get("Content-Type");
  record.MappedAgent = decision.AgentName;
  return record;
}

}  // namespace

void Handler::Messages(http::ResponseWriter& w, http::Request& r) {
  const auto& body = getBodyBytes(r);
  if (!body) {
    WritePlainError(w, "Error reading request body", 400);
    return;
  }
  auto parsed = model::DecodeAnthropicRequest(*body);
  if (!parsed) {
    LogError("❌ Error parsing JSON: " + parsed.error().message());
    WriteErrorResponse(w, "Invalid JSON", 400);
    return;
  }

  std::string requestID = generateRequestID();
  int64_t start = base::MonotonicNanos();

  auto decision = modelRouter_.DetermineRoute(*parsed);
  if (!decision) {
    LogError("❌ Error routing request: " + decision.error().message());
    WriteErrorResponse(w, "Failed to route request", 500);
    return;
  }

  model::RequestLog record = BuildRequestLog(r, *parsed, *decision);
  record.RequestID = requestID;
  // The session normally comes as a header; only without it is the body read again for
  // metadata.user_id, which the recorded body does not keep.
  record.SessionID = r.headers.Get("X-Claude-Code-Session-Id");
  if (record.SessionID.empty()) record.SessionID = model::ReadRequestFacts(*body, {}).session_id;
  if (auto saved = storageService_.SaveRequest(record); !saved) {
    LogError("❌ Error saving request: " + saved.error().message());
  }

  if (decision->TargetModel != decision->OriginalModel) {
    parsed->Model = decision->TargetModel;
    auto encoded = model::EncodeAnthropicRequest(*parsed);
    if (!encoded) {
      LogError("❌ Error marshaling updated request: " + encoded.error().message());
      WriteErrorResponse(w, "Failed to process request", 500);
      return;
    }
    std::string rerouted = std::move(*encoded);
    r.content_length = static_cast<int64_t>(rerouted.size());
    r.headers.Set("Content-Length", std::to_string(rerouted.size()));
    r.body = std::make_unique<base::StringReader>(std::move(rerouted));
  }

  provider::Provider& upstream = *decision->Provider;
  auto response = upstream.ForwardRequest(r.context, r);
  if (!response) {
    LogError("❌ Error forwarding to " + std::string(upstream.Name()) +
             " API: " + response.error().message());
    WriteErrorResponse(w, "Failed to forward request", 500);
    return;
  }

  if (parsed->Stream) {
    handleStreamingResponse(w, *response, record, start);
  } else {
    handleNonStreamingResponse(w, *response, record, start);
  }
  if (response->body) (void)response->body->Close();
}

}  // namespace tapwise::handler
