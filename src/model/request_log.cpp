/*
 * Turns call records, their responses and prompt grades into JSON and back. Reading is driven by
 * tables that pair a JSON key with the member it fills; writing is spelled out key by key, so the
 * two must be kept in step by hand. Values that are already JSON text, such as bodies and
 * failures, are inserted unquoted and must be valid JSON when they arrive here. The Decode and
 * Encode functions near the end are the entry points for whole records, followed by helpers for
 * header tables and failure objects.
 */
#include "model/request_log.h"

#include <algorithm>

#include "json/decode.h"
#include "model/json_lookup.h"

namespace tapwise::model {

using json::Field;
using json::ReadMember;
using json::ReadObject;

namespace {

// A generic JSON value kept as its encoded text; null leaves nothing.
base::Status ReadEncodedValue(json::Node n, std::string& out) {
  // Empty text and null stand for each other: the RequestLog writer emits null for an empty body,
  // and this turns it back into an empty string. When reading fails, out keeps its old value.
  json::Value v;
  if (auto st = json::Read(n, v); !st) return st;
  out = v.is_null() ? std::string() : json::Encode(v);
  return {};
}

// Values are written as a list even when there is one, so a single value "x" under "A" gives
// {"A":["x"]}. An empty table gives {}.
void WriteHeaders(json::Writer& w, const http::Headers::Map& headers) {
  w.BeginObject();
  for (const auto& [name, values] : headers) {
    w.Key(name);
    WriteList(w, values);
  }
  w.EndObject();
}

// The key is skipped along with the value, since a key on its own would break the object. Readers
// of the JSON cannot tell an empty string from an unset one.
void OptionalString(json::Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

}  // namespace

base::Status Read(json::Node n, CriteriaScore& out) {
  static constexpr Field<CriteriaScore> kFields[] = {
      {"score", ReadMember<&CriteriaScore::Score>},
      {"feedback", ReadMember<&CriteriaScore::Feedback>},
  };
  return ReadObject(n, out, kFields);
}

base::Status Read(json::Node n, PromptGrade& out) {
  static constexpr Field<PromptGrade> kFields[] = {
      {"score", ReadMember<&PromptGrade::Score>},
      {"maxScore", ReadMember<&PromptGrade::MaxScore>},
      {"feedback", ReadMember<&PromptGrade::Feedback>},
      {"improvedPrompt", ReadMember<&PromptGrade::ImprovedPrompt>},
      {"criteria", ReadMember<&PromptGrade::Criteria>},
      {"gradingTimestamp", ReadMember<&PromptGrade::GradingTimestamp>},
      {"isProcessing", ReadMember<&PromptGrade::IsProcessing>},
  };
  return ReadObject(n, out, kFields);
}

// body and failure go through ReadRaw, unlike the request's body, which is decoded and encoded
// again. The text lands in Body; SharedBody is not filled, so on a fresh object BodyJSON() falls
// back to Body. FirstByteTime and Facts have no entry, so a decoded record comes back without
// them.
base::Status Read(json::Node n, ResponseLog& out) {
  static constexpr Field<ResponseLog> kFields[] = {
      {"statusCode", ReadMember<&ResponseLog::StatusCode>},
      {"headers", ReadMember<&ResponseLog::Headers>},
      {"body", json::ReadMemberWith<&ResponseLog::Body, json::ReadRaw>},
      {"bodyText", ReadMember<&ResponseLog::BodyText>},
      {"responseTime", ReadMember<&ResponseLog::ResponseTime>},
      {"streamingChunks", ReadMember<&ResponseLog::StreamingChunks>},
      {"isStreaming", ReadMember<&ResponseLog::IsStreaming>},
      {"completedAt", ReadMember<&ResponseLog::CompletedAt>},
      {"truncated", ReadMember<&ResponseLog::Truncated>},
      {"failure", json::ReadMemberWith<&ResponseLog::Failure, json::ReadRaw>},
  };
  return ReadObject(n, out, kFields);
}

// MappedAgent and Facts have no entry here and no key in the writer, so they do not survive a
// round trip. A new stored member needs a line in both places.
base::Status Read(json::Node n, RequestLog& out) {
  static constexpr Field<RequestLog> kFields[] = {
      {"requestId", ReadMember<&RequestLog::RequestID>},
      {"timestamp", ReadMember<&RequestLog::Timestamp>},
      {"method", ReadMember<&RequestLog::Method>},
      {"endpoint", ReadMember<&RequestLog::Endpoint>},
      {"headers", ReadMember<&RequestLog::Headers>},
      {"body", json::ReadMemberWith<&RequestLog::Body, ReadEncodedValue>},
      {"model", ReadMember<&RequestLog::Model>},
      {"originalModel", ReadMember<&RequestLog::OriginalModel>},
      {"routedModel", ReadMember<&RequestLog::RoutedModel>},
      {"userAgent", ReadMember<&RequestLog::UserAgent>},
      {"contentType", ReadMember<&RequestLog::ContentType>},
      {"promptGrade", ReadMember<&RequestLog::PromptGrade>},
      {"response", ReadMember<&RequestLog::Response>},
      {"user", ReadMember<&RequestLog::User>},
      {"instance", ReadMember<&RequestLog::Instance>},
      {"replayOf", ReadMember<&RequestLog::ReplayOf>},
  };
  return ReadObject(n, out, kFields);
}

void Write(json::Writer& w, const CriteriaScore& v) {
  w.BeginObject();
  w.Key("score");
  w.Int(v.Score);
  w.Key("feedback");
  w.String(v.Feedback);
  w.EndObject();
}

void Write(json::Writer& w, const PromptGrade& v) {
  w.BeginObject();
  w.Key("score");
  w.Int(v.Score);
  w.Key("maxScore");
  w.Int(v.MaxScore);
  w.Key("feedback");
  w.String(v.Feedback);
  w.Key("improvedPrompt");
  w.String(v.ImprovedPrompt);
  w.Key("criteria");
  // The object is written even without criteria, as {}.
  w.BeginObject();
  for (const auto& [name, score] : v.Criteria) {
    w.Key(name);
    Write(w, score);
  }
  w.EndObject();
  w.Key("gradingTimestamp");
  w.String(v.GradingTimestamp);
  w.Key("isProcessing");
  w.Bool(v.IsProcessing);
  w.EndObject();
}

// The body members are views into v, so v must outlive the result and stay unchanged while it is
// used.
ResponseLogParts AllParts(const ResponseLog& v) {
  return {v.BodyJSON(), v.BodyText, v.StreamingChunks.size(), v.Truncated};
}

void Write(json::Writer& w, const ResponseLog& v) { Write(w, v, AllParts(v)); }

// Body, bodyText, the chunk count and the truncated flag come from parts, the remaining values
// from v, so a caller can write a shortened record without copying it. parts.body is inserted raw
// and has to be a complete JSON value, whereas body_text is quoted and escaped.
void Write(json::Writer& w, const ResponseLog& v, const ResponseLogParts& parts) {
  w.BeginObject();
  w.Key("statusCode");
  w.Int(v.StatusCode);
  w.Key("headers");
  WriteHeaders(w, v.Headers);
  if (!parts.body.empty()) {
    w.Key("body");
    w.Raw(parts.body);
  }
  if (!parts.body_text.empty()) {
    w.Key("bodyText");
    w.String(parts.body_text);
  }
  w.Key("responseTime");
  w.Int(v.ResponseTime);
  // The smaller number keeps the loop inside the vector: asking for 10 chunks of a record with 3
  // writes 3. With none left the key is omitted instead of writing an empty array.
  const size_t chunks = std::min(parts.chunks, v.StreamingChunks.size());
  if (chunks > 0) {
    w.Key("streamingChunks");
    w.BeginArray();
    for (size_t i = 0; i < chunks; ++i) w.String(v.StreamingChunks[i]);
    w.EndArray();
  }
  w.Key("isStreaming");
  w.Bool(v.IsStreaming);
  w.Key("completedAt");
  w.String(v.CompletedAt);
  // The flag of v is not consulted here. AllParts copies it, but a caller that builds its own
  // parts has to set it.
  if (parts.truncated) {
    w.Key("truncated");
    w.Bool(true);
  }
  if (!v.Failure.empty()) {
    w.Key("failure");
    w.Raw(v.Failure);
  }
  w.EndObject();
}

void Write(json::Writer& w, const RequestLog& v) {
  w.BeginObject();
  w.Key("requestId");
  w.String(v.RequestID);
  w.Key("timestamp");
  w.String(v.Timestamp);
  w.Key("method");
  w.String(v.Method);
  w.Key("endpoint");
  w.String(v.Endpoint);
  w.Key("headers");
  WriteHeaders(w, v.Headers);
  w.Key("body");
  // Unlike the response's body, this key is always present, with null for an empty text, because
  // an empty raw value would leave the key without a value.
  if (v.BodyJSON().empty()) {
    w.Null();
  } else {
    w.Raw(v.BodyJSON());
  }
  OptionalString(w, "model", v.Model);
  OptionalString(w, "originalModel", v.OriginalModel);
  OptionalString(w, "routedModel", v.RoutedModel);
  w.Key("userAgent");
  w.String(v.UserAgent);
  w.Key("contentType");
  w.String(v.ContentType);
  if (v.PromptGrade) {
    w.Key("promptGrade");
    Write(w, *v.PromptGrade);
  }
  if (v.Response) {
    w.Key("response");
    Write(w, *v.Response);
  }
  OptionalString(w, "user", v.User);
  OptionalString(w, "instance", v.Instance);
  OptionalString(w, "replayOf", v.ReplayOf);
  w.EndObject();
}

base::Result<RequestLog> DecodeRequestLog(std::string_view json) {
  return Decode<RequestLog>(json);
}
base::Result<std::string> EncodeRequestLog(const RequestLog& log) { return Encode(log); }
base::Result<ResponseLog> DecodeResponseLog(std::string_view json) {
  return Decode<ResponseLog>(json);
}
base::Result<std::string> EncodeResponseLog(const ResponseLog& log) { return Encode(log); }
base::Result<PromptGrade> DecodePromptGrade(std::string_view json) {
  return Decode<PromptGrade>(json);
}
base::Result<std::string> EncodePromptGrade(const PromptGrade& grade) { return Encode(grade); }

// Uses the same helper as the records, so a separately stored header table has the same form as
// one inside a record.
std::string EncodeHeaders(const http::Headers::Map& headers) {
  json::Writer w;
  WriteHeaders(w, headers);
  return w.Take();
}

base::Result<http::Headers::Map> DecodeHeaders(std::string_view json) {
  return json::DecodeJSON<http::Headers::Map>(json);
}

std::string APIErrorObject(std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("api_error");
  w.Key("message");
  w.String(message);
  w.EndObject();
  return w.Take();
}

// error_json goes in unquoted, so plain text must be wrapped first. FailureJSON("cut",
// APIErrorObject("x")) gives {"reason":"cut","error":{"type":"api_error","message":"x"}}.
std::string FailureJSON(std::string_view reason, std::string_view error_json) {
  json::Writer w;
  w.BeginObject();
  w.Key("reason");
  w.String(reason);
  w.Key("error");
  w.Raw(error_json);
  w.EndObject();
  return w.Take();
}

// Text that does not parse gives the same empty result as no failure at all, so a caller that
// needs to know whether a failure exists must test the text itself.
std::string FailureReason(std::string_view failure_json) {
  if (failure_json.empty()) return {};
  auto doc = json::Document::Parse(failure_json);
  if (!doc) return {};
  return StringMember(doc->root(), "reason");
}

}  // namespace tapwise::model
