// Records of one proxied call: what the client asked for and how it was routed (RequestLog),
// what came back (ResponseLog) and an optional stored assessment of the prompt (PromptGrade).
// Their JSON keys are those of the history API and of the stored JSON columns; keys come in
// field order, header tables and criteria in key order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "json/document.h"
#include "json/writer.h"
#include "model/codec.h"
#include "model/request_facts.h"

namespace tapwise::model {

struct AnswerFacts;  // model/answer_facts.h

struct CriteriaScore {
  int64_t Score = 0;     // "score"
  std::string Feedback;  // "feedback"
};

// No key is omitted.
struct PromptGrade {
  int64_t Score = 0;                              // "score"
  int64_t MaxScore = 0;                           // "maxScore"
  std::string Feedback;                           // "feedback"
  std::string ImprovedPrompt;                     // "improvedPrompt"
  std::map<std::string, CriteriaScore> Criteria;  // "criteria"
  std::string GradingTimestamp;                   // "gradingTimestamp"
  bool IsProcessing = false;                      // "isProcessing"
};

struct ResponseLog {
  // The text written as "body": SharedBody when set, else Body.
  std::string_view BodyJSON() const { return SharedBody ? std::string_view(*SharedBody) : Body; }

  int64_t StatusCode = 0;      // "statusCode"
  http::Headers::Map Headers;  // "headers", redacted
  std::string Body;            // "body": raw JSON text written as JSON, omitted
  // The whole answer shared with the relay, written as "body" in place of Body when set
  // (so the answer is held once).
  std::shared_ptr<const std::string> SharedBody = nullptr;
  std::string BodyText;                      // "bodyText", omitted
  int64_t ResponseTime = 0;                  // "responseTime", milliseconds
  std::vector<std::string> StreamingChunks;  // "streamingChunks", omitted
  bool IsStreaming = false;                  // "isStreaming"
  std::string CompletedAt;                   // "completedAt"
  // "truncated", omitted when false: the answer was larger than the recorder keeps, and
  // body, bodyText or streamingChunks hold only its beginning.
  bool Truncated = false;
  // "failure", raw JSON written as JSON, omitted when empty: a request that did not end
  // normally, {"reason":…,"error":{"type":…,"message":…}} (see FailureJSON).
  std::string Failure;
  // Milliseconds until the answer's head arrived, or for a stream its first event was
  // relayed; never written.
  std::optional<int64_t> FirstByteTime;
  // What the answer says (message id, usage, text, Agent calls), computed once on the
  // request's thread by the relay that read it, so the store reads nothing again; null when
  // the store is to read it from the record (FactsOf). Never written.
  std::shared_ptr<const AnswerFacts> Facts;
};

struct RequestLog {
  std::string RequestID;       // "requestId"
  std::string Timestamp;       // "timestamp"
  std::string Method;          // "method"
  std::string Endpoint;        // "endpoint"
  http::Headers::Map Headers;  // "headers", redacted
  // "body": JSON text written as it stands (null when empty). Decoding a stored record puts
  // the member's value re-encoded as a generic value there, so its object keys come out
  // sorted.
  std::string Body;
  // The client's body as sent, shared with the request (no copy); when set it is the
  // record's "body" in place of Body. See BodyJSON.
  std::shared_ptr<const std::string> SharedBody = nullptr;
  std::string Model;                              // "model", omitted
  std::string OriginalModel;                      // "originalModel", omitted
  std::string RoutedModel;                        // "routedModel", omitted
  std::string UserAgent;                          // "userAgent", always written
  std::string ContentType;                        // "contentType"
  std::optional<model::PromptGrade> PromptGrade;  // "promptGrade", omitted when absent
  std::optional<ResponseLog> Response;            // "response", omitted when absent
  std::string User;      // "user", omitted when empty: who sent it (TAPWISE_USER)
  std::string Instance;  // "instance", omitted when empty: which Tapwise recorded it
  std::string ReplayOf;  // "replayOf", omitted when empty: the request this one sent again
  // The mapped agent that routing matched, if any; never written, kept by the store as a
  // request fact.
  std::string MappedAgent;
  // The request's facts as routing read them from the body and headers, when it did; never
  // written.
  std::shared_ptr<const RequestFacts> Facts;

  // The text written as "body": SharedBody when set, else Body.
  std::string_view BodyJSON() const { return SharedBody ? std::string_view(*SharedBody) : Body; }
};

// Why a request did not end normally, as "failure"."reason" says it:
inline constexpr std::string_view kFailureForward = "forward";         // no upstream answer
inline constexpr std::string_view kFailureClientGone = "client_gone";  // the client left
inline constexpr std::string_view kFailureCut = "cut";  // the answer broke off, or went silent
inline constexpr std::string_view kFailureShutdown = "shutdown";        // cut by a shutdown
inline constexpr std::string_view kFailureErrorEvent = "error_event";   // the stream's own error
inline constexpr std::string_view kFailureInterrupted = "interrupted";  // the program stopped

// {"type":"api_error","message":message}: the error object of a failure.
std::string APIErrorObject(std::string_view message);
// {"reason":reason,"error":error_json}; error_json is a JSON text.
std::string FailureJSON(std::string_view reason, std::string_view error_json);
// The reason of a "failure" text; empty when it is empty or names none.
std::string FailureReason(std::string_view failure_json);

// What of a ResponseLog its JSON holds, as views into it: by default all of it; a record
// kept within a bound holds only the beginning (see store/recorded_response.h).
struct ResponseLogParts {
  std::string_view body;       // "body", raw JSON text, omitted when empty
  std::string_view body_text;  // "bodyText", omitted when empty
  size_t chunks = 0;           // how many of StreamingChunks, from the first
  bool truncated = false;      // "truncated"
};
ResponseLogParts AllParts(const ResponseLog& v);

base::Status Read(json::Node n, CriteriaScore& out);
base::Status Read(json::Node n, PromptGrade& out);
base::Status Read(json::Node n, ResponseLog& out);
base::Status Read(json::Node n, RequestLog& out);

void Write(json::Writer& w, const CriteriaScore& v);
void Write(json::Writer& w, const PromptGrade& v);
void Write(json::Writer& w, const ResponseLog& v);
void Write(json::Writer& w, const ResponseLog& v, const ResponseLogParts& parts);
void Write(json::Writer& w, const RequestLog& v);

base::Result<RequestLog> DecodeRequestLog(std::string_view json);
base::Result<std::string> EncodeRequestLog(const RequestLog& log);
base::Result<ResponseLog> DecodeResponseLog(std::string_view json);
base::Result<std::string> EncodeResponseLog(const ResponseLog& log);
base::Result<PromptGrade> DecodePromptGrade(std::string_view json);
base::Result<std::string> EncodePromptGrade(const PromptGrade& grade);

// A header table as JSON ({"Name":["v1","v2"]}, names in order), as the store keeps it.
std::string EncodeHeaders(const http::Headers::Map& headers);
base::Result<http::Headers::Map> DecodeHeaders(std::string_view json);

}  // namespace tapwise::model
