// One OpenTelemetry span per recorded request, following the GenAI semantic conventions,
// and the OTLP/HTTP JSON body (an ExportTraceServiceRequest) that carries a batch of them.
//
// Pure functions of the stored record and its facts: the same record always gives the same
// span, ids included, so a span sent again after a crash is recognisably the same one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store/session_queries.h"
#include "store/storage_service.h"

namespace tapwise::telemetry {

using AttributeValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  std::string name;
  int64_t time_ns = 0;
  std::vector<Attribute> attributes;
};

// OTLP's Span.Kind and Status.Code values.
inline constexpr int kSpanKindClient = 3;
inline constexpr int kStatusUnset = 0;
inline constexpr int kStatusError = 2;

struct Span {
  std::string trace_id;        // 32 hex digits
  std::string span_id;         // 16 hex digits
  std::string parent_span_id;  // 16 hex digits, or empty for a root span
  std::string name;
  int kind = kSpanKindClient;
  int64_t start_ns = 0;  // since 1970
  int64_t end_ns = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  int status_code = kStatusUnset;
  std::string status_message;

  // The attribute named `key`, or nullptr.
  const AttributeValue* Find(std::string_view key) const;
};

// A session's requests share one trace, whose id is derived from the session id; a
// request without a session is a trace of its own, derived from its id.
std::string TraceIdFor(const std::string& session_id, const std::string& request_id);
std::string SpanIdFor(const std::string& request_id);

struct SpanOptions {
  // Exports the messages and the answer as the conventions' event, secrets redacted.
  bool capture_content = false;
};

// The span of a stored record. `facts` may be null (a record without facts is exported
// with what the record says). A record without an answer ends where it starts and is marked
// as an error.
Span BuildSpan(const store::KeyedRecord& keyed, const store::RequestFactsRow* facts,
               const SpanOptions& options);

// The OTLP JSON encoding of one export: ids as hex, times as decimal-string nanoseconds,
// enums as integers, 64-bit integers as decimal strings.
std::string EncodeExportRequest(const std::vector<Attribute>& resource,
                                const std::vector<Span>& spans);

}  // namespace tapwise::telemetry
