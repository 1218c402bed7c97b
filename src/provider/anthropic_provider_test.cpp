#include "provider/anthropic_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/gzip.h"
#include "support/fake_upstream.h"
#include "support/provider_testing.h"

namespace tapwise::provider {
namespace {

using namespace std::chrono_literals;
using provider::testing::MakeRequest;
using provider::testing::ReadBody;
using tapwise::testing::FakeUpstream;
using tapwise::testing::Script;

constexpr std::string_view kBody = R"({"model":"claude-3-5-sonnet","max_tokens":10})";

class AnthropicProviderTest : public ::testing::Test {
 protected:
  base::Result<ProviderResponse> Forward(http::Request& request) {
    auto provider = NewAnthropicProvider(config_, 10s);
    return provider->ForwardRequest(request.context, request);
  }
  base::Result<ProviderResponse> Forward(
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request = MakeRequest(std::string(kBody), "/v1/messages", "", headers);
    return Forward(request);
  }

  FakeUpstream upstream_{Script::Json(200, R"({"type":"message"})")};
  config::AnthropicProviderConfig config_{.BaseURL = upstream_.url()};
};

TEST_F(AnthropicProviderTest, RewritesPathAndKeepsQuery) {
  struct Case {
    std::string base_path;
    std::string path;
    std::string query;
    std::string target;
  };
  const Case cases[] = {
      {"/anthropic/", "/v1/messages", "beta=true&x=%20", "/anthropic/v1/messages?beta=true&x=%20"},
      {"", "/v1/messages", "", "/v1/messages"},
      {"//a//b/", "/v1/./x/../messages/", "", "/a/b/v1/messages"},
      {"/p", "/v1/messages/count tokens", "", "/p/v1/messages/count%20tokens"},
  };
  for (const Case& c : cases) {
    config_.BaseURL = upstream_.url() + c.base_path;
    http::Request request = MakeRequest(std::string(kBody), c.path, c.query);
    auto response = Forward(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(ReadBody(*response->body), R"({"type":"message"})");
    ASSERT_TRUE(upstream_.WaitForRequests(1, 5s));
    EXPECT_EQ(upstream_.Requests().back().target, c.target) << c.base_path << " " << c.path;
    EXPECT_EQ(upstream_.Requests().back().body, kBody);
  }
}

TEST_F(AnthropicProviderTest, BadBaseURLsFailBeforeSending) {
  struct Case {
    std::string base_url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"api.example.com", "invalid base URL, scheme and host are required: api.example.com"},
      {"http://", "invalid base URL, scheme and host are required: http://"},
      {"localhost:3000", "invalid base URL, scheme and host are required: localhost:3000"},
      {":foo", "failed to parse base URL ':foo': "},
      {"http://exa mple.com", "failed to parse base URL 'http://exa mple.com': "},
  };
  for (const Case& c : cases) {
    config_.BaseURL = c.base_url;
    auto response = Forward();
    ASSERT_FALSE(response) << c.base_url;
    EXPECT_TRUE(response.error().message().starts_with(c.error_prefix))
        << response.error().message();
    if (c.error_prefix.back() != ' ') {
      EXPECT_EQ(response.error().message(), c.error_prefix);
    }
  }
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

TEST_F(AnthropicProviderTest, HeadersOnTheWay) {
  auto response = Forward({
      {"Connection", "keep-alive, X-Hop-Custom ,,"},
      {"X-Hop-Custom", "1"},
      {"Keep-Alive", "timeout=5"},
      {"TE", "trailers"},
      {"Trailers", "x"},
      {"Upgrade", "h2c"},
      {"Proxy-Authorization", "Basic eA=="},
      {"Proxy-Authenticate", "Basic"},
      {"Host", "localhost:3001"},
      {"Accept-Encoding", "br"},
      {"x-api-key", "sk-ant-secret"},
      {"Authorization", "Bearer client-token"},
      {"Anthropic-Beta", "tools-2024"},
      {"Content-Length", "999"},
  });
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_TRUE(upstream_.WaitForRequests(1, 5s));
  const auto requests = upstream_.Requests();
  const auto& got = requests.at(0);
  for (const char* gone : {"Connection", "X-Hop-Custom", "Keep-Alive", "TE", "Trailers", "Upgrade",
                           "Proxy-Authorization", "Proxy-Authenticate"}) {
    EXPECT_FALSE(got.HasHeader(gone)) << gone;
  }
  EXPECT_EQ(got.HeaderValues("Host"), std::vector<std::string>{upstream_.url().substr(7)});
  EXPECT_EQ(got.HeaderValues("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(got.Header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(got.Header("Authorization"), "Bearer client-token");
  EXPECT_EQ(got.Header("Anthropic-Beta"), "tools-2024");
  EXPECT_EQ(got.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got.HeaderValues("Content-Length"),
            std::vector<std::string>{std::to_string(kBody.size())});
  EXPECT_EQ(got.body, kBody);
}

TEST_F(AnthropicProviderTest, AnthropicVersionDefaultsOnlyWhenMissingOrEmpty) {
  config_.Version = "2099-01-01";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "2099-01-01"},
      {{{"anthropic-version", ""}}, "2099-01-01"},
      {{{"Anthropic-Version", "2023-01-01"}}, "2023-01-01"},
  };
  for (const Case& c : cases) {
    auto response = Forward(c.headers);
    ASSERT_TRUE(response) << response.error().message();
    (void)response->body->Close();
    EXPECT_EQ(upstream_.Requests().back().HeaderValues("anthropic-version"),
              std::vector<std::string>{c.want});
  }
}

TEST_F(AnthropicProviderTest, GzipAnswersAreDecodedWhileRead) {
  const std::string events = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  struct Case {
    Script script;
    std::string body;
  };
  Script whole = Script::Json(200, R"({"type":"message","content":[]})");
  whole.gzip = true;
  Script stream = Script::Events({events, events});
  stream.gzip = true;
  const Case cases[] = {{whole, R"({"type":"message","content":[]})"}, {stream, events + events}};
  for (const Case& c : cases) {
    upstream_.SetScript(c.script);
    auto response = Forward();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(ReadBody(*response->body), c.body);
    EXPECT_FALSE(response->headers.Has("Content-Encoding"));
    EXPECT_FALSE(response->headers.Has("Content-Length"));
    EXPECT_EQ(response->content_length, -1);
    EXPECT_TRUE(response->body->Close());
  }
}

// Coding names ignore letter case; a list of codings, or another coding, is passed on as it
// came.
TEST_F(AnthropicProviderTest, OnlyGzipIsDecoded) {
  auto compressed = base::GzipCompress("hello");
  ASSERT_TRUE(compressed);
  upstream_.SetScript(Script::Text(200, *compressed).WithHeader("Content-Encoding", "GZIP"));
  auto decoded = Forward();
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(ReadBody(*decoded->body), "hello");
  EXPECT_FALSE(decoded->headers.Has("Content-Encoding"));
  for (const char* encoding : {"gzip, br", "br"}) {
    upstream_.SetScript(Script::Text(200, *compressed).WithHeader("Content-Encoding", encoding));
    auto response = Forward();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(ReadBody(*response->body), *compressed) << encoding;
    EXPECT_EQ(response->headers.Get("Content-Encoding"), encoding);
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(compressed->size()));
  }
}

// The decoder starts with the first read, so that a streamed answer is not waited for; a
// body that is no gzip fails that read.
TEST_F(AnthropicProviderTest, GzipClaimWithPlainBodyFailsTheRead) {
  upstream_.SetScript(
      Script::Json(200, R"({"type":"message"})").WithHeader("Content-Encoding", "gzip"));
  auto response = Forward();
  ASSERT_TRUE(response) << response.error().message();
  auto body = base::ReadAll(*response->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "gzip: invalid header");
}

TEST_F(AnthropicProviderTest, ErrorStatusesAreAnswers) {
  const std::string error =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  upstream_.SetScript(Script::Json(429, error).WithHeader("Retry-After", "7"));
  auto response = Forward();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->headers.Get("Retry-After"), "7");
  EXPECT_EQ(response->content_length, static_cast<int64_t>(error.size()));
  EXPECT_EQ(ReadBody(*response->body), error);
}

TEST_F(AnthropicProviderTest, TransportFailure) {
  int port;
  {
    FakeUpstream gone;
    port = gone.port();
  }
  config_.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  auto response = Forward();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("failed to forward request: "))
      << response.error().message();
}

TEST_F(AnthropicProviderTest, StreamsPassThroughAndCloseEndsTheExchange) {
  const std::string first = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  // The second event would come only after a minute: the first must be readable before.
  upstream_.SetScript(Script::Events({first, "data: {\"type\":\"message_stop\"}\n\n"}, 60s));
  auto response = Forward();
  ASSERT_TRUE(response) << response.error().message();
  std::string got;
  char buf[1024];
  while (got.size() < first.size()) {
    auto n = response->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, first);
  (void)response->body->Close();
  EXPECT_TRUE(upstream_.WaitForPeerClosed(1, 5s));
}

TEST_F(AnthropicProviderTest, CancelledContextEndsAStream) {
  upstream_.SetScript(Script::Events({"data: {}\n\n", "data: {}\n\n"}, 60s));
  http::Request request = MakeRequest(std::string(kBody));
  auto response = Forward(request);
  ASSERT_TRUE(response) << response.error().message();
  request.context->Cancel();
  std::string body = ReadBody(*response->body);
  EXPECT_NE(body.find("read error: "), std::string::npos) << body;
  EXPECT_TRUE(upstream_.WaitForPeerClosed(1, 5s));
}

}  // namespace
}  // namespace tapwise::provider
