#include "handler/stream_accumulator.h"

#include <cmath>

#include "base/logger.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"

namespace tapwise::handler {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

int64_t TruncatedCount(const json::Value& v) {
  double d = std::trunc(v.as_number());
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

void StreamAccumulator::Observe(std::string_view line) {
  std::string_view payload = line.starts_with("data: ") ? line.substr(6) : line;
  auto event = json::Parse(payload);
  if (!event || !event->is_object()) {
    Log("⚠️ Error unmarshalling streaming event: " +
        (event ? std::string("json: cannot unmarshal non-object into map")
               : event.error().message()));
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

std::string StreamAccumulator::ReassembledMessage() const {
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

}  // namespace tapwise::handler
