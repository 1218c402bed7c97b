// The OTLP/HTTP JSON encoding of an ExportTraceServiceRequest: the protobuf JSON mapping
// with lowerCamelCase names, trace and span ids as hex (not base64), enums as integers and
// 64-bit integers (times, intValue) as decimal strings.
#include "json/writer.h"
#include "telemetry/span.h"

namespace tapwise::telemetry {
namespace {

// Writes an object with a single member whose key names the value's type, such as
// {"boolValue":true}. The last branch takes whatever is left, which can only be the string list; a
// new alternative in AttributeValue needs its own branch before it, or std::get would throw.
void WriteValue(json::Writer& w, const AttributeValue& value) {
  w.BeginObject();
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.Key("stringValue");
    w.String(*s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Key("intValue");
    // A string keeps all 64 bits: a reader that holds JSON numbers as doubles would turn
    // 9007199254740993 into 9007199254740992.
    w.String(std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&value)) {
    w.Key("doubleValue");
    w.Number(*d);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Key("boolValue");
    w.Bool(*b);
  } else {
    w.Key("arrayValue");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const std::string& item : std::get<std::vector<std::string>>(value)) {
      // The string converts to a temporary AttributeValue, so the nested call takes the first
      // branch and each item becomes {"stringValue":"..."}.
      WriteValue(w, item);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
}

// Writes the "attributes" key as well as its array, so the caller must have an object open. An
// empty list still gives "attributes":[].
void WriteAttributes(json::Writer& w, const std::vector<Attribute>& attributes) {
  w.Key("attributes");
  w.BeginArray();
  for (const Attribute& a : attributes) {
    w.BeginObject();
    w.Key("key");
    w.String(a.key);
    w.Key("value");
    WriteValue(w, a.value);
    w.EndObject();
  }
  w.EndArray();
}

void WriteEvent(json::Writer& w, const SpanEvent& e) {
  w.BeginObject();
  w.Key("timeUnixNano");
  w.String(std::to_string(e.time_ns));
  w.Key("name");
  w.String(e.name);
  WriteAttributes(w, e.attributes);
  w.EndObject();
}

void WriteSpan(json::Writer& w, const Span& s) {
  w.BeginObject();
  w.Key("traceId");
  w.String(s.trace_id);
  w.Key("spanId");
  w.String(s.span_id);
  // A root span has no parent, and leaving the key out says so.
  if (!s.parent_span_id.empty()) {
    w.Key("parentSpanId");
    w.String(s.parent_span_id);
  }
  w.Key("name");
  w.String(s.name);
  w.Key("kind");
  w.Int(s.kind);
  w.Key("startTimeUnixNano");
  w.String(std::to_string(s.start_ns));
  w.Key("endTimeUnixNano");
  w.String(std::to_string(s.end_ns));
  WriteAttributes(w, s.attributes);
  w.Key("events");
  w.BeginArray();
  for (const SpanEvent& e : s.events) WriteEvent(w, e);
  w.EndArray();
  w.Key("status");
  w.BeginObject();
  // The code is written even when it is 0 (unset); only the message is optional.
  w.Key("code");
  w.Int(s.status_code);
  if (!s.status_message.empty()) {
    w.Key("message");
    w.String(s.status_message);
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Nests every span under one resource and one scope:
// {"resourceSpans":[{"resource":{...},"scopeSpans":[{"scope":{...},"spans":[...]}]}]}. The Begin
// and End calls must stay paired in this order. With no spans the result is still well-formed,
// with an empty "spans" array.
std::string EncodeExportRequest(const std::vector<Attribute>& resource,
                                const std::vector<Span>& spans) {
  json::Writer w;
  w.BeginObject();
  w.Key("resourceSpans");
  w.BeginArray();
  w.BeginObject();
  w.Key("resource");
  w.BeginObject();
  WriteAttributes(w, resource);
  w.EndObject();
  w.Key("scopeSpans");
  w.BeginArray();
  w.BeginObject();
  w.Key("scope");
  w.BeginObject();
  w.Key("name");
  w.String("tapwise");
  w.EndObject();
  w.Key("spans");
  w.BeginArray();
  for (const Span& s : spans) WriteSpan(w, s);
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace tapwise::telemetry
