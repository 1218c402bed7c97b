// The built proxy facing clients that misbehave: one that leaves in the middle of a stream,
// hundreds of idle and slow-header connections held open while others ask for /health, and
// requests whose framing is malformed or ambiguous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

class ClientFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new FakeUpstream(Script::Json(200, rel::kWholeAnswer));
    dir_ = new testing::TempDir();
    proxy_ =
        new ManagedProxy(TAPWISE_BINARY, dir_->path(),
                         {{"ANTHROPIC_FORWARD_URL", upstream_->url()}, {"UPSTREAM_TIMEOUT", "5s"}});
    ASSERT_TRUE(proxy_->Start()) << proxy_->Stdout() << proxy_->Stderr();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete dir_;
    delete upstream_;
  }
  uint16_t port() const { return static_cast<uint16_t>(proxy_->port()); }

  static FakeUpstream* upstream_;
  static testing::TempDir* dir_;
  static ManagedProxy* proxy_;
};

FakeUpstream* ClientFaultTest::upstream_ = nullptr;
testing::TempDir* ClientFaultTest::dir_ = nullptr;
ManagedProxy* ClientFaultTest::proxy_ = nullptr;

TEST_F(ClientFaultTest, ClientLeavingMidStreamCancelsTheUpstreamWithinASecond) {
  upstream_->SetScript(Script::Events(rel::AnthropicEvents(40), 200ms));
  int closed_before = upstream_->PeerClosedCount();

  auto client = HttpTestClient::Connect(port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                              rel::MessagesBody("leaves-mid-stream", true)));
  auto head = (*client)->ReadHead(10s);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200);
  int data_lines = 0;
  while (data_lines < 2) {
    auto line = (*client)->ReadBodyLine(10s);
    ASSERT_TRUE(line.has_value());
    if (line->rfind("data:", 0) == 0) ++data_lines;
  }
  (*client)->Close();
  auto left = Clock::now();
  ASSERT_TRUE(upstream_->WaitForPeerClosed(closed_before + 1, 1s))
      << "the upstream exchange was not cancelled within a second";
  std::cout << "[ measure  ] upstream closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count()
            << " ms after the client left\n";

  // The record keeps what was relayed before the client left, and not the whole stream.
  std::optional<json::Value> record;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    record = rel::NewestRecord(proxy_->port());
    if (record && record->Find("response")) break;
  }
  ASSERT_TRUE(record && record->Find("response")) << "no response stored";
  const json::Value* chunks = record->Find("response")->Find("streamingChunks");
  ASSERT_TRUE(chunks && chunks->is_array());
  EXPECT_GE(chunks->as_array().size(), 2u);
  EXPECT_LT(chunks->as_array().size(), 20u);
}

// A client that leaves while the proxy still waits for the upstream's answer head: the
// upstream exchange is abandoned within a second, for a stream and for a whole answer.
TEST_F(ClientFaultTest, ClientLeavingBeforeTheAnswerHeadCancelsTheUpstream) {
  Script slow_head = Script::Json(200, rel::kWholeAnswer);
  slow_head.head_delay = 20s;
  upstream_->SetScript(slow_head);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    int closed_before = upstream_->PeerClosedCount();
    size_t requests_before = upstream_->RequestCount();
    auto client = HttpTestClient::Connect(port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                                rel::MessagesBody("leaves-before-head", stream)));
    ASSERT_TRUE(upstream_->WaitForRequests(requests_before + 1, 5s));
    (*client)->Close();
    EXPECT_TRUE(upstream_->WaitForPeerClosed(closed_before + 1, 1s))
        << "the upstream exchange outlived its client";
  }
}

// A connection that sends its request head one byte at a time, never finishing it.
struct SlowHeaderClients {
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::thread driver;

  SlowHeaderClients(uint16_t port, int count, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      auto c = testing::HttpTestClient::Connect(port);
      if (!c) continue;
      fds.push_back(::dup((*c)->fd()));
    }
    driver = std::thread([this, interval] {
      const std::string head =
          "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(4096, 'a');
      for (size_t pos = 0; !stop.load() && pos < head.size(); ++pos) {
        for (int fd : fds) (void)!::send(fd, &head[pos], 1, MSG_NOSIGNAL);
        for (auto slept = 0ms; slept < interval && !stop.load(); slept += 10ms) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ~SlowHeaderClients() {
    stop.store(true);
    driver.join();
    for (int fd : fds) ::close(fd);
  }
  // Connections the server has not closed.
  int StillOpen() const {
    int open = 0;
    for (int fd : fds) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  }
};

TEST_F(ClientFaultTest, IdleAndSlowHeaderConnectionsDoNotDelayHealth) {
  constexpr int kIdle = 200;
  constexpr int kSlow = 50;
  constexpr int kCalls = 400;

  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = HttpTestClient::Connect(port());
    ASSERT_TRUE(c.has_value());
    auto resp = (*c)->RoundTrip("GET", "/health", {{"Host", "localhost"}});
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->status, 200);
    idle.push_back(std::move(*c));
  }
  SlowHeaderClients slow(port(), kSlow, 300ms);
  ASSERT_EQ(static_cast<int>(slow.fds.size()), kSlow);
  std::this_thread::sleep_for(500ms);

  std::vector<double> new_conn_ms;
  std::vector<double> kept_ms;
  auto kept = HttpTestClient::Connect(port());
  ASSERT_TRUE(kept.has_value());
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    auto resp = DoRequest(port(), "GET", "/health", {{"Host", "localhost"}}, "", 5s);
    new_conn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->status, 200);

    start = Clock::now();
    auto again = (*kept)->RoundTrip("GET", "/health", {{"Host", "localhost"}}, "", 5s);
    kept_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->status, 200);
    std::this_thread::sleep_for(2ms);
  }
  double p99_new = rel::Quantile(new_conn_ms, 0.99);
  double p99_kept = rel::Quantile(kept_ms, 0.99);
  std::cout << "[ measure  ] /health with " << kIdle << " idle and " << kSlow
            << " slow-header connections: p50 " << rel::Quantile(new_conn_ms, 0.5) << " ms, p99 "
            << p99_new << " ms on new connections; p99 " << p99_kept
            << " ms on a kept-alive one; peak memory " << proxy_->PeakMemoryKiB() << " KiB, "
            << proxy_->ThreadCount() << " threads\n";
  RecordProperty("health_p99_ms_new_connection", std::to_string(p99_new));
  RecordProperty("health_p99_ms_kept_alive", std::to_string(p99_kept));
  EXPECT_LT(p99_new, 50.0);
  EXPECT_LT(p99_kept, 50.0);

  // The load was real: the slow and idle connections were all still held open.
  EXPECT_EQ(slow.StillOpen(), kSlow);
  for (auto& c : idle) {
    auto resp = c->RoundTrip("GET", "/health", {{"Host", "localhost"}}, "", 5s);
    ASSERT_TRUE(resp.has_value()) << "an idle connection was dropped";
    EXPECT_EQ(resp->status, 200);
  }
}

// Slow-header connections do not hold their threads beyond the read time-out.
TEST(SlowHeaderTimeoutTest, ReadTimeoutClosesSlowHeaderConnections) {
  FakeUpstream upstream;
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                     {{"ANTHROPIC_FORWARD_URL", upstream.url()}, {"READ_TIMEOUT", "1s"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  const long idle_threads = proxy.SettledThreadCount();
  SlowHeaderClients slow(static_cast<uint16_t>(proxy.port()), 20, 200ms);
  ASSERT_EQ(slow.fds.size(), 20u);
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(proxy.ThreadCount(), idle_threads + 20);
  EXPECT_TRUE(proxy.WaitThreadsAtMost(idle_threads, 4s))
      << proxy.ThreadCount() << " threads, " << idle_threads << " when idle";
  EXPECT_EQ(slow.StillOpen(), 0);
  auto health = DoRequest(static_cast<uint16_t>(proxy.port()), "GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

// A request with malformed or ambiguous framing is refused with 400 or 431 and the
// connection closed: the request smuggled behind it is never served.
TEST_F(ClientFaultTest, MalformedFramingIsRefusedAndTheConnectionClosed) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string post = "POST /v1/messages HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Transfer-Encoding and Content-Length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"Content-Length and Transfer-Encoding",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n"},
      {"conflicting Content-Length headers",
       post + "Content-Length: 2\r\nContent-Length: 7\r\n\r\n{}"},
      {"conflicting Content-Length list", post + "Content-Length: 2, 7\r\n\r\n{}"},
      {"negative Content-Length", post + "Content-Length: -2\r\n\r\n{}"},
      {"Content-Length with junk", post + "Content-Length: 2x\r\n\r\n{}"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"chunk size overflow",
       post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n{}\r\n0\r\n\r\n"},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"unknown transfer coding", post + "Transfer-Encoding: identity\r\n\r\n"},
      {"space before colon", post + "Content-Length : 2\r\n\r\n{}"},
      {"oversized header block", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                                     std::string(1100 * 1024, 'b') + "\r\n\r\n"},
  };
  const size_t upstream_before = upstream_->RequestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpTestClient::Connect(port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->SendRaw(c.bytes + smuggled));
    auto resp = (*client)->ReadResponse(5s);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_TRUE(resp->status == 400 || resp->status == 431) << resp->status << " " << resp->body;
    std::string rest;
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
      auto more = (*client)->ReadRawSome(1s);
      if (!more || more->empty()) break;
      rest += *more;
    }
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "a later request was served: " << rest;
    EXPECT_TRUE((*client)->WaitClosed(2s)) << "the connection stayed open";
  }
  // None of them reached the upstream.
  EXPECT_EQ(upstream_->RequestCount(), upstream_before);
}

}  // namespace
}  // namespace tapwise
