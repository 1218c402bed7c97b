/*
 * Builds the answer record for requests that never got theirs, stamped with the time of the call
 * rather than of the stop, and logs how many there were.
 */
#include "store/interrupted_requests.h"

#include "base/logger.h"
#include "base/time.h"
#include "model/request_log.h"

namespace tapwise::store {

std::string InterruptedResponseJSON() {
  model::ResponseLog log;
  log.CompletedAt = base::FormatRFC3339(base::Now());
  // Only the completion time and the failure are set; the rest keeps its defaults.
  log.Failure =
      model::FailureJSON(model::kFailureInterrupted,
                         model::APIErrorObject("the proxy stopped before the request ended"));
  // A record without bodies or chunks always encodes.
  return model::EncodeResponseLog(log).value_or("null");
}

void LogInterrupted(int64_t count) {
  if (count == 0) return;
  base::Logger::Startup().Log(
      "⚠️ Requests left unanswered by the last stop, marked interrupted: " +
      std::to_string(count));
}

}  // namespace tapwise::store
