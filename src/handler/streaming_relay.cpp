// Relays an upstream event stream line by line, as it arrives, and records the stream with
// a message reassembled from it.
#include <cmath>
#include <optional>

#include "base/line_reader.h"
#include "base/logger.h"
#include "base/time.h"
#include "handler/handler.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/anthropic.h"

namespace tapwise::handler {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

// What the relay gathers from the events it passes on.
struct StreamState {
  std::vector<std::string> chunks;
  std::string text;
  std::string id;
  std::string model;
  std::string stopReason;
  std::optional<model::AnthropicUsage> usage;

  void Observe(std::string_view line);
  std::string ReassembledMessage() const;
};

int64_t TruncatedCount(const json::Value& v) {
  double d = std::trunc(v.as_number());
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

void StreamState::Observe(std::string_view line) {
  std::string_view payload = line.starts_with("data: ") ? line.substr(6) : line;
  auto event = json::Parse(payload);
  if (!event || !event->is_object()) {
    Log("⚠️ Error unmarshalling streaming event: " +
        (event ? std::string("json: cannot unmarshal non-object into map") : event.error().message()));
    return;
  }
  const std::string* type = event->FindString("type");
  if (type && *type == "message_start") {
    const json::Value* message = event->Find("message");
    if (message && message->is_object()) {
      if (const auto* s = message->FindString("id")) id = *s;
      if (const auto* s = message->FindString("model")) model = *s;
      if (const auto* s = message->FindString("stop_reason")) stopReason = *s;
    }
  }
  if (type && *type == "message_delta") {
    const json::Value* u = event->Find("usage");
    if (u && u->is_object()) {
      if (!usage) usage.emplace();
      auto take = [&](const char* key, int64_t& field) {
        const json::Value* n = u->Find(key);
        if (n && n->is_number()) field = TruncatedCount(*n);
      };
      take("input_tokens", usage->InputTokens);
      take("output_tokens", usage->OutputTokens);
      take("cache_creation_input_tokens", usage->CacheCreationInputTokens);
      take("cache_read_input_tokens", usage->CacheReadInputTokens);
    }
  }
  auto typed = model::DecodeStreamingEvent(payload);
  if (!typed) return;
  if (typed->Type == "content_block_delta" && typed->Delta && typed->Delta->Type == "text_delta") {
    text += typed->Delta->Text;
  }
}

std::string StreamState::ReassembledMessage() const {
  json::Writer out;
  out.BeginObject();
  out.Key("content");
  if (text.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    out.BeginObject();
    out.Key("type");
    out.String("text");
    out.Key("text");
    out.String(text);
    out.EndObject();
    out.EndArray();
  }
  out.Key("id");
  out.String(id);
  out.Key("model");
  out.String(model);
  out.Key("role");
  out.String("assistant");
  out.Key("stop_reason");
  out.String(stopReason);
  out.Key("type");
  out.String("message");
  if (usage) {
    out.Key("usage");
    model::Write(out, *usage);
  }
  out.EndObject();
  return out.Take();
}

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

  if (response.status != 200) {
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

  StreamState state;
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
