// Relays a whole upstream answer: read it (once, under the size limit), record it, then send
// status, headers and body.
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/responses.h"
#include "http/api_error.h"
#include "json/document.h"
#include "model/answer_facts.h"
#include "provider/forwarding.h"

namespace tapwise::handler {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

constexpr std::string_view kTooLarge = "Upstream answer too large";
constexpr std::string_view kReadFailed = "Failed to read response";

// The facts of an answer that can be recorded as the JSON object it is, read in the one
// parse of it (in place: the nodes point into the answer, no member is copied).
base::Result<model::AnswerFacts> ReadJSONObject(std::string_view body,
                                                const http::Headers::Map& headers) {
  // The nodes point into `body`, so its bytes must stay in place while the document is in use.
  // Nothing of the document itself leaves this function, only the facts taken from it.
  auto doc = json::Document::ParseInPlace(body);
  if (!doc) return std::unexpected(doc.error());
  // Valid JSON that is not an object, such as [1,2], counts as a failure too, so the caller stores
  // it as plain text without facts.
  if (!doc->root().is_object())
    return base::Fail("json: cannot unmarshal non-object into response");
  return model::ReadAnswerFacts(doc->root(), headers);
}

void LogAPIError(int status, std::string_view body) {
  Log("❌ Anthropic API error: " + std::to_string(status) + " " + base::CutForLog(body));
}

}  // namespace

// Callers record the answer before they come here, since the flush at the end lets it go.
void Handler::SendWholeAnswer(http::ResponseWriter& w, const provider::ProviderResponse& response,
                              std::string_view body) {
  // The upstream's headers go in first: the default type then fills only a gap, and the length set
  // below replaces a relayed one with the size of the bytes really held.
  provider::RelayResponseHeaders(response.headers, w.Header());
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  // With its length declared the answer leaves whole at the flush, framed as the server
  // would frame it at the end, and the client need not wait for the request's log line.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  // Status and headers have to be complete here, as the body follows them on the wire.
  w.WriteHeader(response.status);
  (void)w.Write(body);
  w.Flush();
}

// Gives the body, or an error after the client has already been answered, so a caller that gets an
// error must return without writing. `record` and `context` may be null: without a record the
// failure is only logged and sent, and without a context it is not put down to the client.
base::Result<std::shared_ptr<const std::string>> Handler::ReadWholeAnswer(
    http::ResponseWriter& w, provider::ProviderResponse& response, model::RequestLog* record,
    int64_t startNanos, const http::Context* context) {
  // Taken before the body is read, so it is the wait for the answer's head alone. Whole
  // milliseconds: 1,999,999 ns gives 1.
  const int64_t head_ms = (base::MonotonicNanos() - startNanos) / 1'000'000;
  auto read = base::ReadAllBounded(*response.body, static_cast<size_t>(maxResponseBytes_),
                                   response.content_length);
  if (!read) {
    Log("❌ Error reading Anthropic response: " + base::EscapeForLog(read.error().message()));
    WriteErrorResponse(w, kReadFailed, 500);
    if (record) {
      // A cancelled context means that the client left, which is recorded as its own reason and
      // not as a broken upstream answer.
      const bool gone = context && context->Cancelled();
      RecordFailure(
          *record,
          {500, ErrorBody(kReadFailed), gone ? model::kFailureClientGone : model::kFailureCut,
           "upstream answer broke off: " + read.error().message(), false, head_ms},
          startNanos);
    }
    return std::unexpected(read.error());
  }
  // Going over the limit is a successful read with a flag, so it needs its own check after the
  // error check.
  if (read->too_large) {
    Log("❌ Upstream answer larger than " + std::to_string(maxResponseBytes_) +
        " bytes: refused with 502");
    http::WriteAPIError(w, 502, "api_error", kTooLarge);
    if (record) {
      RecordFailure(*record,
                    {502, http::APIErrorJSON("api_error", kTooLarge), model::kFailureForward,
                     "upstream answer larger than " + std::to_string(maxResponseBytes_) + " bytes",
                     false, head_ms},
                    startNanos);
    }
    return base::Fail(std::string(kTooLarge));
  }
  // The bytes are moved into a shared string, so the record and the reply can use one buffer.
  return std::make_shared<const std::string>(std::move(read->data));
}

// For an error answer whose `log` the caller has begun; this adds the body, and RecordResponse the
// times. A failed read has been answered and recorded by then, hence the bare return.
void Handler::RelayErrorAnswer(http::ResponseWriter& w, provider::ProviderResponse& response,
                               model::RequestLog& record, model::ResponseLog log,
                               int64_t startNanos, const http::Context& context) {
  auto body = ReadWholeAnswer(w, response, &record, startNanos, &context);
  if (!body) return;
  LogAPIError(response.status, **body);
  log.BodyText = **body;
  RecordResponse(record, std::move(log), startNanos, "error response");
  SendWholeAnswer(w, response, **body);
}

void Handler::handleNonStreamingResponse(http::ResponseWriter& w,
                                         provider::ProviderResponse& response,
                                         model::RequestLog& record, int64_t startNanos,
                                         const http::Context& context) {
  // Measured before the read for the success record; ReadWholeAnswer takes its own figure for the
  // failure records.
  const int64_t head_ms = (base::MonotonicNanos() - startNanos) / 1'000'000;
  auto body = ReadWholeAnswer(w, response, &record, startNanos, &context);
  if (!body) return;

  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.IsStreaming = false;
  log.FirstByteTime = head_ms;

  if (response.status == 200) {
    // The facts are read with the sanitized headers, the same ones that are stored.
    auto decoded = ReadJSONObject(**body, log.Headers);
    if (decoded) {
      log.SharedBody = *body;  // the record shares the answer; it is held once
      log.Facts = std::make_shared<const model::AnswerFacts>(std::move(*decoded));
    } else {
      Log("⚠️ Failed to parse Anthropic response: " +
          base::EscapeForLog(decoded.error().message()));
      Log("📄 Response body (first 500 chars): " + base::CutForLog(**body, 500));
      // A 200 that cannot be read as an object is still relayed unchanged; its record just has
      // text in place of a shared body and facts.
      log.BodyText = **body;
    }
  } else {
    log.BodyText = **body;
  }

  // Recording comes before sending, so a client that has the answer can look it up. A failed store
  // update is only logged, and the client still gets its answer.
  RecordResponse(record, std::move(log), startNanos, "response");
  if (response.status != 200) LogAPIError(response.status, **body);
  SendWholeAnswer(w, response, **body);
}

}  // namespace tapwise::handler
