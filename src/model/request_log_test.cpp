/*
 * Pins the JSON form of the records. Tests that compare a whole encoded string fix key order,
 * escaping and omitted members at once, while the round-trip tests also show what reading changes.
 * SampleLog supplies a filled request record without answer or grade, which tests extend as they
 * need. Changing an expected string here means changing the format that stored records and API
 * readers rely on.
 */
#include "model/request_log.h"

#include <gtest/gtest.h>

#include "model/anthropic.h"

namespace tapwise::model {
namespace {

RequestLog SampleLog() {
  RequestLog log;
  log.RequestID = "0123456789abcdef";
  log.Timestamp = "2024-05-01T10:00:00+02:00";
  log.Method = "POST";
  log.Endpoint = "/v1/messages";
  log.Headers = {{"Content-Type", {"application/json"}}, {"X-Api-Key", {"[REDACTED]"}}};
  // Passing the body through the request codec puts it in that codec's field order: max_tokens
  // stands before messages in this text and after it in the encoded record.
  auto req = DecodeAnthropicRequest(
      R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"1 < 2"}]})");
  log.Body = *EncodeAnthropicRequest(*req);
  log.Model = log.OriginalModel = "claude";
  log.RoutedModel = "gpt-4o";
  log.UserAgent = "cli/1.0";
  log.ContentType = "application/json";
  return log;
}

TEST(RequestLogTest, EncodesInFieldOrderWithTheBodyAsJSON) {
  EXPECT_EQ(
      *EncodeRequestLog(SampleLog()),
      R"({"requestId":"0123456789abcdef","timestamp":"2024-05-01T10:00:00+02:00",)"
      R"("method":"POST","endpoint":"/v1/messages",)"
      R"("headers":{"Content-Type":["application/json"],"X-Api-Key":["[REDACTED]"]},)"
      R"("body":{"model":"claude","messages":[{"role":"user","content":"1 \u003c 2"}],"max_tokens":5},)"
      R"("model":"claude","originalModel":"claude","routedModel":"gpt-4o",)"
      R"("userAgent":"cli/1.0","contentType":"application/json"})");
}

TEST(RequestLogTest, OmitsEmptyModelsButAlwaysWritesUserAgent) {
  RequestLog log;
  // The empty model, the null and the zero inside the body must survive, because the omission
  // rules apply to the record's own members and not to the body's content.
  log.Body = R"({"model":"","messages":null,"max_tokens":0})";
  EXPECT_EQ(
      *EncodeRequestLog(log),
      R"({"requestId":"","timestamp":"","method":"","endpoint":"","headers":{},)"
      R"("body":{"model":"","messages":null,"max_tokens":0},"userAgent":"","contentType":""})");
  // With no body text the key has to stay and hold null.
  log.Body.clear();
  EXPECT_NE(EncodeRequestLog(log)->find(R"("body":null,)"), std::string::npos);
}

// Encodes, decodes and encodes again. The second text is searched piece by piece instead of being
// compared with the first, since the request body's keys change their order on reading.
TEST(RequestLogTest, ReadBackSortsBodyKeysAndKeepsEverythingElse) {
  RequestLog log = SampleLog();
  log.PromptGrade = PromptGrade{.Score = 7,
                                .MaxScore = 10,
                                .Feedback = "ok",
                                .ImprovedPrompt = "better",
                                .Criteria = {{"clarity", {8, "clear"}}, {"brevity", {6, "long"}}},
                                .GradingTimestamp = "2024-05-01T10:00:01+02:00",
                                .IsProcessing = false};
  // The spaces in this body are deliberate. They are gone after the round trip while id still
  // comes before content, so a response body is compacted but not sorted.
  log.Response = ResponseLog{.StatusCode = 200,
                             .Headers = {{"Content-Type", {"text/event-stream"}}},
                             .Body = R"({ "id" : "m", "content" : null })",
                             .ResponseTime = 1234,
                             .StreamingChunks = {"data: {\"type\":\"ping\"}"},
                             .IsStreaming = true,
                             .CompletedAt = "2024-05-01T10:00:02+02:00"};
  const std::string stored = *EncodeRequestLog(log);
  auto back = DecodeRequestLog(stored);
  // The error text is printed because the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(
      back->Body,
      R"({"max_tokens":5,"messages":[{"content":"1 \u003c 2","role":"user"}],"model":"claude"})");
  EXPECT_EQ(back->Headers, log.Headers);
  ASSERT_TRUE(back->PromptGrade.has_value());
  EXPECT_EQ(back->PromptGrade->Criteria.at("clarity").Feedback, "clear");
  ASSERT_TRUE(back->Response.has_value());
  EXPECT_EQ(back->Response->Body, R"({"id":"m","content":null})");
  EXPECT_EQ(back->Response->StreamingChunks, log.Response->StreamingChunks);

  const std::string again = *EncodeRequestLog(*back);
  EXPECT_NE(
      again.find(
          R"("promptGrade":{"score":7,"maxScore":10,"feedback":"ok","improvedPrompt":"better",)"
          R"("criteria":{"brevity":{"score":6,"feedback":"long"},"clarity":{"score":8,"feedback":"clear"}},)"
          R"("gradingTimestamp":"2024-05-01T10:00:01+02:00","isProcessing":false},)"),
      std::string::npos)
      << again;
  // The closing "}}" ends both the response and the record, which shows that the response is the
  // last member when user and instance are empty.
  EXPECT_NE(
      again.find(R"("response":{"statusCode":200,"headers":{"Content-Type":["text/event-stream"]},)"
                 R"("body":{"id":"m","content":null},"responseTime":1234,)"
                 R"("streamingChunks":["data: {\"type\":\"ping\"}"],"isStreaming":true,)"
                 R"("completedAt":"2024-05-01T10:00:02+02:00"}})"),
      std::string::npos)
      << again;
}

TEST(ResponseLogTest, BodyIsRawJSONAndEmptyMembersAreOmitted) {
  // Body text is written as a JSON string, so plain text with any characters is fine here. The
  // empty body, the chunks and the unset marks must not appear.
  ResponseLog log{.StatusCode = 500, .BodyText = "upstream <failed>", .ResponseTime = 3};
  EXPECT_EQ(*EncodeResponseLog(log),
            R"({"statusCode":500,"headers":{},"bodyText":"upstream \u003cfailed\u003e",)"
            R"("responseTime":3,"isStreaming":false,"completedAt":""})");
  log.BodyText.clear();
  // Line breaks and spaces between tokens are dropped and "<" is escaped, but the number stays
  // 1.50 and is not rewritten as 1.5.
  log.Body = "{\n  \"text\": \"a < b\",\n  \"n\": 1.50\n}";
  EXPECT_EQ(*EncodeResponseLog(log),
            R"({"statusCode":500,"headers":{},"body":{"text":"a \u003c b","n":1.50},)"
            R"("responseTime":3,"isStreaming":false,"completedAt":""})");
  log.Body = "not json";
  // The failure is reported through the result; no record with a broken body is returned.
  EXPECT_FALSE(EncodeResponseLog(log).has_value());
}

TEST(ResponseLogTest, DecodingFollowsTheReadingRules) {
  // The key StatusCode still fills statusCode, so case is ignored, and the unknown member is
  // skipped without an error.
  auto log = DecodeResponseLog(
      R"({"StatusCode":201,"headers":{"A":["1","2"]},"body":[1, 2],"responseTime":7,"unknown":1})");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->StatusCode, 201);
  EXPECT_EQ(log->Headers.at("A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(log->Body, "[1, 2]");
  // Values are not converted to fit: a quoted number, a fraction for an integer and a single
  // string in place of a list are each refused. The last check has its wrong type inside a nested
  // map, and that too fails the whole decode.
  EXPECT_FALSE(DecodeResponseLog(R"({"statusCode":"200"})").has_value());
  EXPECT_FALSE(DecodeResponseLog(R"({"responseTime":1.5})").has_value());
  EXPECT_FALSE(DecodeResponseLog(R"({"headers":{"A":"1"}})").has_value());
  EXPECT_FALSE(DecodePromptGrade(R"({"criteria":{"c":{"score":"high"}}})").has_value());
}

TEST(HeadersTest, EncodeAndDecode) {
  // B is listed first on purpose; the encoded table must start with A. The two values of A keep
  // their own order.
  http::Headers::Map headers = {{"B", {"2"}}, {"A", {"x<y", "z"}}};
  EXPECT_EQ(EncodeHeaders(headers), R"({"A":["x\u003cy","z"],"B":["2"]})");
  EXPECT_EQ(*DecodeHeaders(EncodeHeaders(headers)), headers);
  EXPECT_TRUE(DecodeHeaders("null")->empty());
  EXPECT_FALSE(DecodeHeaders("not json").has_value());
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

TEST(ResponseLogTest, TruncationAndFailureMarksRoundTripAndAreOmittedWhenUnset) {
  ResponseLog log;
  log.StatusCode = 200;
  log.IsStreaming = true;
  log.Truncated = true;
  // Written without spare spaces, so that the comparison after the round trip can be exact.
  // Writing compacts raw JSON, and a text with spaces would come back changed.
  log.Failure = R"({"reason":"shutdown","error":{"type":"api_error","message":"cut"}})";
  const std::string encoded = *EncodeResponseLog(log);
  EXPECT_NE(encoded.find(R"("truncated":true,"failure":{"reason":"shutdown",)"), std::string::npos)
      << encoded;
  auto back = DecodeResponseLog(encoded);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Truncated);
  EXPECT_EQ(back->Failure, log.Failure);

  // A default record must not even name the two keys, so false and empty are expressed by leaving
  // them out.
  ResponseLog plain;
  const std::string bare = *EncodeResponseLog(plain);
  EXPECT_EQ(bare.find("truncated"), std::string::npos);
  EXPECT_EQ(bare.find("failure"), std::string::npos);
}

}  // namespace
}  // namespace tapwise::model
