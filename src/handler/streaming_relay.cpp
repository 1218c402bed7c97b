// Relays an upstream event stream line by line, as it arrives, and records it.
#include <optional>

#include "base/line_reader.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/stream_accumulator.h"
#include "http/api_error.h"
#include "provider/forwarding.h"
#include "store/recorded_response.h"

namespace tapwise::handler {
namespace {

// A line of up to 64 MiB is relayed whole (its line end comes on top); a longer one ends
// the stream.
constexpr size_t kMaxLine = (size_t{64} << 20) + 2;

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

std::string_view FieldValue(std::string_view line, std::string_view field) {
  std::string_view value = line.substr(field.size());
  if (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

// What the relay has passed on so far.
struct RelayState {
  std::string last_event;  // name of the last event line
  bool wrote_failed = false;
};

// Passes one line on; false once the client can no longer be written to.
bool RelayLine(http::ResponseWriter& w, std::string_view text, StreamAccumulator& accumulator,
               RelayState& state) {
  if (text.starts_with("event:")) {
    // Event names travel with their data so that clients can tell the events apart.
    state.last_event = std::string(FieldValue(text, "event:"));
    return w.Write(text).has_value() && w.Write("\n").has_value();
  }
  if (!text.starts_with("data:")) return true;
  bool written = w.Write(text).has_value() && w.Write("\n\n").has_value();
  w.Flush();
  accumulator.Observe(text);
  return written;
}

// The one way a relayed stream ends when it cannot be finished: an error event the client
// libraries raise (unless the stream's last event was one already), then the response ends
// without its proper end, so that any HTTP client sees it is incomplete.
void EndStreamWithError(http::ResponseWriter& w, const RelayState& state,
                        const std::string& message) {
  if (state.last_event != "error" && !state.wrote_failed) {
    std::string event = "event: error\ndata: " + http::APIErrorJSON("api_error", message) + "\n\n";
    (void)w.Write(event);
  }
  w.Abandon();
  Log("❌ Streaming error: " + base::EscapeForLog(message));
}

}  // namespace

void Handler::handleStreamingResponse(http::ResponseWriter& w, provider::ProviderResponse& response,
                                      model::RequestLog& record, int64_t startNanos) {
  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.IsStreaming = true;
  auto elapsed_ms = [startNanos] { return (base::MonotonicNanos() - startNanos) / 1'000'000; };

  if (response.status != 200) {
    log.FirstByteTime = elapsed_ms();
    RelayErrorAnswer(w, response, record, std::move(log), startNanos);
    return;
  }

  provider::RelayResponseHeaders(response.headers, w.Header());
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/event-stream");
  if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  StreamAccumulator accumulator(
      store::RecordedResponseLimit(storageService_.GetConfig().MaxResponseBytes));
  RelayState state;
  base::LineReader lines(*response.body, kMaxLine);
  std::optional<std::string> failure;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      failure = lines.too_long() ? "upstream stream line longer than 64 MiB"
                                 : "upstream stream broke off: " + line.error().message();
      break;
    }
    if (!*line) break;
    if (!RelayLine(w, **line, accumulator, state)) {
      state.wrote_failed = true;
      failure = "client connection lost";
      break;
    }
    // Time to first byte: the first event passed on.
    if (!log.FirstByteTime && !accumulator.chunks().empty()) log.FirstByteTime = elapsed_ms();
  }

  if (failure) EndStreamWithError(w, state, accumulator.MarkCut(*failure));

  accumulator.FillRecord(log);
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.CompletedAt = base::FormatRFC3339(base::Now());
  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    Log("❌ Error updating request with streaming response: " +
        base::EscapeForLog(updated.error().message()));
  }
  if (failure) return;
  if (accumulator.failed()) {
    // The upstream's own error event, relayed as it came.
    Log("❌ Streaming error: " + base::EscapeForLog(accumulator.failure_message()));
  } else {
    Log("✅ Streaming response completed");
  }
}

}  // namespace tapwise::handler
