// Relays an upstream event stream line by line, as it arrives and as the upstream framed it,
// and records it.
#include <optional>
#include <string_view>
#include <utility>

#include "base/line_reader.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "http/api_error.h"
#include "model/answer_facts.h"
#include "model/stream_accumulator.h"
#include "provider/forwarding.h"
#include "store/recorded_response.h"

namespace tapwise::handler {
namespace {

// A line of up to 64 MiB is relayed whole (its line end comes on top); a longer one ends
// the stream.
constexpr size_t kMaxLine = (size_t{64} << 20) + 2;

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

// What the relay has passed on so far, and the event it is in the middle of.
struct RelayState {
  std::string last_event;  // the name of the last event passed on whole
  std::string event_name;  // the `event:` of the event being passed on
  std::string data;        // its `data:` values, joined by line feeds
  bool has_data = false;
  bool open = false;  // lines passed on since the last blank line
  bool wrote_failed = false;
};

enum class Relayed { kOk, kClientGone, kEventTooLong };

// The field name of an event stream line (all of it when it has no colon; "" for a comment)
// and its value, without the one space that may follow the colon.
std::pair<std::string_view, std::string_view> Field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  std::string_view value = line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

// The end of an event: its data goes to the accumulator, as a client would dispatch it.
void EndEvent(model::StreamAccumulator& accumulator, RelayState& state) {
  if (state.has_data) {
    accumulator.ObserveEvent(state.data, state.event_name);
    state.last_event = state.event_name;
  }
  state.event_name.clear();
  state.data.clear();
  state.has_data = false;
  state.open = false;
}

// Passes one line on as it came, with its own line end (a last line without one gets a line
// feed); a blank line ends the event and is flushed.
Relayed RelayLine(http::ResponseWriter& w, std::string_view text, std::string_view ending,
                  model::StreamAccumulator& accumulator, RelayState& state) {
  if (ending.empty() || ending == "\r") ending = "\n";
  if (text.empty()) {
    const bool written = w.Write(ending).has_value();
    w.Flush();
    EndEvent(accumulator, state);
    return written ? Relayed::kOk : Relayed::kClientGone;
  }
  auto [name, value] = Field(text);
  if (name == "data") {
    if (state.data.size() + value.size() > kMaxLine) return Relayed::kEventTooLong;
    accumulator.RecordLine(text);
    if (state.has_data) state.data += '\n';
    state.data += value;
    state.has_data = true;
  } else if (name == "event") {
    state.event_name = std::string(value);
  }
  state.open = true;
  const bool written = w.Write(text).has_value() && w.Write(ending).has_value();
  return written ? Relayed::kOk : Relayed::kClientGone;
}

// Ends an event the upstream left open (no blank line after its last line) for the client.
bool CloseOpenEvent(http::ResponseWriter& w, model::StreamAccumulator& accumulator,
                    RelayState& state) {
  if (!state.open) return true;
  const bool written = w.Write("\n").has_value();
  w.Flush();
  EndEvent(accumulator, state);
  return written;
}

// The one way a relayed stream ends when it cannot be finished: an error event the client
// libraries raise (unless the stream's last event was one already), then the response ends
// without its proper end, so that any HTTP client sees it is incomplete.
void EndStreamWithError(http::ResponseWriter& w, model::StreamAccumulator& accumulator,
                        RelayState& state, const std::string& message) {
  if (!state.wrote_failed) state.wrote_failed = !CloseOpenEvent(w, accumulator, state);
  if (state.last_event != "error" && !state.wrote_failed) {
    std::string event = "event: error\ndata: " + http::APIErrorJSON("api_error", message) + "\n\n";
    (void)w.Write(event);
  }
  w.Abandon();
  Log("❌ Streaming error: " + base::EscapeForLog(message));
}

}  // namespace

void Handler::handleStreamingResponse(http::ResponseWriter& w, provider::ProviderResponse& response,
                                      model::RequestLog& record, int64_t startNanos,
                                      const http::Context& context) {
  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.IsStreaming = true;
  auto elapsed_ms = [startNanos] { return (base::MonotonicNanos() - startNanos) / 1'000'000; };

  if (response.status != 200) {
    log.FirstByteTime = elapsed_ms();
    RelayErrorAnswer(w, response, record, std::move(log), startNanos, context);
    return;
  }

  provider::RelayResponseHeaders(response.headers, w.Header());
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/event-stream");
  if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  model::StreamAccumulator accumulator(
      store::RecordedResponseLimit(storageService_.GetConfig().MaxResponseBytes));
  RelayState state;
  base::LineReader lines(*response.body, kMaxLine);
  std::optional<std::string> failure;
  std::string_view failure_kind = model::kFailureCut;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      failure = lines.too_long() ? "upstream stream line longer than 64 MiB"
                                 : "upstream stream broke off: " + line.error().message();
      // The upstream read ends with the client's cancellation when the client went first.
      if (context.Cancelled()) failure_kind = model::kFailureClientGone;
      break;
    }
    if (!*line) {
      // A stream whose last event lacks its blank line is still finished for the client.
      if (!CloseOpenEvent(w, accumulator, state)) {
        state.wrote_failed = true;
        failure = "client connection lost";
        failure_kind = model::kFailureClientGone;
      }
      break;
    }
    const Relayed relayed = RelayLine(w, **line, lines.ending(), accumulator, state);
    if (relayed == Relayed::kEventTooLong) {
      failure = "upstream stream event longer than 64 MiB";
      break;
    }
    if (relayed == Relayed::kClientGone) {
      state.wrote_failed = true;
      failure = "client connection lost";
      failure_kind = model::kFailureClientGone;
      break;
    }
    // Time to first byte: the first event passed on.
    if (!log.FirstByteTime && !accumulator.chunks().empty()) log.FirstByteTime = elapsed_ms();
  }

  if (failure) {
    EndStreamWithError(w, accumulator, state, accumulator.MarkCut(*failure, failure_kind));
  }

  accumulator.FillRecord(log);
  // The facts of the message the events added up to, read here once for the store.
  log.Facts = std::make_shared<const model::AnswerFacts>(model::ReadAnswerFacts(log));
  RecordResponse(record, std::move(log), startNanos, "streaming response");
  if (failure) return;
  if (accumulator.failed()) {
    // The upstream's own error event, relayed as it came.
    Log("❌ Streaming error: " + base::EscapeForLog(accumulator.failure_message()));
  } else {
    Log("✅ Streaming response completed");
  }
}

}  // namespace tapwise::handler
