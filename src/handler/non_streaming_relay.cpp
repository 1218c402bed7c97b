// Relays a whole upstream answer: read it (once, under the size limit), record it, then send
// status, headers and body.
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/responses.h"
#include "http/api_error.h"
#include "json/document.h"
#include "provider/forwarding.h"

namespace tapwise::handler {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

constexpr std::string_view kTooLarge = "Upstream answer too large";

// Whether an answer can be recorded as the JSON object it is: checked in place, without
// decoding its members (a decoded copy of a large answer's text would double what it costs).
base::Status CheckJSONObject(std::string_view body) {
  if (auto valid = json::Validate(body); !valid) return valid;
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') {
    return base::Fail("json: cannot unmarshal non-object into response");
  }
  return {};
}

void LogAPIError(int status, std::string_view body) {
  Log("❌ Anthropic API error: " + std::to_string(status) + " " + base::CutForLog(body));
}

}  // namespace

void Handler::SendWholeAnswer(http::ResponseWriter& w, const provider::ProviderResponse& response,
                              std::string_view body) {
  provider::RelayResponseHeaders(response.headers, w.Header());
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  // With its length declared the answer leaves whole at the flush, framed as the server
  // would frame it at the end, and the client need not wait for the request's log line.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(response.status);
  (void)w.Write(body);
  w.Flush();
}

base::Result<std::shared_ptr<const std::string>> Handler::ReadWholeAnswer(
    http::ResponseWriter& w, provider::ProviderResponse& response) {
  auto read = base::ReadAllBounded(*response.body, static_cast<size_t>(maxResponseBytes_),
                                   response.content_length);
  if (!read) {
    Log("❌ Error reading Anthropic response: " + base::EscapeForLog(read.error().message()));
    WriteErrorResponse(w, "Failed to read response", 500);
    return std::unexpected(read.error());
  }
  if (read->too_large) {
    Log("❌ Upstream answer larger than " + std::to_string(maxResponseBytes_) +
        " bytes: refused with 502");
    http::WriteAPIError(w, 502, "api_error", kTooLarge);
    return base::Fail(std::string(kTooLarge));
  }
  return std::make_shared<const std::string>(std::move(read->data));
}

void Handler::RelayErrorAnswer(http::ResponseWriter& w, provider::ProviderResponse& response,
                               model::RequestLog& record, model::ResponseLog log,
                               int64_t startNanos) {
  auto body = ReadWholeAnswer(w, response);
  if (!body) return;
  LogAPIError(response.status, **body);
  log.BodyText = **body;
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.CompletedAt = base::FormatRFC3339(base::Now());
  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    Log("❌ Error updating request with error response: " +
        base::EscapeForLog(updated.error().message()));
  }
  SendWholeAnswer(w, response, **body);
}

void Handler::handleNonStreamingResponse(http::ResponseWriter& w,
                                         provider::ProviderResponse& response,
                                         model::RequestLog& record, int64_t startNanos) {
  const int64_t head_ms = (base::MonotonicNanos() - startNanos) / 1'000'000;
  auto body = ReadWholeAnswer(w, response);
  if (!body) return;

  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.IsStreaming = false;
  log.FirstByteTime = head_ms;
  log.CompletedAt = base::FormatRFC3339(base::Now());

  if (response.status == 200) {
    auto decoded = CheckJSONObject(**body);
    if (decoded) {
      log.SharedBody = *body;  // the record shares the answer; it is held once
    } else {
      Log("⚠️ Failed to parse Anthropic response: " +
          base::EscapeForLog(decoded.error().message()));
      Log("📄 Response body (first 500 chars): " + base::CutForLog(**body, 500));
      log.BodyText = **body;
    }
  } else {
    log.BodyText = **body;
  }

  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    Log("❌ Error updating request with response: " + base::EscapeForLog(updated.error().message()));
  }
  if (response.status != 200) LogAPIError(response.status, **body);
  SendWholeAnswer(w, response, **body);
}

}  // namespace tapwise::handler
