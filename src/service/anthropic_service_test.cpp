/*
 * Runs the service against a local scripted upstream and checks both sides of an exchange: what
 * the upstream received and what the caller gets back. A test prepares the upstream's script or
 * the base URL first, then sends one request through the fixture's helper, which builds a new
 * service each time and so picks up the current configuration. Answers are judged by status,
 * headers, declared length and the body as read; failures by their message text.
 */
#include "service/anthropic_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/gzip.h"
#include "support/fake_upstream.h"
#include "support/provider_testing.h"

namespace tapwise::service {
namespace {

using namespace std::chrono_literals;
using provider::ProviderResponse;
using provider::testing::MakeRequest;
using provider::testing::ReadBody;
using tapwise::testing::FakeUpstream;
using tapwise::testing::Script;

constexpr std::string_view kBody = R"({"model":"claude-3-5-haiku","max_tokens":5})";

class AnthropicServiceTest : public ::testing::Test {
 protected:
  // The service and the request are destroyed on return, while the tests read the body afterwards.
  // The returned response therefore has to stand on its own, without pointing into either.
  base::Result<ProviderResponse> Forward(
      std::vector<std::pair<std::string, std::string>> headers = {},
      std::string path = "/v1/messages", std::string query = "") {
    http::Request request = MakeRequest(std::string(kBody), path, query, headers);
    auto service = NewAnthropicService(config_, 10s);
    return service->ForwardRequest(request.context, request);
  }

  // Must stay declared before config_, whose initializer calls upstream_.url(); members are
  // initialized in declaration order.
  FakeUpstream upstream_{Script::Json(200, R"({"type":"message"})")};
  config::AnthropicConfig config_{.BaseURL = upstream_.url()};
};

// The path the client asked for plays no part in the target; just the base URL's path and the
// client's query do. The row with "/proxy/" also shows that a trailing slash does not double: the
// result is "/proxy/v1/messages".
TEST_F(AnthropicServiceTest, AlwaysTargetsMessagesUnderTheBasePath) {
  struct Case {
    std::string base_path;
    std::string path;
    std::string query;
    std::string target;
  };
  const Case cases[] = {
      {"", "/anything/else", "beta=true", "/v1/messages?beta=true"},
      {"/proxy/", "/v1/messages", "", "/proxy/v1/messages"},
      {"/proxy", "/", "a=1&b=2", "/proxy/v1/messages?a=1&b=2"},
  };
  for (const Case& c : cases) {
    config_.BaseURL = upstream_.url() + c.base_path;
    auto response = Forward({}, c.path, c.query);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(ReadBody(*response->body), R"({"type":"message"})");
    // The upstream is shared by the rows and keeps earlier requests, so the latest one is at the
    // back.
    EXPECT_EQ(upstream_.Requests().back().target, c.target);
    EXPECT_EQ(upstream_.Requests().back().body, kBody);
  }
}

// Covers two separate failures: a text that parses but has no scheme, and one that does not parse
// at all because of the blank in the host.
TEST_F(AnthropicServiceTest, BadBaseURLs) {
  config_.BaseURL = "api.anthropic.com";
  auto response = Forward();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "invalid base URL, scheme and host are required: api.anthropic.com");
  config_.BaseURL = "http://a b";
  response = Forward();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("failed to parse base URL 'http://a b': "))
      << response.error().message();
  // Both URLs are rejected before anything is sent.
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

// Even Keep-Alive, a hop-by-hop header that proxies usually drop, has to arrive. Accept-Encoding
// is named here so that the client does not ask for gzip itself; the check on its full value list
// would reveal a second value.
TEST_F(AnthropicServiceTest, HeadersTravelUnchanged) {
  auto response = Forward({{"Keep-Alive", "timeout=5"},
                           {"X-Custom", "1"},
                           {"x-api-key", "sk-ant"},
                           {"Accept-Encoding", "identity"}});
  ASSERT_TRUE(response) << response.error().message();
  const auto requests = upstream_.Requests();
  const auto& got = requests.at(0);
  EXPECT_EQ(got.Header("Keep-Alive"), "timeout=5");
  EXPECT_EQ(got.Header("X-Custom"), "1");
  EXPECT_EQ(got.Header("x-api-key"), "sk-ant");
  EXPECT_EQ(got.HeaderValues("Accept-Encoding"), std::vector<std::string>{"identity"});
  EXPECT_FALSE(got.HasHeader("anthropic-version"));
  EXPECT_EQ(got.Header("Host"), upstream_.url().substr(7));
}

// Decoding needs two things at once: the caller sent no Accept-Encoding, and the upstream answered
// with gzip in any letter case. Otherwise the bytes come back as they were sent.
TEST_F(AnthropicServiceTest, CompressedAnswers) {
  const std::string plain = R"({"type":"message","content":[{"type":"text","text":"hi"}]})";
  auto compressed = base::GzipCompress(plain);
  ASSERT_TRUE(compressed);
  struct Case {
    std::string name;
    std::string client_accept;  // "" sends no Accept-Encoding
    std::string encoding;       // Content-Encoding of the answer
    bool decoded;
    int64_t length;  // declared length of the returned answer
  };
  const Case cases[] = {
      {"asked for by the client", "gzip", "gzip", false, static_cast<int64_t>(compressed->size())},
      {"x-gzip", "gzip", "x-gzip", false, static_cast<int64_t>(compressed->size())},
      {"transparent", "", "gzip", true, -1},
      {"transparent, upper case", "", "GZIP", true, -1},
      {"other encoding", "br", "br", false, static_cast<int64_t>(compressed->size())},
      {"deflate", "deflate", "deflate", false, static_cast<int64_t>(compressed->size())},
  };
  for (const Case& c : cases) {
    upstream_.SetScript(Script::Json(200, *compressed).WithHeader("Content-Encoding", c.encoding));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.client_accept.empty()) headers.emplace_back("Accept-Encoding", c.client_accept);
    auto response = Forward(headers);
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(ReadBody(*response->body), c.decoded ? plain : *compressed) << c.name;
    // Both headers describe the compressed bytes, so they must go once the body is decoded. The
    // length is then -1, since the decoded size is not known before reading.
    EXPECT_EQ(response->headers.Has("Content-Encoding"), !c.decoded) << c.name;
    EXPECT_EQ(response->headers.Has("Content-Length"), !c.decoded) << c.name;
    EXPECT_EQ(response->content_length, c.length) << c.name;
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  }
}

TEST_F(AnthropicServiceTest, BrokenGzipFails) {
  auto compressed = base::GzipCompress(std::string(1000, 'x'));
  ASSERT_TRUE(compressed);
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"plain text", "gzip: invalid header"},
      {compressed->substr(0, compressed->size() - 6), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    upstream_.SetScript(Script::Text(200, c.body).WithHeader("Content-Encoding", "gzip"));
    auto response = Forward();
    // Decoding happens during reading, so the call itself succeeds even for a damaged body; the
    // error appears in ReadAll.
    ASSERT_TRUE(response) << response.error().message();
    auto body = base::ReadAll(*response->body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), c.error);
    (void)response->body->Close();
  }
  // The connection was given back: the next exchange works.
  upstream_.SetScript(Script::Json(200, "{}"));
  auto response = Forward();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(ReadBody(*response->body), "{}");
}

TEST_F(AnthropicServiceTest, ErrorStatusesAndTransportFailures) {
  upstream_.SetScript(Script::Json(503, R"({"type":"error"})"));
  auto response = Forward();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(ReadBody(*response->body), R"({"type":"error"})");

  int port;
  {
    // The server is destroyed at the closing brace, which leaves a port number that was valid a
    // moment ago but has no listener now.
    FakeUpstream gone;
    port = gone.port();
  }
  config_.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  response = Forward();
  ASSERT_FALSE(response);
  // Just the prefix is compared, because the rest depends on the transport's own error text.
  EXPECT_TRUE(response.error().message().starts_with("failed to send request: "))
      << response.error().message();
}

}  // namespace
}  // namespace tapwise::service
