// POST /v1/messages: read the body once, route, record, forward, relay.
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/responses.h"
#include "model/messages_request.h"
#include "provider/forwarding.h"

namespace tapwise::handler {
namespace {

void LogError(const std::string& message) { base::Logger::Standard().Log(message); }

// The record of the client's request. Its body is the client's bytes as sent, shared with
// the request (a body that needed UTF-8 replacements is stored replaced, as valid text).
model::RequestLog BuildRequestLog(const http::Request& r,
                                  const std::shared_ptr<const std::string>& body,
                                  model::MessagesRequest& parsed,
                                  const service::RoutingDecision& decision) {
  model::RequestLog record;
  record.Timestamp = base::FormatRFC3339(base::Now());
  record.Method = r.method;
  record.Endpoint = r.path;
  record.Headers = SanitizeHeaders(r.headers.map());
  if (parsed.scrubbed.empty()) {
    record.SharedBody = body;
  } else {
    record.SharedBody = std::make_shared<const std::string>(std::move(parsed.scrubbed));
  }
  record.Model = decision.OriginalModel;
  record.OriginalModel = decision.OriginalModel;
  record.RoutedModel = decision.TargetModel;
  record.UserAgent = r.headers.Get("User-Agent");
  record.ContentType = r.headers.Get("Content-Type");
  record.MappedAgent = decision.AgentName;
  record.Facts = parsed.facts;
  return record;
}

// Points the request at the body with its model replaced, everything else as it came.
void UseReroutedBody(http::Request& r, const model::MessagesRequest& parsed,
                     const std::string& model) {
  if (!parsed.model_span) return;
  auto rerouted =
      std::make_shared<const std::string>(model::SpliceModel(*r.body, *parsed.model_span, model));
  r.content_length = static_cast<int64_t>(rerouted->size());
  r.headers.Set("Content-Length", std::to_string(rerouted->size()));
  r.body = std::move(rerouted);
}

// An answer without a Content-Type is taken for the stream that was asked for.
bool IsEventStream(const provider::ProviderResponse& response) {
  std::string type = response.headers.Get("Content-Type");
  if (type.empty()) return true;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.starts_with("text/event-stream");
}

}  // namespace

void Handler::Messages(http::ResponseWriter& w, http::Request& r) { Proxy(w, r, ""); }

void Handler::Replay(http::ResponseWriter& w, http::Request& r, const std::string& replay_of) {
  Proxy(w, r, replay_of);
}

void Handler::Proxy(http::ResponseWriter& w, http::Request& r, const std::string& replay_of) {
  // The one buffer the connection read; every stage from here on reads it.
  const std::shared_ptr<const std::string> body = provider::RequestBodyBytes(r);
  auto parsed = model::ReadMessagesRequest(*body, r.headers.map());
  if (!parsed) {
    LogError("❌ Error parsing JSON: " + base::EscapeForLog(parsed.error().message()));
    WriteErrorResponse(w, "Invalid JSON", 400);
    return;
  }
  r.log_model = parsed->fields.Model;

  std::string requestID = generateRequestID();
  int64_t start = base::MonotonicNanos();

  modelRouter_.NoteWorkingFolder(std::move(parsed->working_folder));
  auto decision = modelRouter_.DetermineRoute(parsed->fields);
  if (!decision) {
    LogError("❌ Error routing request: " + base::EscapeForLog(decision.error().message()));
    WriteErrorResponse(w, "Failed to route request", 500);
    return;
  }

  if (const config::PriceTable* prices = storageService_.Prices();
      prices != nullptr && unpriced_.FirstUnpriced(*prices, decision->TargetModel)) {
    LogError("⚠️  No price for the model " + base::EscapeForLog(decision->TargetModel) +
             ": its costs are unknown (add it under pricing: in config.yaml)");
  }

  model::RequestLog record = BuildRequestLog(r, body, *parsed, *decision);
  record.RequestID = requestID;
  record.ReplayOf = replay_of;
  if (!replay_of.empty()) w.Header().Set("X-Tapwise-Request-Id", requestID);
  if (auto saved = storageService_.SaveRequest(record); !saved) {
    LogError("❌ Error saving request: " + base::EscapeForLog(saved.error().message()));
  }

  if (decision->TargetModel != decision->OriginalModel) {
    UseReroutedBody(r, *parsed, decision->TargetModel);
    // The log line names both: what the client asked for and where it went.
    r.log_model = decision->OriginalModel + " → " + decision->TargetModel;
  }

  provider::Provider& upstream = *decision->Provider;
  auto response = upstream.ForwardRequest(r.context, r);
  if (!response) {
    LogError("❌ Error forwarding to " + std::string(upstream.Name()) +
             " API: " + base::EscapeForLog(response.error().message()));
    constexpr std::string_view kForwardFailed = "Failed to forward request";
    WriteErrorResponse(w, kForwardFailed, 500);
    const bool gone = r.context->Cancelled();
    RecordFailure(
        record,
        {500, ErrorBody(kForwardFailed), gone ? model::kFailureClientGone : model::kFailureForward,
         response.error().message(), parsed->fields.Stream, std::nullopt},
        start);
    return;
  }

  // A streaming request may still get a whole answer: a 200 that is not an event stream is
  // relayed as it came.
  if (parsed->fields.Stream && (response->status != 200 || IsEventStream(*response))) {
    handleStreamingResponse(w, *response, record, start, *r.context);
  } else {
    handleNonStreamingResponse(w, *response, record, start, *r.context);
  }
  if (response->body) (void)response->body->Close();
}

}  // namespace tapwise::handler
