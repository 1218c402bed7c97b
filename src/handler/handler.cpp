/*
 * Builds the handler and answers the endpoints that forward nothing upstream: a refusal for chat
 * completions, a fixed model list, the health report, the browser page and the fallback 404. Only
 * the health report and the page depend on state; they ask the storage service, the optional
 * telemetry probe and the page file anew on each request.
 */
#include "handler/handler.h"

#include "base/file.h"
#include "base/random.h"
#include "base/time.h"
#include "handler/page_policy.h"
#include "handler/responses.h"
#include "model/api_types.h"

namespace tapwise::handler {

std::string generateRequestID() { return base::RandomHex(8); }

std::unique_ptr<Handler> New(service::AnthropicService& anthropicService,
                             store::StorageService& storageService,
                             conversations::ConversationService& conversationService,
                             service::ModelRouter& modelRouter, base::Logger& logger) {
  return std::make_unique<Handler>(anthropicService, storageService, conversationService,
                                   modelRouter, logger);
}

void Handler::ChatCompletions(http::ResponseWriter& w, http::Request&) {
  WriteErrorResponse(w,
                     "This is an Anthropic proxy. Please use the /v1/messages endpoint instead "
                     "of /v1/chat/completions",
                     400);
}

void Handler::Models(http::ResponseWriter& w, http::Request&) {
  // The list is built in and does not reflect which models the router can reach; the entries
  // differ only in their identifier.
  model::ModelsResponse response{"list", {}};
  for (const char* id :
       {"claude-3-sonnet-20240229", "claude-3-opus-20240229", "claude-3-haiku-20240307"}) {
    response.Data.push_back(model::ModelInfo{id, "model", 1677610602, "anthropic"});
  }
  WriteJSONResponse(w, model::EncodeModelsResponse(response));
}

void Handler::Health(http::ResponseWriter& w, http::Request&) {
  // Taken once, so that all four recording figures below come from the same call.
  store::RecordingStats recording = storageService_.Recording();
  model::HealthResponse response{"healthy", base::FormatRFC3339Nano(base::Now()),
                                 model::RecordingHealth{recording.queued, recording.dropped,
                                                        recording.last_error, recording.retrying}};
  // Without a probe the Telemetry member keeps its default.
  if (telemetryProbe_) response.Telemetry = telemetryProbe_();
  WriteJSONResponse(w, model::EncodeHealthResponse(response));
}

void Handler::UI(http::ResponseWriter& w, http::Request&) {
  // Starting from a failure lets an empty path and an unreadable file share the 404 below.
  base::Result<std::string> page = base::Fail("no page was found at start-up");
  if (!pagePath_.empty()) page = base::ReadFile(pagePath_);
  if (!page) {
    WritePlainError(w, "UI not available", 404);
    return;
  }
  w.Header().Set("Content-Type", "text/html");
  // The policy is computed from the text just read, so it matches the body sent even if the file
  // changed since the last request.
  w.Header().Set("Content-Security-Policy", PagePolicy(*page));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)w.Write(*page);
}

void Handler::NotFound(http::ResponseWriter& w, http::Request&) {
  WriteErrorResponse(w, "Not found", 404);
}

}  // namespace tapwise::handler
