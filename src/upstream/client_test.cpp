/*
 * Exercises the client against scripted upstreams running on loopback: what it sends, what it
 * hands back, how it reuses connections, how it picks a proxy and when it decodes gzip. A typical
 * test scripts an answer, sends one request through Do, then checks the response on one side and
 * the request recorded by the fake upstream on the other. ReadBody drains and closes a body, while
 * ReadOnce makes a single read, for tests about when bytes arrive. Connections outlive a Client,
 * so the reuse tests count connections at their own upstream. The proxy test changes the process
 * environment and restores it when it ends.
 */
#include "upstream/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/gzip.h"
#include "support/fake_upstream.h"

namespace tapwise::upstream {
namespace {

using tapwise::testing::FakeUpstream;
using tapwise::testing::Framing;
using tapwise::testing::Script;
using ::testing::ElementsAre;
using ::testing::Pair;

using namespace std::chrono_literals;

ClientRequest Post(const FakeUpstream& upstream, std::string path, std::string body = "{}") {
  ClientRequest request;
  request.method = "POST";
  request.url = upstream.url() + path;
  request.body = std::move(body);
  return request;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the test goes on
// with an empty string, so a mismatch is usually reported as well.
std::string ReadBody(ClientResponse& response) {
  auto body = base::ReadAll(*response.body);
  EXPECT_TRUE(body.has_value()) << body.error().message();
  response.body->Close();
  return body.value_or("");
}

// One Read call: what has arrived so far, up to 64 KiB.
std::string ReadOnce(base::Reader& body) {
  // Far larger than any event in these tests, so the buffer never splits one; what a read returns
  // depends only on what has arrived.
  char buf[64 * 1024];
  auto n = body.Read(buf, sizeof buf);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return std::string(buf, n.value_or(0));
}

TEST(ClientTest, SendsHeadersAndBodyAsGiven) {
  FakeUpstream upstream(Script::Json(200, R"({"ok":true})"));
  Client client(30s);
  // The body holds a zero byte, so its length is given: built from the bare literal, the string
  // would stop after 5 of the 7 bytes. It shows that the client sends the body by size and not as
  // a C string.
  ClientRequest request = Post(upstream, "/v1/messages?beta=true", std::string("{\"a\":\0}", 7));
  request.headers.Add("x-api-key", "secret");
  request.headers.Add("X-Multi", "one");
  request.headers.Add("X-Multi", "two");
  request.headers.Add("X-Empty", "");
  request.headers.Add("Content-Type", "application/json");
  // Framing headers are the client's own business.
  request.headers.Add("Host", "elsewhere.example");
  // A wrong length on purpose. The upstream must see 7, taken from the body, and no chunked
  // framing.
  request.headers.Add("Content-Length", "999");
  request.headers.Add("Transfer-Encoding", "chunked");

  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(ReadBody(*response), R"({"ok":true})");

  auto requests = upstream.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/messages?beta=true");
  EXPECT_EQ(got.version, "HTTP/1.1");
  EXPECT_EQ(got.body, std::string("{\"a\":\0}", 7));
  EXPECT_FALSE(got.chunked);
  EXPECT_EQ(got.HeaderValues("Content-Length"), std::vector<std::string>{"7"});
  // The host and port come from the URL, so the Host value set by the caller has no effect.
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(got.Header("X-Api-Key"), "secret");
  EXPECT_EQ(got.HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // libcurl sends an Accept header by default, so its absence has to be brought about by the
  // client. Accept-Encoding is missing too because transparent_gzip is off by default.
  for (const char* absent : {"Accept", "User-Agent", "Expect", "Accept-Encoding"}) {
    EXPECT_FALSE(got.HasHeader(absent)) << absent;
  }
}

// For large uploads libcurl adds "Expect: 100-continue" by itself, and for a POST a form
// Content-Type. A 3 MiB body without a caller's Content-Type shows that both are suppressed.
TEST(ClientTest, LargeBodyGoesWithoutExpectContinue) {
  FakeUpstream upstream;
  Client client(30s);
  std::string body(3 * 1024 * 1024, 'x');
  auto response = client.Do(Post(upstream, "/big", body));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ReadBody(*response);
  auto requests = upstream.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[0].body.size(), body.size());
}

TEST(ClientTest, MethodsDeclareLengthsLikeAStandardClient) {
  struct Case {
    std::string method;
    std::string body;
    // An empty list means the header must be missing, which is not the same as a declared length
    // of 0: GET without a body expects {}, POST without a body expects {"0"}.
    std::vector<std::string> content_length;  // values seen upstream
  };
  const Case cases[] = {
      {"GET", "", {}},          {"", "", {}},       {"DELETE", "", {}},
      {"POST", "", {"0"}},      {"PUT", "", {"0"}}, {"PATCH", "abc", {"3"}},
      {"DELETE", "abc", {"3"}},
  };
  FakeUpstream upstream(Script::Text(200, "fine"));
  Client client(30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    ClientRequest request;
    request.method = c.method;
    request.url = upstream.url() + "/m";
    request.body = c.body;
    auto response = client.Do(std::move(request));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(ReadBody(*response), "fine");
    // All cases share one upstream, so the last recorded request is the one just sent.
    auto got = upstream.Requests().back();
    EXPECT_EQ(got.method, c.method.empty() ? "GET" : c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.HeaderValues("Content-Length"), c.content_length);
  }
}

TEST(ClientTest, HeadRequestEndsAfterTheHead) {
  FakeUpstream upstream(Script::Text(200, "twelve bytes"));
  Client client(30s);
  ClientRequest request;
  request.method = "HEAD";
  request.url = upstream.url() + "/h";
  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // A HEAD answer declares the 12 bytes that a GET would bring, yet none follow. The length must
  // be reported without the read below waiting for them.
  EXPECT_EQ(response->content_length, 12);
  EXPECT_EQ(ReadBody(*response), "");
}

TEST(ClientTest, ResponseHeadersKeepEveryValueAndDropChunkedFraming) {
  Script script = Script::Text(503, "busy");
  // Two spellings of one name with another header in between: both values must be found under
  // "Set-Cookie", in arrival order.
  script.WithHeader("set-cookie", "a=1").WithHeader("X-Trace", "t").WithHeader("Set-Cookie", "b=2");
  script.framing = Framing::kChunked;
  FakeUpstream upstream(script);
  Client client(30s);
  auto response = client.Do(Post(upstream, "/r"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->content_length, -1);
  EXPECT_THAT(*response->headers.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(response->headers.Get("X-Trace"), "t");
  EXPECT_FALSE(response->headers.Has("Transfer-Encoding"));
  EXPECT_EQ(ReadBody(*response), "busy");
}

TEST(ClientTest, ContentLengthIsDeclared) {
  FakeUpstream upstream(Script::Json(200, R"({"id":"msg_1"})"));
  Client client(30s);
  auto response = client.Do(Post(upstream, "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // The JSON text is 14 bytes long. With no chunked framing the header itself is kept too, next to
  // the parsed number.
  EXPECT_EQ(response->content_length, 14);
  EXPECT_EQ(response->headers.Get("Content-Length"), "14");
  EXPECT_EQ(ReadBody(*response), R"({"id":"msg_1"})");
}

TEST(ClientTest, ReturnsOnceTheHeadIsInWhileTheBodyIsStillToCome) {
  Script script = Script::Events({"data: one\n\n"});
  script.silent_after_head = true;  // the body never comes
  FakeUpstream upstream(script);
  Client client(60s);
  // If Do waited for body bytes, it would run into the 60 s time-out and return an error instead
  // of status 200.
  auto response = client.Do(Post(upstream, "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "text/event-stream");
  response->body->Close();
}

TEST(ClientTest, StreamedEventsArriveOneByOne) {
  const std::vector<std::string> events = {"event: a\ndata: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                           "data: {\"n\":3}\n\n"};
  // The 200 ms gaps keep events from piling up between reads, so each ReadOnce should return
  // exactly one event. Without them several could arrive in a single read.
  FakeUpstream upstream(Script::Events(events, 200ms));
  Client client(30s);
  auto response = client.Do(Post(upstream, "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  for (const auto& event : events) EXPECT_EQ(ReadOnce(*response->body), event);
  // An empty result without an error is the clean end of the stream.
  EXPECT_EQ(ReadOnce(*response->body), "");
}

TEST(ClientTest, RedirectIsReturnedNotFollowed) {
  Script script = Script::Text(302, "moved");
  script.WithHeader("Location", "/elsewhere");
  FakeUpstream upstream(script);
  Client client(30s);
  auto response = client.Do(Post(upstream, "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(ReadBody(*response), "moved");
  // A followed redirect would have shown up as a second request at the same upstream.
  EXPECT_EQ(upstream.RequestCount(), 1u);
}

TEST(ClientTest, SequentialRequestsReuseOneConnectionAcrossClients) {
  FakeUpstream upstream(Script::Json(200, "{}"));
  Client first(30s);
  Client second(30s);
  for (int i = 0; i < 4; ++i) {
    // Even rounds use first and odd rounds use second, so a single connection for all four
    // requests means that the pool is shared between clients.
    const Client& client = i % 2 ? second : first;
    auto response = client.Do(Post(upstream, "/v1/messages"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    // Reading to the end is what makes the connection reusable for the next round.
    EXPECT_EQ(ReadBody(*response), "{}");
  }
  EXPECT_EQ(upstream.RequestCount(), 4u);
  EXPECT_EQ(upstream.ConnectionCount(), 1);
  EXPECT_EQ(upstream.PeerClosedCount(), 0);
}

TEST(ClientTest, ABodyReadToItsEndFreesTheConnectionBeforeClose) {
  FakeUpstream upstream(Script::Json(200, "{}"));
  Client client(30s);
  // Holding the responses here keeps their destructors from running, so neither Close nor
  // destruction can be what frees the connection.
  std::vector<ClientResponse> open;  // read to the end, closed only when the test ends
  for (int i = 0; i < 3; ++i) {
    auto response = client.Do(Post(upstream, "/v1/messages"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    // Calls ReadAll directly because the ReadBody helper would also close the body and defeat the
    // test.
    EXPECT_EQ(base::ReadAll(*response->body).value_or("?"), "{}");
    open.push_back(std::move(*response));
  }
  EXPECT_EQ(upstream.ConnectionCount(), 1);
}

TEST(ClientTest, ABodyClosedUnreadDoesNotBreakTheNextRequest) {
  FakeUpstream upstream(Script::Events({"data: 1\n\n", "data: 2\n\n"}, 100ms));
  Client client(30s);
  auto abandoned = client.Do(Post(upstream, "/a"));
  ASSERT_TRUE(abandoned.has_value()) << abandoned.error().message();
  // The second event is due 100 ms after the first, so the exchange is normally still under way
  // when it is dropped.
  abandoned->body->Close();
  auto next = client.Do(Post(upstream, "/b"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // Exactly one full answer: bytes left over from /a must not turn up in the answer to /b.
  EXPECT_EQ(ReadBody(*next), "data: 1\n\ndata: 2\n\n");
}

TEST(ClientTest, ManyThreadsAtOnce) {
  // Each answer repeats the path that was asked for, so a response delivered to the wrong thread
  // shows up as a mismatch and not as a plausible success.
  FakeUpstream upstream(
      [](const tapwise::testing::ReceivedRequest& r) { return Script::Text(200, r.target); });
  Client client(30s);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 12; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client.Do(Post(upstream, path));
        // An ASSERT here would only leave the lambda. Failures are skipped instead and show up as
        // a total below 12 × 10 = 120.
        if (!response) continue;
        auto body = base::ReadAll(*response->body);
        if (body && *body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 120);
  // Allows two connections per thread, 24 in all. Without reuse the 120 requests would need 120
  // connections.
  EXPECT_LE(upstream.ConnectionCount(), 12 * 2);
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, since the pointer from getenv may no longer be valid once setenv has
    // run.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, so it is removed again and not left
    // behind with an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals passed in
  // these tests do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientProxyTest, ProxyFromTheEnvironmentServesRemoteHostsButNotLoopback) {
  FakeUpstream proxy(Script::Text(200, "via proxy"));
  FakeUpstream local(Script::Text(200, "direct"));
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", "");
  Client client(30s);

  ClientRequest remote;
  // The host does not have to resolve: the request goes to the proxy, which receives the name in
  // the request itself.
  remote.url = "http://upstream.example/v1/messages?beta=true";
  auto via_proxy = client.Do(std::move(remote));
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().message();
  EXPECT_EQ(ReadBody(*via_proxy), "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // A proxy for plain http gets the full URL as the request target, where a direct upstream would
  // see only the path and query. Host still names the remote server and not the proxy.
  EXPECT_EQ(proxy.Requests()[0].target, "http://upstream.example/v1/messages?beta=true");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "upstream.example");

  ClientRequest loopback;
  loopback.url = local.url() + "/v1/messages";
  auto direct = client.Do(std::move(loopback));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(ReadBody(*direct), "direct");
  // The count is unchanged since the first request, so the loopback request went straight to its
  // upstream although http_proxy was still set.
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

// --- transparent gzip ---

Script GzipEvents(std::vector<std::string> pieces) {
  Script script = Script::Events(std::move(pieces), 200ms);
  script.gzip = true;
  return script;
}

TEST(ClientGzipTest, DecodesWhenTheCallerAskedForNoEncoding) {
  Script script = Script::Json(200, R"({"content":"hello"})");
  script.gzip = true;
  FakeUpstream upstream(script);
  Client client(30s);
  ClientRequest request = Post(upstream, "/v1/messages");
  request.transparent_gzip = true;
  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(upstream.Requests().at(0).HeaderValues("Accept-Encoding"),
            std::vector<std::string>{"gzip"});
  EXPECT_FALSE(response->headers.Has("Content-Encoding"));
  EXPECT_FALSE(response->headers.Has("Content-Length"));
  // The scripted answer's length described the compressed bytes, so it must not survive in either
  // the headers or this field.
  EXPECT_EQ(response->content_length, -1);
  EXPECT_EQ(ReadBody(*response), R"({"content":"hello"})");
}

TEST(ClientGzipTest, DecodedStreamStillArrivesPieceByPiece) {
  FakeUpstream upstream(GzipEvents({"data: 1\n\n", "data: 2\n\n"}));
  Client client(30s);
  ClientRequest request = Post(upstream, "/v1/messages");
  request.transparent_gzip = true;
  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // The second piece is sent 200 ms later, so this read succeeds only if the decoder returns what
  // it can decode so far and does not wait to fill the buffer or for the end of the stream.
  EXPECT_EQ(ReadOnce(*response->body), "data: 1\n\n");
  EXPECT_EQ(ReadOnce(*response->body), "data: 2\n\n");
  EXPECT_EQ(ReadOnce(*response->body), "");
}

TEST(ClientGzipTest, PassesBytesThroughWhenNotAsked) {
  Script script = Script::Json(200, R"({"content":"hello"})");
  script.gzip = true;
  auto compressed = base::GzipCompress(R"({"content":"hello"})");
  ASSERT_TRUE(compressed.has_value());
  FakeUpstream upstream(script);
  Client client(30s);

  struct Case {
    std::string name;
    bool transparent;
    std::string accept_encoding;  // "" = none sent by the caller
    std::vector<std::string> seen_upstream;
  };
  // Two separate reasons for not decoding. In the first the caller's own Accept-Encoding wins over
  // the flag, although the answer is gzip; in the second the flag is off, and no Accept-Encoding
  // is sent at all.
  const Case cases[] = {
      {"caller names an encoding", true, "gzip, br", {"gzip, br"}},
      {"transparent decoding off", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest request = Post(upstream, "/v1/messages");
    request.transparent_gzip = c.transparent;
    if (!c.accept_encoding.empty()) request.headers.Set("Accept-Encoding", c.accept_encoding);
    auto response = client.Do(std::move(request));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(upstream.Requests().back().HeaderValues("Accept-Encoding"), c.seen_upstream);
    EXPECT_EQ(response->headers.Get("Content-Encoding"), "gzip");
    std::string raw = ReadBody(*response);
    // Here the declared length stays valid, because it counts the same compressed bytes that the
    // caller reads.
    EXPECT_EQ(response->content_length, static_cast<int64_t>(raw.size()));
    // Decoding by hand shows that the bytes handed through are still a complete gzip stream.
    auto decoded = base::GzipReader::Open(std::make_unique<base::StringReader>(raw));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(base::ReadAll(**decoded).value_or("?"), R"({"content":"hello"})");
  }
}

TEST(ClientGzipTest, OtherEncodingsAreLeftAlone) {
  Script script = Script::Text(200, "raw-br-bytes");
  // Only gzip is decoded. For any other encoding the header, the length of 12 and the bytes must
  // all stay, or the caller could not tell how to decode the body.
  script.WithHeader("Content-Encoding", "br");
  FakeUpstream upstream(script);
  Client client(30s);
  ClientRequest request = Post(upstream, "/x");
  request.transparent_gzip = true;
  auto response = client.Do(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->headers.Get("Content-Encoding"), "br");
  EXPECT_EQ(response->content_length, 12);
  EXPECT_EQ(ReadBody(*response), "raw-br-bytes");
}

TEST(ClientGzipTest, BrokenGzipIsAReadErrorAndAnEmptyBodyIsEmpty) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"plain text claiming gzip", "not gzip at all", false},
      {"empty body", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = Script::Text(200, c.body);
    script.WithHeader("Content-Encoding", "gzip");
    FakeUpstream upstream(script);
    Client client(30s);
    ClientRequest request = Post(upstream, "/x");
    request.transparent_gzip = true;
    auto response = client.Do(std::move(request));
    // Do succeeds in both cases, since decoding starts with the first read. A body that is not
    // gzip can therefore fail only in ReadAll below.
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto body = base::ReadAll(*response->body);
    ASSERT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(*body, "");
    } else {
      EXPECT_EQ(body.error().message(), "gzip: invalid header");
    }
    // Closing must also work when no decoder was ever set up, which is so in both cases here.
    response->body->Close();
  }
}

}  // namespace
}  // namespace tapwise::upstream
