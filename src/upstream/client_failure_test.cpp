// Transport failures: cancellation, time-outs, bodies that break off, unreachable upstreams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_upstream.h"
#include "upstream/client.h"

namespace tapwise::upstream {
namespace {

using tapwise::testing::FakeUpstream;
using tapwise::testing::Framing;
using tapwise::testing::Script;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// The default null context gives a request that cannot be cancelled, which the time-out and
// connection tests use.
ClientRequest Post(const std::string& url, http::ContextPtr context = nullptr) {
  ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = "{}";
  request.context = std::move(context);
  return request;
}

// The head arrives, so Do succeeds, but the event text is never sent. The first body read
// therefore blocks until a cancellation or the time-out ends it.
Script SilentAfterHead() {
  Script script = Script::Events({"data: never\n\n"});
  script.silent_after_head = true;
  return script;
}

// Cancels the context from another thread once the test has started waiting.
class Canceller {
 public:
  // The lambda captures the shared_ptr by value, so the context stays alive for the thread
  // whatever the test does with its own copy.
  explicit Canceller(http::ContextPtr context)
      : thread_([context] {
          std::this_thread::sleep_for(200ms);
          context->Cancel();
        }) {}
  // Joining here also covers a test that leaves early through a failed ASSERT; destroying a
  // std::thread that is still joinable would terminate the whole program.
  ~Canceller() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(ClientCancelTest, CancellingEndsABlockedReadAndClosesTheConnection) {
  FakeUpstream upstream(SilentAfterHead());
  Client client(120s);  // far beyond the test: only the cancellation can end the read
  auto context = std::make_shared<http::Context>();
  auto response = client.Do(Post(upstream.url() + "/v1/messages", context));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  // Created after Do has returned, so the cancellation lands about 200 ms into the body read and
  // not in the wait for the head.
  Canceller canceller(context);
  char buf[256];
  auto read = response->body->Read(buf, sizeof buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "context canceled");
  // The error is final, and the upstream sees its connection go away without a Close call.
  EXPECT_FALSE(response->body->Read(buf, sizeof buf).has_value());
  EXPECT_TRUE(upstream.WaitForPeerClosed(1, 5s));
}

TEST(ClientCancelTest, CancellingEndsTheWaitForTheHead) {
  Script script = Script::Text(200, "late");
  script.head_delay = 60s;
  FakeUpstream upstream(script);
  Client client(120s);
  auto context = std::make_shared<http::Context>();
  const std::string url = upstream.url() + "/v1/messages";
  // Started before Do this time, because Do is the call that blocks: the head is held back for 60
  // s.
  Canceller canceller(context);
  auto response = client.Do(Post(url, context));
  ASSERT_FALSE(response.has_value());
  // An error from Do carries the method and URL in front of its cause, while the same cancellation
  // during a body read gives the bare cause.
  EXPECT_EQ(response.error().message(), "Post \"" + url + "\": context canceled");
  EXPECT_TRUE(upstream.WaitForPeerClosed(1, 5s));
}

TEST(ClientCancelTest, AProbeReportingHangUpCancels) {
  FakeUpstream upstream(SilentAfterHead());
  Client client(120s);
  auto context = std::make_shared<http::Context>();
  // Atomic because the leave thread writes it while the probe reads it during the body read.
  std::atomic<bool> hung_up{false};
  // Nobody calls Cancel in this test. The error can only come from the probe turning true while
  // the read is waiting.
  context->SetProbe([&] { return hung_up.load(); });
  auto response = client.Do(Post(upstream.url() + "/", context));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  std::thread leave([&] {
    std::this_thread::sleep_for(200ms);
    hung_up = true;
  });
  char buf[64];
  auto read = response->body->Read(buf, sizeof buf);
  // Joined before the assertions, since a failing ASSERT returns at once and would destroy a
  // joinable thread.
  leave.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "context canceled");
}

TEST(ClientTimeoutTest, SilenceAfterTheHeadFailsTheReadAfterTheTimeout) {
  FakeUpstream upstream(SilentAfterHead());
  // The head comes without delay and fits in the 300 ms. The silence after it uses up the
  // time-out, so the failure shows in Read and not in Do.
  Client client(300ms);
  auto response = client.Do(Post(upstream.url() + "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  char buf[64];
  auto read = response->body->Read(buf, sizeof buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "timeout: no data from upstream for 300ms");
  EXPECT_TRUE(upstream.WaitForPeerClosed(1, 5s));
}

TEST(ClientTimeoutTest, NoHeadInTimeIsAnError) {
  Script script = Script::Text(200, "late");
  script.head_delay = 60s;
  FakeUpstream upstream(script);
  Client client(300ms);
  const std::string url = upstream.url() + "/v1/messages";
  auto response = client.Do(Post(url));
  ASSERT_FALSE(response.has_value());
  // The wording differs from the time-out during a body read, so the message tells which of the
  // two waits ran out.
  EXPECT_EQ(response.error().message(),
            "Post \"" + url + "\": timeout awaiting response headers after 300ms");
}

TEST(ClientTimeoutTest, ASlowButSteadyBodyOutlivesTheTimeout) {
  // 12 bytes, 100 ms apart: the body takes longer than the time-out, no gap does.
  Script script = Script::Text(200, "slow-answer!");
  script.byte_interval = 100ms;
  FakeUpstream upstream(script);
  // The body needs a little over 1.1 s in all, against a limit of 400 ms. If the time-out capped
  // the whole answer, it would cut in after about four bytes.
  Client client(400ms);
  auto response = client.Do(Post(upstream.url() + "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  auto body = base::ReadAll(*response->body);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "slow-answer!");
}

TEST(ClientBrokenBodyTest, ABodyThatBreaksOffIsAReadError) {
  struct Case {
    std::string name;
    Script script;
  };
  // Builds the same three pieces for every case; only the framing and the fault set further down
  // differ.
  auto pieces = [](Framing framing) {
    Script script;
    script.chunks = {"first piece;", "second piece;", "third piece"};
    script.framing = framing;
    return script;
  };
  Case cases[] = {{"fewer bytes than Content-Length", pieces(Framing::kContentLength)},
                  {"chunked body closed before its last chunk", pieces(Framing::kChunked)},
                  {"connection reset mid-body", pieces(Framing::kChunked)}};
  // The faults are assigned by index, so these three lines must stay in step with the order of
  // cases above.
  cases[0].script.missing_bytes = 5;
  cases[1].script.close_after_chunks = 2;
  cases[2].script.reset_after_chunks = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(c.script);
    Client client(30s);
    auto response = client.Do(Post(upstream.url() + "/v1/messages"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    std::string partial;
    // ReadAll reports the failure in its result, and partial receives what was read before it. The
    // test needs both: the error, and the bytes that arrived first.
    auto body = base::ReadAll(*response->body, &partial);
    EXPECT_FALSE(body.has_value());
    // Only the first piece is common to all three cases, as each breaks off at a different point.
    EXPECT_THAT(partial, StartsWith("first piece;"));
    response->body->Close();
  }
}

// Without a length or chunks, the closing of the connection is itself the end of the body. The
// same event that is an error in the framed cases above must therefore count as a clean end here,
// and content_length stays -1.
TEST(ClientBrokenBodyTest, ACloseDelimitedBodyEndsCleanly) {
  Script script;
  script.chunks = {"all ", "of ", "it"};
  script.framing = Framing::kClose;
  FakeUpstream upstream(script);
  Client client(30s);
  auto response = client.Do(Post(upstream.url() + "/v1/messages"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->content_length, -1);
  auto body = base::ReadAll(*response->body);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "all of it");
}

TEST(ClientConnectTest, RefusedConnectionIsAnError) {
  // A bound socket that does not listen refuses connections for as long as it is open.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0 for bind, so the system picked a free one; getsockname reads it back
  // for the URL.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";

  Client client(30s);
  // The socket stays open across this call, which keeps the port from being taken by another
  // process that might accept the connection.
  auto response = client.Do(Post(url));
  ::close(fd);
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().message(), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(response.error().message(), HasSubstr("connection refused"));
}

TEST(ClientConnectTest, UnusableRequestsFailBeforeAnythingIsSent) {
  FakeUpstream upstream;
  Client client(30s);
  struct Case {
    std::string name;
    ClientRequest request;
    std::string message;
  };
  // Messages are compared as prefixes, so the scheme case checks only the part before the cause.
  // The URL with a line break fails while it is parsed, which is why its message starts with
  // "parse" and shows the break as a backslash and an n.
  Case cases[] = {
      {"header value with a line break", Post(upstream.url() + "/x"),
       "Post \"" + upstream.url() + "/x\": invalid header field value for \"X-Evil\""},
      {"unsupported scheme", Post("ftp://127.0.0.1/x"), "Post \"ftp://127.0.0.1/x\": "},
      {"control character in the URL", Post(upstream.url() + "/a\nb"),
       "parse \"" + upstream.url() + "/a\\nb\": net/url: invalid control character in URL"},
  };
  cases[0].request.headers.Add("X-Evil", "a\r\nInjected: yes");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Do(std::move(c.request));
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().message(), StartsWith(c.message));
  }
  // One upstream serves the whole loop, so a zero here shows that neither the bad header nor the
  // bad URL led to a request.
  EXPECT_EQ(upstream.RequestCount(), 0u);
}

}  // namespace
}  // namespace tapwise::upstream
