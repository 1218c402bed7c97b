// POST /v1/messages/count_tokens: forwarded to Anthropic as the client sent it and relayed
// whole, with the upstream's headers; never recorded.
#include "base/log_text.h"
#include "base/logger.h"
#include "handler/handler.h"
#include "handler/responses.h"

namespace tapwise::handler {

void Handler::CountTokens(http::ResponseWriter& w, http::Request& r) {
  // Token counting is forwarded like a Messages request but never recorded.
  provider::Provider* anthropic = modelRouter_.ProviderNamed("anthropic");
  if (!anthropic) {
    WriteErrorResponse(w, "Failed to route request", 500);
    return;
  }
  auto response = anthropic->ForwardRequest(r.context, r);
  if (!response) {
    base::Logger::Standard().Log("❌ Error forwarding to anthropic API: " +
                                 base::EscapeForLog(response.error().message()));
    WriteErrorResponse(w, "Failed to forward request", 500);
    return;
  }
  auto body = ReadWholeAnswer(w, *response, nullptr, 0, nullptr);
  (void)response->body->Close();
  if (!body) return;
  SendWholeAnswer(w, *response, **body);
}

}  // namespace tapwise::handler
