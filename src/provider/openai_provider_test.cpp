#include "provider/openai_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/gzip.h"
#include "json/parse.h"
#include "json/writer.h"
#include "support/fake_upstream.h"
#include "support/provider_testing.h"

namespace tapwise::provider {
namespace {

using namespace std::chrono_literals;
using provider::testing::MakeRequest;
using provider::testing::ReadBody;
using tapwise::testing::FakeUpstream;
using tapwise::testing::Script;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kRequest =
    R"({"model":"gpt-4o","max_tokens":100000,"messages":[{"role":"user","content":"Hi"}]})";
const std::string kStreamRequest =
    R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
const std::string kAnswer =
    R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"message":{"content":"Hello"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
const std::string kTranslated =
    R"({"content":[{"text":"Hello","type":"text"}],"id":"chatcmpl-1","model":"gpt-4o",)"
    R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
    R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":5,)"
    R"("output_tokens":1}})";

class OpenAIProviderTest : public ::testing::Test {
 protected:
  base::Result<ProviderResponse> Forward(http::Request& request) {
    auto provider = NewOpenAIProvider(config_, 10s);
    EXPECT_EQ(provider->Name(), "openai");
    return provider->ForwardRequest(request.context, request);
  }
  base::Result<ProviderResponse> Forward(const std::string& body, Headers headers = {}) {
    http::Request request = MakeRequest(body, "/v1/messages", "", std::move(headers));
    return Forward(request);
  }

  FakeUpstream upstream_{Script::Json(200, kAnswer)};
  config::OpenAIProviderConfig config_{.BaseURL = upstream_.url(), .APIKey = "sk-configured"};
};

TEST_F(OpenAIProviderTest, SendsTheTranslationWithOnlyTheHeadersTheUpstreamNeeds) {
  struct Case {
    std::string api_key;
    std::vector<std::string> authorization;
  };
  const Case cases[] = {{"sk-configured", {"Bearer sk-configured"}}, {"", {}}};
  for (const Case& c : cases) {
    config_.APIKey = c.api_key;
    config_.BaseURL = upstream_.url() + "/ignored/";
    http::Request request = MakeRequest(kRequest, "/v1/messages", "beta=true",
                                        {{"Authorization", "Bearer client"},
                                         {"x-api-key", "sk-ant-client"},
                                         {"anthropic-version", "2023-06-01"},
                                         {"anthropic-beta", "interleaved-thinking-2025-05-14"},
                                         {"User-Agent", "claude-cli/2.0.0 (external, cli)"},
                                         {"x-stainless-lang", "js"},
                                         {"Accept-Encoding", "br"},
                                         {"Content-Type", "text/plain"},
                                         {"Content-Length", "1"},
                                         {"X-Trace", "t1"}});
    auto response = Forward(request);
    ASSERT_TRUE(response) << response.error().message();
    (void)response->body->Close();
    const auto requests = upstream_.Requests();
    const auto& got = requests.back();
    EXPECT_EQ(got.target, "/v1/chat/completions");  // the client's ?beta=true stays behind
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers) names.push_back(http::CanonicalHeaderKey(name));
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"Accept", "Accept-Encoding", "Content-Length", "Content-Type",
                                     "Host",   "User-Agent"};
    if (!c.api_key.empty()) want.insert(want.begin() + 2, "Authorization");
    EXPECT_EQ(names, want);
    EXPECT_EQ(got.HeaderValues("Authorization"), c.authorization);
    EXPECT_EQ(got.Header("Accept"), "application/json");
    EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(got.Header("User-Agent"), kOpenAIUserAgent);
    EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.body,
              R"({"max_completion_tokens":16384,"messages":[{"content":"Hi","role":"user"}],)"
              R"("model":"gpt-4o","stream":false,"temperature":null})");
    // The incoming body is still there for whoever reads it next.
    EXPECT_EQ(request.BodyText(), kRequest);
  }
}

// The translation is Tapwise's own JSON, whatever type the upstream named.
TEST_F(OpenAIProviderTest, TranslatedWholeAnswersAreJSON) {
  upstream_.SetScript(Script::Text(200, kAnswer, "text/plain; charset=utf-8"));
  auto response = Forward(kRequest);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(ReadBody(*response->body), kTranslated);
}

// Whole and error answers are counted while they are read, gzip decoded, against the limit.
TEST_F(OpenAIProviderTest, AnswersOverTheSizeLimitBecome502) {
  const std::string big_error = R"({"error":{"message":")" + std::string(4096, 'x') + R"("}})";
  struct Case {
    const char* name;
    Script script;
  } cases[] = {{"whole", Script::Json(200, kAnswer)},
               {"error", Script::Json(500, big_error)},
               {"unknown length", Script::Events({kAnswer.substr(0, 50), kAnswer.substr(50)})}};
  cases[2].script.headers = {{"Content-Type", "application/json"}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.SetScript(c.script);
    auto provider = NewOpenAIProvider(config_, 10s, 100);
    http::Request request = MakeRequest(kRequest, "/v1/messages", "", {});
    auto response = provider->ForwardRequest(request.context, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 502);
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(
        ReadBody(*response->body),
        R"({"type":"error","error":{"type":"api_error","message":"Upstream answer too large"}})");
  }
}

TEST_F(OpenAIProviderTest, WholeAnswerIsTranslatedWithOnlyTheHeadersForTheClient) {
  upstream_.SetScript(Script::Json(200, kAnswer)
                          .WithHeader("x-request-id", "req_123")
                          .WithHeader("openai-organization", "org-secret")
                          .WithHeader("Set-Cookie", "__cf_bm=x"));
  auto response = Forward(kRequest);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(kTranslated.size()));
  EXPECT_EQ(response->content_length, static_cast<int64_t>(kTranslated.size()));
  EXPECT_EQ(response->headers.Get("request-id"), "req_123");
  EXPECT_EQ(response->headers.map().size(), 3u);
  EXPECT_EQ(ReadBody(*response->body), kTranslated);
}

TEST_F(OpenAIProviderTest, CompressedAnswersAreDecoded) {
  for (bool stream : {false, true}) {
    Script script = stream ? Script::Events({R"(data: {"choices":[{"delta":{"content":"Hello"},)"
                                             R"("finish_reason":"stop"}]})"
                                             "\n\n",
                                             "data: [DONE]\n\n"})
                           : Script::Json(200, kAnswer);
    script.gzip = true;
    upstream_.SetScript(script);
    auto response = Forward(stream ? kStreamRequest : kRequest, {{"Accept-Encoding", "br"}});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(upstream_.Requests().back().Header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(response->headers.Has("Content-Encoding"));
    std::string body = ReadBody(*response->body);
    if (stream) {
      EXPECT_NE(body.find(R"("text":"Hello")"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, kTranslated);
    }
  }
}

TEST_F(OpenAIProviderTest, GzipClaimWithPlainBodyFails) {
  upstream_.SetScript(Script::Json(200, kAnswer).WithHeader("Content-Encoding", "gzip"));
  auto response = Forward(kRequest);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "failed to read response body: gzip: invalid header");
}

TEST_F(OpenAIProviderTest, ErrorStatusesBecomeAnthropicErrorsOfTheirType) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string message;
  };
  const std::string key_error =
      R"({"error":{"message":"Incorrect API key <sk-...>","type":"invalid_request_error",)"
      R"("code":"invalid_api_key"}})";
  const Case cases[] = {
      {400, R"({"error":{"message":"Invalid 'messages'"}})", "invalid_request_error",
       "Invalid 'messages'"},
      {401, key_error, "authentication_error", "Incorrect API key <sk-...>"},
      {403, R"({"error":{"message":"Country not supported"}})", "permission_error",
       "Country not supported"},
      {404, R"({"error":{"message":"The model 'gpt-9' does not exist"}})", "not_found_error",
       "The model 'gpt-9' does not exist"},
      {413, R"({"error":{"message":"Request too large"}})", "request_too_large",
       "Request too large"},
      {429, R"({"error":{"message":"Rate limit reached"}})", "rate_limit_error",
       "Rate limit reached"},
      {500, R"({"error":{"message":"The server had an error"}})", "api_error",
       "The server had an error"},
      {503, R"({"error":{"message":"Slow down"}})", "overloaded_error", "Slow down"},
      {502, "<html>Bad Gateway</html>", "api_error",
       "OpenAI API error 502: <html>Bad Gateway</html>"},
      {422, "", "invalid_request_error", "OpenAI API error 422"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    for (const std::string& request : {kRequest, kStreamRequest}) {
      upstream_.SetScript(Script::Json(c.status, c.body)
                              .WithHeader("retry-after", "7")
                              .WithHeader("x-request-id", "req_9")
                              .WithHeader("x-ratelimit-remaining-requests", "0"));
      auto response = Forward(request);
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, c.status);
      std::string want = R"({"type":"error","error":{"type":")" + c.type + R"(","message":)" +
                         json::Quote(c.message) + "}}";
      EXPECT_EQ(ReadBody(*response->body), want);
      EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(want.size()));
      EXPECT_EQ(response->content_length, static_cast<int64_t>(want.size()));
      EXPECT_EQ(response->headers.Get("retry-after"), "7");
      EXPECT_EQ(response->headers.Get("request-id"), "req_9");
      EXPECT_FALSE(response->headers.Has("x-ratelimit-remaining-requests"));
    }
  }
}

TEST_F(OpenAIProviderTest, StreamIsTranslatedAsItArrives) {
  const std::string role =
      R"(data: {"id":"c1","model":"gpt-4o","choices":[{"delta":{"role":"assistant"}}]})"
      "\n\n";
  const std::string text =
      R"(data: {"id":"c1","model":"gpt-4o","choices":[{"delta":{"content":"Hi"}}]})"
      "\n\n";
  const std::string message_start =
      "event: message_start\ndata: "
      R"({"message":{"content":[],"id":"c1","model":"gpt-4o","role":"assistant",)"
      R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,)"
      R"("output_tokens":0}},"type":"message_start"})"
      "\n\n";

  // All at once: the whole translated stream, then its end.
  upstream_.SetScript(
      Script::Events({role, text, "data: [DONE]\n\n"}).WithHeader("x-request-id", "req_s"));
  auto response = Forward(kStreamRequest);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_length, -1);
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response->headers.Get("request-id"), "req_s");
  EXPECT_FALSE(response->headers.Has("Content-Length"));
  std::string body = ReadBody(*response->body);
  EXPECT_TRUE(body.starts_with(message_start)) << body;
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
  EXPECT_EQ(upstream_.Requests().back().body,
            R"({"messages":[{"content":"Hi","role":"user"}],)"
            R"("model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":null})");

  // The second chunk would come a minute later: the first event is readable before, and
  // closing the body ends the upstream exchange.
  upstream_.SetScript(Script::Events({role, text}, 60s));
  response = Forward(kStreamRequest);
  ASSERT_TRUE(response) << response.error().message();
  std::string got;
  char buf[4096];
  while (got.size() < message_start.size()) {
    auto n = response->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, message_start);
  (void)response->body->Close();
  EXPECT_TRUE(upstream_.WaitForPeerClosed(1, 5s));
}

TEST_F(OpenAIProviderTest, FailuresBeforeSending) {
  struct Case {
    std::string base_url;
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", "not json", "failed to parse anthropic request: "},
      {"", "[1,2]", "failed to parse anthropic request: "},
      {"http://a b", kRequest, "failed to parse base URL 'http://a b': "},
      {"api.openai.com", kRequest, "failed to forward request: "},
  };
  for (const Case& c : cases) {
    config_.BaseURL = c.base_url.empty() ? upstream_.url() : c.base_url;
    auto response = Forward(c.body);
    ASSERT_FALSE(response) << c.body;
    EXPECT_TRUE(response.error().message().starts_with(c.error_prefix))
        << response.error().message();
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

TEST_F(OpenAIProviderTest, TransportAndBodyFailures) {
  Script short_body = Script::Json(200, kAnswer);
  short_body.missing_bytes = 10;
  upstream_.SetScript(short_body);
  auto response = Forward(kRequest);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("failed to read response body: "))
      << response.error().message();

  int port;
  {
    FakeUpstream gone;
    port = gone.port();
  }
  config_.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  response = Forward(kRequest);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("failed to forward request: "))
      << response.error().message();
}

}  // namespace
}  // namespace tapwise::provider
