/*
 * Builds the span of one stored request. BuildSpan reads the parameters from the request body,
 * derives the ids by hashing, and fills the attributes through a small appender that leaves out
 * missing values. If there is an answer, AddAnswer adds its facts, moves the span's end, and sets
 * the error status where ErrorType finds one; otherwise the span is marked as an error with no
 * length. The optional content event comes last because it is stamped with the final end time.
 */
#include "telemetry/span.h"

#include <optional>

#include "base/hash.h"
#include "base/time.h"
#include "json/document.h"
#include "model/answer_facts.h"
#include "model/json_lookup.h"
#include "model/request_facts.h"
#include "service/model_router.h"
#include "telemetry/message_content.h"

namespace tapwise::telemetry {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// Appends to a vector it does not own, so that vector must outlive it. Text drops an empty string,
// and Int and Real drop nullopt, so callers can pass optional values without checking them. Bool
// and List append whatever they get. Keys are not checked for duplicates.
class Attributes {
 public:
  explicit Attributes(std::vector<Attribute>& out) : out_(out) {}
  void Text(std::string key, const std::string& value) {
    if (!value.empty()) out_.push_back({std::move(key), value});
  }
  void Int(std::string key, std::optional<int64_t> value) {
    if (value) out_.push_back({std::move(key), *value});
  }
  void Real(std::string key, std::optional<double> value) {
    if (value) out_.push_back({std::move(key), *value});
  }
  void Bool(std::string key, bool value) { out_.push_back({std::move(key), value}); }
  void List(std::string key, std::vector<std::string> value) {
    out_.push_back({std::move(key), std::move(value)});
  }

 private:
  std::vector<Attribute>& out_;
};

// Gives 0 when the time does not parse or is the zero time, which puts the span's start at the
// epoch. "1970-01-01T00:00:01.5Z" gives 1 * 1'000'000'000 + 500'000'000 = 1'500'000'000.
int64_t UnixNanos(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t || t->IsZero()) return 0;
  return t->seconds * 1'000'000'000 + t->nanos;
}

// What the request body says about the call's parameters.
struct RequestParameters {
  // Left empty when the body names no model; BuildSpan then falls back to the record's own.
  std::string model;
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
};

RequestParameters ReadParameters(std::string_view body) {
  RequestParameters p;
  auto doc = json::Document::Parse(body);
  // An unreadable body gives empty parameters, which the appender later leaves out, so the span is
  // still built.
  if (!doc || !doc->root().is_object()) return p;
  json::Node root = doc->root();
  p.model = model::StringMember(root, "model");
  p.max_tokens = model::IntMember(root, "max_tokens");
  auto number = [&](std::string_view key) -> std::optional<double> {
    auto n = model::MemberOf(root, key);
    // Only a JSON number counts: a temperature written as the string "0.7" is left out rather than
    // converted.
    return n && n->is_number() ? n->as_double() : std::nullopt;
  };
  p.temperature = number("temperature");
  p.top_p = number("top_p");
  return p;
}

// The error's type: for an upstream's error event the type it named, for another failure
// its reason (forward, client_gone, cut, shutdown, interrupted, ...), else the error body's
// type, else the status code as the HTTP conventions write it.
std::string ErrorType(const model::ResponseLog& response) {
  // Reads error.type from a JSON text: {"error":{"type":"overloaded_error"}} gives
  // "overloaded_error". Text that is not JSON, or has no "error", gives "".
  auto type_of = [](std::string_view json_text) -> std::string {
    auto doc = json::Document::Parse(json_text);
    if (!doc) return "";
    if (auto error = model::MemberOf(doc->root(), "error")) {
      return model::StringMember(*error, "type");
    }
    return "";
  };
  // Looked at before the status code, because a streamed answer can begin with status 200 and fail
  // afterwards.
  if (!response.Failure.empty()) {
    auto doc = json::Document::Parse(response.Failure);
    std::string reason = doc ? model::StringMember(doc->root(), "reason") : "";
    // A reason such as "cut" is used as it stands. With "error_event" or no reason, the error's
    // own type is tried first; failing that, the result is "error_event" or, without a reason,
    // "failed".
    std::string type = reason == "error_event" || reason.empty() ? type_of(response.Failure) : "";
    if (!type.empty()) return type;
    return reason.empty() ? "failed" : reason;
  }
  // An empty result means no error, and AddAnswer then leaves the span's status unset.
  if (response.StatusCode < 400) return "";
  // Error answers are kept as text.
  std::string type = type_of(response.BodyText.empty() ? response.BodyJSON() : response.BodyText);
  // An error answer whose body is an HTML page has no type to read, so status 502 gives "502".
  return type.empty() ? std::to_string(response.StatusCode) : type;
}

void AddUsage(Attributes& a, const model::AnswerFacts& answer) {
  // Without usage the token attributes are left out, so unknown counts are not mistaken for zero.
  if (!answer.usage) return;
  const model::TokenUsage& u = *answer.usage;
  // The conventions count every kind of input in input_tokens, cached ones included.
  a.Int("gen_ai.usage.input_tokens", u.TotalInput());
  a.Int("gen_ai.usage.output_tokens", u.output);
  a.Int("gen_ai.usage.cache_read.input_tokens", u.cache_read);
  a.Int("gen_ai.usage.cache_creation.input_tokens", u.cache_creation);
}

void AddFacts(Attributes& a, const store::RequestFactsRow& facts, bool partial_answer) {
  a.Text("gen_ai.agent.name", facts.agent);
  // The estimate flag describes the cost, so it is written only along with one.
  if (facts.cost_usd) {
    a.Real("tapwise.cost_usd", facts.cost_usd);
    // Prices come from the price list; an answer cut short reported only part of its usage.
    a.Bool("tapwise.cost_estimated", partial_answer);
  }
}

// Writes to the span in two ways: attributes through `a`, which BuildSpan has bound to this span's
// list, and the end time, events and status directly. The start time must already be set, since
// the end and the first-byte event are counted from it.
void AddAnswer(Span& span, Attributes& a, const model::ResponseLog& response,
               const store::RequestFactsRow* facts) {
  const model::AnswerFacts answer = model::ReadAnswerFacts(response);
  a.Text("gen_ai.response.model", answer.model);
  a.Text("gen_ai.response.id", answer.message_id);
  // List does not drop empty values, so the check is made here; otherwise the attribute would hold
  // one empty string.
  if (!answer.stop_reason.empty()) a.List("gen_ai.response.finish_reasons", {answer.stop_reason});
  AddUsage(a, answer);
  a.Int("http.response.status_code", response.StatusCode);
  a.Text("tapwise.upstream_request_id", answer.upstream_request_id);
  a.Bool("tapwise.streamed", response.IsStreaming);
  // Either sign is enough to call the answer partial; AddFacts then marks its cost as estimated.
  const bool partial = !response.Failure.empty() || response.Truncated;
  if (facts) AddFacts(a, *facts, partial);
  // Milliseconds are scaled to nanoseconds: a ResponseTime of 1250 puts the end 1'250'000'000 ns
  // after the start.
  span.end_ns = span.start_ns + response.ResponseTime * kNanosPerMilli;
  std::optional<int64_t> ttfb = facts ? facts->ttfb_ms : std::nullopt;
  // The time to first byte comes from the facts alone, so a record without them gets no such
  // event. At 320 ms the event lies 320'000'000 ns after the start and also carries the plain 320.
  if (ttfb) {
    span.events.push_back({"tapwise.first_byte",
                           span.start_ns + *ttfb * kNanosPerMilli,
                           {{"tapwise.time_to_first_byte_ms", *ttfb}}});
  }
  if (std::string type = ErrorType(response); !type.empty()) {
    a.Text("error.type", type);
    span.status_code = kStatusError;
    span.status_message = type;
  }
}

}  // namespace

// Searches in order and returns the first match. The pointer leads into the span's own list, so it
// is good only until that list changes or the span is gone.
const AttributeValue* Span::Find(std::string_view key) const {
  for (const Attribute& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string TraceIdFor(const std::string& session_id, const std::string& request_id) {
  // The prefix keeps the two kinds of seed apart: a session "abc" and a request "abc" without a
  // session get different traces.
  const std::string seed = session_id.empty() ? "request " + request_id : "session " + session_id;
  // The first 32 hex digits of the hash are the 16 bytes of a trace id.
  return base::Sha256Hex(seed).substr(0, 32);
}

// Depends on the request id alone, so a child can work out its parent's span id without loading
// the parent. Changing the seed or the length would break the link between spans already exported
// and those sent later.
std::string SpanIdFor(const std::string& request_id) {
  return base::Sha256Hex("span " + request_id).substr(0, 16);
}

Span BuildSpan(const store::KeyedRecord& keyed, const store::RequestFactsRow* facts,
               const SpanOptions& options) {
  const model::RequestLog& record = keyed.record;
  const std::string_view body = record.BodyJSON();
  const RequestParameters params = ReadParameters(body);
  // The facts name the session; only a record without them has its body read for it.
  const std::string session = facts != nullptr
                                  ? facts->session_id
                                  : model::ReadRequestFacts(body, record.Headers).session_id;
  Span span;
  span.trace_id = TraceIdFor(session, record.RequestID);
  span.span_id = SpanIdFor(record.RequestID);
  if (!keyed.parent_id.empty()) span.parent_span_id = SpanIdFor(keyed.parent_id);
  // The model named in the body wins over the record's, and sent_to differs only when the request
  // was routed. If the body asks for "a" and RoutedModel is "b", the span is named "chat a" and
  // tapwise.routed_model is "b".
  const std::string requested = params.model.empty() ? record.Model : params.model;
  const std::string sent_to = record.RoutedModel.empty() ? requested : record.RoutedModel;
  span.name = "chat " + requested;
  span.start_ns = UnixNanos(record.Timestamp);
  // A starting value: AddAnswer moves the end when there is an answer.
  span.end_ns = span.start_ns;

  Attributes a(span.attributes);
  // Looked up for the model the request was sent to, so a routed request names the provider that
  // really served it.
  const std::string provider = service::getProviderNameForModel(sent_to);
  a.Text("gen_ai.operation.name", "chat");
  a.Text("gen_ai.provider.name", provider);
  a.Text("gen_ai.system", provider);
  a.Text("gen_ai.request.model", requested);
  a.Int("gen_ai.request.max_tokens", params.max_tokens);
  a.Real("gen_ai.request.temperature", params.temperature);
  a.Real("gen_ai.request.top_p", params.top_p);
  a.Text("gen_ai.conversation.id", session);
  a.Text("tapwise.request_id", record.RequestID);
  if (sent_to != requested) a.Text("tapwise.routed_model", sent_to);
  a.Text("tapwise.user", record.User);
  a.Text("tapwise.instance", record.Instance);
  a.Text("user_agent.original", record.UserAgent);
  if (record.Response) {
    AddAnswer(span, a, *record.Response, facts);
  } else {
    // Passes true because no answer confirmed the usage, so a cost found in the facts is marked as
    // estimated.
    if (facts) AddFacts(a, *facts, true);
    a.Text("error.type", "no_answer");
    span.status_code = kStatusError;
    span.status_message = "no answer was recorded";
  }
  // Has to come after the answer is handled: earlier, end_ns would still equal the start and the
  // event would carry the wrong time.
  if (options.capture_content) span.events.push_back(ContentEvent(record, span.end_ns));
  return span;
}

}  // namespace tapwise::telemetry
