// Relays an upstream event stream line by line, as it arrives, and records it.
#include <optional>

#include "base/line_reader.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "handler/stream_accumulator.h"
#include "model/anthropic.h"

namespace tapwise::handler {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

}  // namespace

void Handler::handleStreamingResponse(http::ResponseWriter& w, provider::ProviderResponse& response,
                                      model::RequestLog& record, int64_t startNanos) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  model::ResponseLog log;
  log.StatusCode = response.status;
  log.Headers = SanitizeHeaders(response.headers.map());
  log.IsStreaming = true;
  auto elapsed_ms = [startNanos] { return (base::MonotonicNanos() - startNanos) / 1'000'000; };

  if (response.status != 200) {
    log.FirstByteTime = elapsed_ms();
    Log("❌ Anthropic API error: " + std::to_string(response.status));
    std::string body;
    if (auto all = base::ReadAll(*response.body, &body)) body = std::move(*all);
    Log("Error details: " + body);
    log.BodyText = body;
    log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
    log.CompletedAt = base::FormatRFC3339(base::Now());
    record.Response = std::move(log);
    if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
      Log("❌ Error updating request with error response: " + updated.error().message());
    }
    w.WriteHeader(response.status);
    (void)w.Write(body);
    return;
  }

  StreamAccumulator state;
  base::LineReader lines(*response.body, kMaxLine);
  std::optional<base::Error> readError;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      readError = line.error();
      break;
    }
    if (!*line) break;
    std::string_view text = **line;
    if (text.starts_with("event:")) {
      // Event names travel with their data so that clients can tell the events apart.
      std::string out(text);
      out += '\n';
      (void)w.Write(out);
      continue;
    }
    if (!text.starts_with("data:")) continue;
    state.chunks.emplace_back(text);
    if (!log.FirstByteTime) log.FirstByteTime = elapsed_ms();
    std::string out(text);
    out += "\n\n";
    (void)w.Write(out);
    w.Flush();
    state.Observe(text);
  }

  log.Body = state.ReassembledMessage();
  log.StreamingChunks = std::move(state.chunks);
  log.ResponseTime = (base::MonotonicNanos() - startNanos) / 1'000'000;
  log.CompletedAt = base::FormatRFC3339(base::Now());
  record.Response = std::move(log);
  if (auto updated = storageService_.UpdateRequestWithResponse(record); !updated) {
    Log("❌ Error updating request with streaming response: " + updated.error().message());
  }
  if (readError) {
    Log("❌ Streaming error: " + readError->message());
  } else {
    Log("✅ Streaming response completed");
  }
}

}  // namespace tapwise::handler
