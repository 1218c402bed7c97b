// The HTTP operations of the proxy. One Handler is built at start-up over the long-lived
// services and shared by every request; it holds no per-request state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/logger.h"
#include "conversations/conversation_service.h"
#include "http/headers.h"
#include "http/request.h"
#include "model/api_types.h"
#include "model/cost.h"
#include "model/request_log.h"
#include "provider/provider.h"
#include "service/anthropic_service.h"
#include "service/model_router.h"
#include "store/storage_service.h"

namespace tapwise::handler {

class Handler {
 public:
  Handler(service::AnthropicService& anthropicService, store::StorageService& storageService,
          conversations::ConversationService& conversationService,
          service::ModelRouter& modelRouter, base::Logger& logger)
      : anthropicService_(anthropicService),
        storageService_(storageService),
        conversationService_(conversationService),
        modelRouter_(modelRouter),
        logger_(logger) {}

  void ChatCompletions(http::ResponseWriter& w, http::Request& r);
  void Messages(http::ResponseWriter& w, http::Request& r);
  // Messages for a request sent again from the recorded request `replay_of`: its record
  // carries the link, and the answer the header X-Tapwise-Request-Id with the new record's
  // id.
  void Replay(http::ResponseWriter& w, http::Request& r, const std::string& replay_of);
  void CountTokens(http::ResponseWriter& w, http::Request& r);
  void Models(http::ResponseWriter& w, http::Request& r);
  void Health(http::ResponseWriter& w, http::Request& r);
  void UI(http::ResponseWriter& w, http::Request& r);
  void NotFound(http::ResponseWriter& w, http::Request& r);

  // The largest whole answer (decoded) relayed; a larger one gets 502. Set at start-up.
  static constexpr int64_t kDefaultMaxResponseBytes = int64_t{256} << 20;
  void SetMaxResponseBytes(int64_t bytes) { maxResponseBytes_ = bytes; }
  // The page UI serves, read anew for each request; "index.html" of the working directory
  // until set, and no page at all when set to "".
  void SetPagePath(std::string path) { pagePath_ = std::move(path); }
  // What /health shows of the OpenTelemetry export; unset while the export is off. Set at
  // start-up; called from any thread.
  using TelemetryProbe = std::function<model::TelemetryHealth()>;
  void SetTelemetryProbe(TelemetryProbe probe) { telemetryProbe_ = std::move(probe); }

 private:
  // A request that ended without a whole upstream answer: what the client got and why.
  struct FailedAnswer {
    int status = 0;           // the status the client got
    std::string client_body;  // the body the client got
    std::string_view reason;  // a model::kFailure... reason
    std::string message;      // the error, for the record
    bool streaming = false;
    std::optional<int64_t> first_byte_ms;
  };
  // Stores the answer beside the request, with its total time and completion time; `what`
  // names it in the log line of a failed write.
  void RecordResponse(model::RequestLog& record, model::ResponseLog log, int64_t startNanos,
                      std::string_view what);
  // Stores the outcome of a request that got no whole upstream answer.
  void RecordFailure(model::RequestLog& record, const FailedAnswer& outcome, int64_t startNanos);

  // Relays a whole upstream answer to the client and records it.
  void handleNonStreamingResponse(http::ResponseWriter& w, provider::ProviderResponse& response,
                                  model::RequestLog& record, int64_t startNanos,
                                  const http::Context& context);
  // Relays an upstream event stream line by line as it arrives and records it.
  void handleStreamingResponse(http::ResponseWriter& w, provider::ProviderResponse& response,
                               model::RequestLog& record, int64_t startNanos,
                               const http::Context& context);

  // Reads a whole answer under the size limit. On failure the client has been answered
  // (500 for a read error, 502 for an answer over the limit) and, when a record is given,
  // that is recorded as the request's outcome.
  base::Result<std::shared_ptr<const std::string>> ReadWholeAnswer(
      http::ResponseWriter& w, provider::ProviderResponse& response, model::RequestLog* record,
      int64_t startNanos, const http::Context* context);
  // Sends a whole answer as it came: the upstream's headers meant for the client, its status
  // and the body with its own length.
  static void SendWholeAnswer(http::ResponseWriter& w, const provider::ProviderResponse& response,
                              std::string_view body);
  // Relays and records an upstream error answer to a streaming request.
  void RelayErrorAnswer(http::ResponseWriter& w, provider::ProviderResponse& response,
                        model::RequestLog& record, model::ResponseLog log, int64_t startNanos,
                        const http::Context& context);

  void Proxy(http::ResponseWriter& w, http::Request& r, const std::string& replay_of);

  int64_t maxResponseBytes_ = kDefaultMaxResponseBytes;
  std::string pagePath_ = "index.html";
  model::UnpricedModels unpriced_;
  TelemetryProbe telemetryProbe_;
  service::AnthropicService& anthropicService_;  // held for direct forwarding; unused by routes
  store::StorageService& storageService_;
  conversations::ConversationService& conversationService_;
  service::ModelRouter& modelRouter_;
  base::Logger& logger_;
};

std::unique_ptr<Handler> New(service::AnthropicService& anthropicService,
                             store::StorageService& storageService,
                             conversations::ConversationService& conversationService,
                             service::ModelRouter& modelRouter, base::Logger& logger);

// A copy of the headers with every secret one replaced by the single value "[REDACTED]":
// a name holding key, token, secret, auth, cookie, password, credential or signature in any
// letter case, or a value that looks like a credential ("Bearer ...", "Basic ...", an
// "sk-..." key or a JSON Web Token, also as one word among others).
// header_redaction.cpp.
http::Headers::Map SanitizeHeaders(const http::Headers::Map& headers);

// 16 lower-case hexadecimal characters from 8 random bytes.
std::string generateRequestID();

}  // namespace tapwise::handler
