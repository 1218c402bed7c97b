#include "provider/openai_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/gzip.h"
#include "json/parse.h"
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
    R"("usage":{"input_tokens":5,"output_tokens":1}})";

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

TEST_F(OpenAIProviderTest, SendsTheTranslationWithTheConfiguredKeyOnly) {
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
                                         {"Content-Type", "text/plain"},
                                         {"Content-Length", "1"},
                                         {"X-Trace", "t1"}});
    auto response = Forward(request);
    ASSERT_TRUE(response) << response.error().message();
    (void)response->body->Close();
    const auto requests = upstream_.Requests();
    const auto& got = requests.back();
    EXPECT_EQ(got.target, "/v1/chat/completions?beta=true");
    EXPECT_EQ(got.HeaderValues("Authorization"), c.authorization);
    EXPECT_FALSE(got.HasHeader("x-api-key"));
    EXPECT_FALSE(got.HasHeader("anthropic-version"));
    EXPECT_EQ(got.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(got.Header("X-Trace"), "t1");
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.body,
              R"({"max_completion_tokens":16384,"messages":[{"content":"Hi","role":"user"}],)"
              R"("model":"gpt-4o","stream":false,"temperature":null})");
    // The incoming body is still there for whoever reads it next.
    EXPECT_EQ(ReadBody(*request.body), kRequest);
  }
}

TEST_F(OpenAIProviderTest, WholeAnswerIsTranslated) {
  auto response = Forward(kRequest);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(kTranslated.size()));
  EXPECT_EQ(response->content_length, static_cast<int64_t>(kTranslated.size()));
  EXPECT_EQ(ReadBody(*response->body), kTranslated);
}

TEST_F(OpenAIProviderTest, CompressedAnswers) {
  struct Case {
    std::string name;
    Headers client;
    std::string sent_accept;  // Accept-Encoding the upstream receives
  };
  const Case cases[] = {
      {"transparent", {}, "gzip"},
      {"asked for by the client", {{"Accept-Encoding", "gzip"}}, "gzip"},
  };
  for (const Case& c : cases) {
    Script script = Script::Json(200, kAnswer);
    script.gzip = true;
    upstream_.SetScript(script);
    auto response = Forward(kRequest, c.client);
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(upstream_.Requests().back().Header("Accept-Encoding"), c.sent_accept) << c.name;
    EXPECT_FALSE(response->headers.Has("Content-Encoding")) << c.name;
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(kTranslated.size()));
    EXPECT_EQ(ReadBody(*response->body), kTranslated) << c.name;
  }
}

TEST_F(OpenAIProviderTest, GzipClaimWithPlainBodyFails) {
  upstream_.SetScript(Script::Json(200, kAnswer).WithHeader("Content-Encoding", "gzip"));
  auto response = Forward(kRequest, {{"Accept-Encoding", "gzip"}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "failed to create gzip reader: gzip: invalid header");
}

TEST_F(OpenAIProviderTest, ErrorStatusesBecomeAnthropicErrors) {
  const std::string upstream_error =
      R"({"error":{"message":"Incorrect API key <sk-...>","type":"invalid_request_error"}})";
  struct Case {
    int status;
    std::string request;
    Script script;
  };
  const Case cases[] = {
      {401, kRequest, Script::Json(401, upstream_error)},
      {429, kStreamRequest, Script::Json(429, upstream_error).WithHeader("Retry-After", "2")},
      {500, kRequest, Script::Text(500, upstream_error).WithHeader("Content-Encoding", "br")},
  };
  const std::string want =
      R"({"error":{"message":"OpenAI API error: {\"error\":{\"message\":\"Incorrect API key )"
      R"(\u003csk-...\u003e\",\"type\":\"invalid_request_error\"}}","type":"api_error"},)"
      R"("type":"error"})";
  for (const Case& c : cases) {
    upstream_.SetScript(c.script);
    auto response = Forward(c.request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(response->headers.Has("Content-Encoding"));
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(response->content_length, static_cast<int64_t>(want.size()));
    EXPECT_EQ(ReadBody(*response->body), want) << c.status;
    if (c.status == 429) {
      EXPECT_EQ(response->headers.Get("Retry-After"), "2");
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
      R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{}},)"
      R"("type":"message_start"})"
      "\n\n";

  // All at once: the whole translated stream, then its end.
  upstream_.SetScript(Script::Events({role, text, "data: [DONE]\n\n"}));
  auto response = Forward(kStreamRequest);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_length, -1);
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/event-stream");
  std::string body = ReadBody(*response->body);
  EXPECT_TRUE(body.starts_with(message_start)) << body;
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
  EXPECT_EQ(upstream_.Requests().back().body,
            R"({"max_completion_tokens":0,"messages":[{"content":"Hi","role":"user"}],)"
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
      {"", R"({"model":"m","system":"text"})", "failed to parse anthropic request: "},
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
