// How a request's record gets its outcome: the answer stored beside the request, or, for a
// request that got no upstream answer, the status and body the client got and the failure
// that ended it. Every request that was recorded ends with one of them.
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"

namespace tapwise::handler {

void Handler::RecordResponse(model::RequestLog& record, model::ResponseLog log, int64_t startNanos,
                             std::string_view what) {
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.CompletedAt = base::FormatRFC3339(base::Now());
  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    base::Logger::Standard().Log("❌ Error updating request with " + std::string(what) + ": " +
                                 base::EscapeForLog(updated.error().message()));
  }
}

void Handler::RecordFailure(model::RequestLog& record, const FailedAnswer& outcome,
                            int64_t startNanos) {
  model::ResponseLog log;
  log.StatusCode = outcome.status;
  log.BodyText = outcome.client_body;
  log.IsStreaming = outcome.streaming;
  log.FirstByteTime = outcome.first_byte_ms;
  log.Failure = model::FailureJSON(outcome.reason, model::APIErrorObject(outcome.message));
  RecordResponse(record, std::move(log), startNanos, "its failure");
}

}  // namespace tapwise::handler
