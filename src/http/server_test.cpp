/*
 * Exercises the server end to end over real loopback sockets, often with hand-written request
 * bytes so that framing is checked as sent. The fixture runs Serve on a thread of its own while
 * the test body plays the client. Handlers run on the server's threads and report back through
 * response bodies, captured variables and gates, which also fix the order of events between the
 * two sides. A test that calls Shutdown itself sets stopped_ so that TearDown does not repeat it,
 * and serve_result_ may be read only after serve_ has been joined.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http_test_client.h"

namespace tapwise::http {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::HttpTestClient;

// Nanoseconds in a millisecond, the unit of the server's time-out options: 150 * kMs is 150 ms.
constexpr int64_t kMs = 1'000'000;

// A one-shot gate a handler waits on until the test opens it.
class Gate {
 public:
  // The gate stays open for good, so a Wait that starts after Open returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened before the (generous) limit.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    // The predicate is checked before sleeping and after each wake-up, so an earlier Open or a
    // spurious wake-up does no harm. On time-out the result is false, which lets a broken test
    // fail instead of hanging.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A test calls Start, then Connect as often as it needs; TearDown stops whatever is still running.
class ServerTest : public ::testing::Test {
 protected:
  // Host and port are overwritten whatever the caller passes. A time-out left at 0 would mean
  // none, so it becomes 10 s here and a stuck connection cannot block a test for ever.
  void Start(Handler handler, ServerOptions options = {}) {
    options.listen_hosts = {"127.0.0.1"};
    options.port = "0";
    if (options.read_timeout_ns == 0) options.read_timeout_ns = 10'000 * kMs;
    if (options.write_timeout_ns == 0) options.write_timeout_ns = 10'000 * kMs;
    server_ = std::make_unique<Server>(options);
    // Listening before the thread starts makes port() valid when Start returns, and the kernel
    // queues connections made before Serve begins to accept.
    ASSERT_TRUE(server_->Listen());
    // The handler is captured by value because the parameter is gone once Start returns; what the
    // handler itself captured by reference still belongs to the test body.
    serve_ = std::thread([this, handler] { serve_result_ = server_->Serve(handler); });
  }

  // The order matters: Serve returns only once Shutdown has begun, so joining first would hang,
  // and the thread uses server_, so the server is destroyed last. A test that joined serve_ itself
  // leaves it non-joinable, and the join is skipped.
  void TearDown() override {
    if (server_ && !stopped_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // A failed connect is recorded as a test failure and gives null.
  std::unique_ptr<HttpTestClient> Connect() {
    auto client = HttpTestClient::Connect(server_->port());
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Status serve_result_;
  // Set by tests that call Shutdown themselves.
  bool stopped_ = false;
};

// Answers with what the server handed over, so one response shows the request's parts.
void Echo(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(r.method + " path=" + r.path + " raw=" + r.raw_path + " query=" + r.raw_query +
                " len=" + std::to_string(r.content_length) + " body=" + std::string(r.BodyText()) +
                " x=" + r.headers.Get("x-test") + " from=" + r.remote_address);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(Echo);
  auto client = Connect();
  auto first = client->RoundTrip("POST", "/a%20b/c?x=1&y=%20", {{"X-Test", "one"}}, "hello");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->reason, "OK");
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->body.size()));
  EXPECT_FALSE(first->chunked);
  EXPECT_TRUE(first->Header("Date").ends_with(" GMT")) << first->Header("Date");
  // Only path is percent-decoded: %20 becomes a space there but stays as sent in raw_path and the
  // query. The expected prefix stops before the client's port, which differs from run to run.
  EXPECT_TRUE(first->body.starts_with(
      "POST path=/a b/c raw=/a%20b/c query=x=1&y=%20 len=5 body=hello x=one from=127.0.0.1:"))
      << first->body;

  // A chunked request body on the same connection.
  ASSERT_TRUE(
      client->SendRaw("PUT /p HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked"
                      "\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"));
  auto second = client->ReadResponse();
  ASSERT_TRUE(second) << second.error().message();
  // The chunks of 3 and 2 bytes are joined to abcde and the extension ;ext=1 is dropped. A chunked
  // body declares no length, hence len=-1.
  EXPECT_TRUE(second->body.starts_with("PUT path=/p raw=/p query= len=-1 body=abcde"))
      << second->body;
  // Same peer address: the connection was reused.
  auto from = [](const std::string& body) { return body.substr(body.find(" from=")); };
  // Echo writes the address last, so the cut leaves address and port; a second connection would
  // come from another port.
  EXPECT_EQ(from(first->body), from(second->body));

  // HTTP/1.1 keeps connections open by default, so the client has to ask for the close, which the
  // response repeats before the server hangs up.
  auto last = client->RoundTrip("GET", "/x", {{"Connection", "close"}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitClosed(5s));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(Echo);
  auto client = Connect();
  // Both requests go out in one send, so bytes of the second may be read along with the first; the
  // server must keep them for the next round rather than drop them.
  ASSERT_TRUE(
      client->SendRaw("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a"
                      "\r\n\r\n"));
  auto one = client->ReadResponse();
  auto two = client->ReadResponse();
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->body.starts_with("GET path=/one "));
  EXPECT_TRUE(two->body.starts_with("GET path=/two "));
}

TEST_F(ServerTest, Http10GetsConnectionCloseUnlessItAsksForKeepAlive) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ten"); });
  auto client = Connect();
  // In HTTP/1.0 keep-alive has to be asked for in each request. The second request below omits it
  // on the same connection and so ends that connection.
  ASSERT_TRUE(client->SendRaw("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = client->ReadResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("Connection"), "keep-alive");
  EXPECT_EQ(kept->body, "ten");
  ASSERT_TRUE(client->SendRaw("GET / HTTP/1.0\r\n\r\n"));
  auto closed = client->ReadResponse();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitClosed(5s));
}

TEST_F(ServerTest, FlushedEventsArriveBeforeTheHandlerFinishes) {
  Gate first_seen, second_seen;
  // Between events the handler blocks on a gate that the test opens only after reading the
  // previous event. The test can therefore get past each step only if Flush really sent the bytes.
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Connection", "keep-alive");  // as the streaming relay does
    (void)w.Write("data: one\n\n");
    w.Flush();
    if (!first_seen.Wait()) return;
    (void)w.Write("data: two\n\n");
    w.Flush();
    if (!second_seen.Wait()) return;
    (void)w.Write("data: three\n\n");
  });
  auto client = Connect();
  ASSERT_TRUE(client->Send("POST", "/v1/messages", {}, "{}"));
  auto head = client->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  // The head leaves with the first flush, when the total length is still unknown, so the body has
  // to be chunked.
  EXPECT_TRUE(head->chunked);
  EXPECT_FALSE(head->HasHeader("Content-Length"));
  auto line = client->ReadBodyLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "data: one");
  first_seen.Open();
  // This is the blank line that ends the first event. The fallback "?" turns a failed read into a
  // plain mismatch.
  EXPECT_EQ(client->ReadBodyLine().value_or("?"), "");
  EXPECT_EQ(client->ReadBodyLine().value_or("?"), "data: two");
  second_seen.Open();
  // The blank line after "data: two" has not been read yet, so the rest starts with a newline.
  std::string rest;
  while (!client->BodyDone()) rest += client->ReadBodySome().value_or("");
  EXPECT_EQ(rest, "\ndata: three\n\n");
  // The handler's own Connection: keep-alive did not break the framing.
  auto next = client->RoundTrip("GET", "/again");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, DeclaredBodyOverTheLimitGets413AndClose) {
  bool reached = false;
  Start([&](ResponseWriter&, Request&) { reached = true; });
  auto client = Connect();
  // Only the head is sent. 65 MiB is above the default limit of 64 MiB, so the refusal has to come
  // from the declared length, without waiting for body bytes.
  ASSERT_TRUE(
      client->SendRaw("POST /v1/messages HTTP/1.1\r\nHost: localhost\r\n"
                      "Content-Length: 68157440\r\n\r\n"));  // 65 MiB
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, "{\"error\":\"Request body too large\"}\n");
  EXPECT_TRUE(client->WaitClosed(5s));
  EXPECT_FALSE(reached);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitGets413) {
  ServerOptions options;
  // The body sent below declares no total. Its chunks add up to 6 + 6 = 12 bytes, so the limit of
  // 10 is passed only within the second chunk.
  options.max_body_bytes = 10;
  Start(Echo, options);
  auto client = Connect();
  ASSERT_TRUE(
      client->SendRaw("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
  EXPECT_TRUE(client->WaitClosed(5s));
  // Exactly at the limit is fine.
  auto ok = DoRequest(server_->port(), "POST", "/", {}, "0123456789");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400AndNothingMoreIsServed) {
  int served = 0;
  Start([&](ResponseWriter& w, Request&) { ++served; });
  // A valid request glued behind each malformed one. If the server went on parsing after the
  // error, this one would reach the handler and raise served.
  const char* follow = "GET /after HTTP/1.1\r\nHost: a\r\n\r\n";
  // The first five cases leave the body's end in doubt: two framing headers in either order, two
  // different lengths, a negative length, and a chunk size that is not hexadecimal. The rest break
  // the transfer coding, a header line, a percent escape, the request line or the Host rule.
  const char* cases[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "GARBAGE\r\n\r\n",
      // HTTP/1.1 requires Host, whatever the target's form.
      "GET / HTTP/1.1\r\n\r\n",
      "GET http://localhost/api/requests HTTP/1.1\r\n\r\n",
  };
  // Each case needs a new connection because the 400 ends the one it was sent on.
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(std::string(raw) + follow));
    auto resp = client->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp->body, "400 Bad Request\n");
    EXPECT_TRUE(client->WaitClosed(5s));
  }
  EXPECT_EQ(served, 0);
}

// Request heads that a strict HTTP/1.1 server refuses before any handler runs, next to
// near relatives it serves.
TEST_F(ServerTest, FramingTable) {
  std::vector<std::string> hosts;
  Start([&](ResponseWriter& w, Request& r) {
    hosts.push_back(r.headers.Get("Host"));
    (void)w.Write("served " + std::string(r.BodyText()));
  });
  // Starts with the blank line that ends a head. The loop below adds that blank line itself, so
  // the cases use substr(4) to skip its four bytes.
  const std::string chunk = "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // Among the transfer codings, 501 is expected when chunked comes last but is not the only
  // coding: the body's end can be found, its content not decoded. When chunked is not last, the
  // end cannot be found and 400 is expected. Two Transfer-Encoding lines count as one list, so
  // identity followed by chunked gives 501.
  struct Case {
    std::string head;  // request line and header lines, without the blank line
    int status;
    std::string body;  // after the blank line
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked", 200, chunk.substr(4)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked ", 200, chunk.substr(4)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked", 501, chunk.substr(4)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
       "Transfer-Encoding: chunked",
       501, chunk.substr(4)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked", 501, chunk.substr(4)},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip", 400, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,", 400, ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://localhost\r\nOrigin: http://evil", 403, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n\ttwo", 400, ""},
      {"GET / HTTP/1.1\r\n Host: a", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Inner: one two", 200, ""},
      {"GET http://@evil/ HTTP/1.1\r\nHost: a", 400, ""},
  };
  const char* follow = "GET /after HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(c.head + "\r\n\r\n" + c.body + follow));
    auto resp = client->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    // A served request must leave the stream exactly at the start of the follow-up. If the chunked
    // body were read too short or too far, the second response would not be a 200.
    if (c.status == 200) {
      EXPECT_EQ(resp->body, c.body.empty() ? "served " : "served abc");
      auto after = client->ReadResponse();
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_EQ(after->status, 200);
    } else {
      EXPECT_EQ(resp->Header("Connection"), "close");
      EXPECT_TRUE(client->WaitClosed(5s));
    }
  }
  // Only the accepted heads and their follow-ups reached the handler.
  EXPECT_EQ(hosts.size(), 6u);
}

// An absolute-form target carries the host the request is for; the Host header gives way.
TEST_F(ServerTest, AbsoluteFormAuthorityReplacesTheHostHeader) {
  Start([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.headers.Get("Host") + " " + r.path + " " + r.raw_query);
  });
  auto client = Connect();
  // The target is split up: the authority with its port replaces localhost as Host, and the
  // handler sees only the path and the query.
  ASSERT_TRUE(client->SendRaw(
      "GET http://evil.example:8080/api/requests?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "evil.example:8080 /api/requests x=1");

  // HTTP/1.0 has no Host to require.
  auto old = Connect();
  // The same kind of target without Host gets 400 under HTTP/1.1 in
  // MalformedRequestsGet400AndNothingMoreIsServed.
  ASSERT_TRUE(old->SendRaw("GET http://localhost/p HTTP/1.0\r\n\r\n"));
  auto served = old->ReadResponse();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->status, 200);
}

TEST_F(ServerTest, OversizedHeaderBlockGets431) {
  ServerOptions options;
  // The X-Big value alone, 8000 bytes, exceeds this limit.
  options.max_header_bytes = 4096;
  Start(Echo, options);
  auto client = Connect();
  ASSERT_TRUE(client->SendRaw("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'x') +
                              "\r\n\r\n"));
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 431);
  EXPECT_TRUE(client->WaitClosed(5s));
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  Start(Echo);
  auto client = Connect();
  ASSERT_TRUE(
      client->SendRaw("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  std::string interim;
  // The interim answer may arrive in pieces, so reading goes on to the blank line. An empty read
  // fails the test, which keeps the loop from spinning. The exact comparison afterwards shows that
  // no part of the final response was sent before the body.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    auto more = client->ReadRawSome();
    ASSERT_TRUE(more && !more->empty());
    interim += *more;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client->SendRaw("data"));
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->body.starts_with("POST path=/up raw=/up query= len=4 body=data"));
}

TEST_F(ServerTest, ResponseFramingFollowsTheHandler) {
  Start([](ResponseWriter& w, Request& r) {
    // A length declared by the handler is kept even though Flush splits the body, so the response
    // is not chunked.
    if (r.path == "/declared") {
      w.Header().Set("Content-Length", "6");
      (void)w.Write("abc");
      w.Flush();
      (void)w.Write("def");
    } else if (r.path == "/nocontent") {
      // A 204 has no body, so Write must report failure and no Content-Length may be sent.
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
    } else if (r.path == "/empty-flush") {
      // Flushing before any body byte commits the head with the length still open, which gives a
      // chunked response with an empty body.
      w.WriteHeader(202);
      w.Flush();
    }
  });
  auto client = Connect();
  auto declared = client->RoundTrip("GET", "/declared");
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  EXPECT_EQ(declared->Header("Content-Length"), "6");
  EXPECT_EQ(declared->body, "abcdef");
  auto nocontent = client->RoundTrip("GET", "/nocontent");
  ASSERT_TRUE(nocontent);
  EXPECT_EQ(nocontent->status, 204);
  EXPECT_FALSE(nocontent->HasHeader("Content-Length"));
  auto flushed = client->RoundTrip("GET", "/empty-flush");
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->status, 202);
  EXPECT_TRUE(flushed->chunked);
  EXPECT_EQ(flushed->body, "");
  // No branch of the handler matches this path, so it writes nothing and the status defaults to
  // 200.
  auto head = client->RoundTrip("HEAD", "/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Bytes left over from any earlier response would be read as the start of this one, so a clean
  // answer checks all of them.
  auto after = client->RoundTrip("GET", "/declared");
  ASSERT_TRUE(after) << "the connection survived every framing";
}

TEST_F(ServerTest, GracefulShutdownClosesIdleAndWaitsForInFlight) {
  Gate entered, release;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.Open();
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  auto idle = Connect();
  // A complete round trip leaves this connection kept alive with no request on it, which is what
  // Shutdown closes at once.
  ASSERT_TRUE(idle->RoundTrip("GET", "/quick"));
  auto busy = Connect();
  ASSERT_TRUE(busy->Send("GET", "/slow"));
  // Shutdown may begin only when the slow request is in its handler; before that, the connection
  // could still count as idle and be closed.
  ASSERT_TRUE(entered.Wait());

  // Starts as a failure so that the final check passes only if Shutdown really returned success.
  // It is read after stopper is joined.
  base::Status shutdown_result = base::Fail("not returned");
  std::atomic<bool> shutdown_done{false};
  // Shutdown blocks until the slow request ends, and that request waits for this test to open
  // release, so the call needs its own thread.
  std::thread stopper([&] {
    shutdown_result = server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    shutdown_done = true;
  });
  stopped_ = true;
  // The idle connection goes at once, while the slow request is still running.
  EXPECT_TRUE(idle->WaitClosed(5s));
  EXPECT_FALSE(shutdown_done.load());
  // No new connections are accepted once the accept loop stopped.
  serve_.join();
  EXPECT_TRUE(serve_result_);
  // Serve has returned, so the port no longer accepts; port() still gives the old number.
  EXPECT_FALSE(HttpTestClient::Connect(server_->port()));

  release.Open();
  auto resp = busy->ReadResponse();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "/slow");
  // The request began before the shutdown, yet its response announces the close, as the connection
  // will not be reused.
  EXPECT_EQ(resp->Header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(shutdown_result) << shutdown_result.error().message();
}

TEST_F(ServerTest, ShutdownDeadlineCancelsAndCutsTheRemainingRequests) {
  Gate entered;
  std::atomic<bool> saw_cancel{false};
  Start([&](ResponseWriter& w, Request& r) {
    entered.Open();
    // Gives up after 1000 * 10 ms, about 10 s, so a missing cancellation fails the test rather
    // than hanging it.
    for (int i = 0; i < 1000 && !r.context->Cancelled(); ++i) std::this_thread::sleep_for(10ms);
    saw_cancel = r.context->Cancelled();
  });
  auto client = Connect();
  ASSERT_TRUE(client->Send("GET", "/hang"));
  ASSERT_TRUE(entered.Wait());
  // The handler does not end by itself within 100 ms, so the deadline is sure to pass.
  auto result = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  stopped_ = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(client->WaitClosed(5s));
  serve_.join();
  // The handler stores saw_cancel after leaving its loop, possibly later than Shutdown returns, so
  // the value is checked only after this join.
  server_.reset();  // joins the connection thread
  EXPECT_TRUE(saw_cancel.load());
}

TEST_F(ServerTest, ContextNoticesTheClientLeavingAndLaterWritesFail) {
  Gate done;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> write_failed{false};
  Start([&](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 500 && !r.context->Cancelled(); ++i) std::this_thread::sleep_for(10ms);
    cancelled = r.context->Cancelled();
    // The first write after the client has left can still succeed, because the kernel merely
    // buffers it; the error shows once the peer's reset has arrived. Hence the repeated tries.
    for (int i = 0; i < 100 && !write_failed; ++i) {
      write_failed = !w.Write("data: x\n\n");
      w.Flush();
    }
    done.Open();
  });
  auto client = Connect();
  ASSERT_TRUE(client->Send("POST", "/v1/messages", {}, "{}"));
  std::this_thread::sleep_for(50ms);  // let the handler start waiting
  client->Close();
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(write_failed.load());
}

TEST_F(ServerTest, WriteTimeoutSparesAFlowingResponseButCutsAStalledClient) {
  ServerOptions options;
  // The flowing response takes at least 12 * 40 = 480 ms, over three times this limit, so a
  // time-out on the whole response would cut it.
  options.write_timeout_ns = 150 * kMs;
  std::atomic<bool> stalled_error{false};
  Gate stalled_done;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/flowing") {
          // Lasts well past the write time-out, but every piece is taken at once.
          for (int i = 0; i < 12; ++i) {
            (void)w.Write("data: " + std::to_string(i) + "\n");
            w.Flush();
            std::this_thread::sleep_for(40ms);
          }
          return;
        }
        // The client does not read, so these 64 KiB pieces fill the socket buffers on both sides.
        // From then on no byte can be written, and after 150 ms Write fails and ends the loop.
        std::string chunk(1 << 16, 'x');
        for (int i = 0; i < 8192 && !stalled_error; ++i) {  // at most 512 MiB
          stalled_error = !w.Write(chunk);
          w.Flush();
        }
        stalled_done.Open();
      },
      options);
  auto client = Connect();
  ASSERT_TRUE(client->Send("GET", "/flowing"));
  ASSERT_TRUE(client->ReadHead());
  int lines = 0;
  while (client->ReadBodyLine()) ++lines;
  EXPECT_EQ(lines, 12);
  // The line loop also stops on a read error, so this tells a properly ended body from a cut one.
  EXPECT_TRUE(client->BodyDone());

  auto reader = Connect();
  // A small receive buffer makes the server's writes stall after less data.
  int small = 4096;
  ::setsockopt(reader->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader->Send("GET", "/stalled"));  // and never read
  ASSERT_TRUE(stalled_done.Wait(60s));
  EXPECT_TRUE(stalled_error.load());
}

TEST_F(ServerTest, IdleAndReadTimeoutsCloseSilentConnections) {
  ServerOptions options;
  // Being non-zero, both values survive Start's defaults. The kept connection falls to the idle
  // time-out after its first response, the half-sent head to the read time-out; both are far below
  // the 5 s waits.
  options.idle_timeout_ns = 100 * kMs;
  options.read_timeout_ns = 300 * kMs;
  Start(Echo, options);
  auto kept = Connect();
  ASSERT_TRUE(kept->RoundTrip("GET", "/"));
  EXPECT_TRUE(kept->WaitClosed(5s));

  auto partial = Connect();
  ASSERT_TRUE(partial->SendRaw("GET / HTTP/1.1\r\nHost: a\r\n"));  // never finished
  EXPECT_TRUE(partial->WaitClosed(5s));
}

TEST(ServerListenTest, ErrorsAndSkippedAddresses) {
  // Stays alive to the end of the test, which keeps its port taken for the next server.
  Server first({.listen_hosts = {"127.0.0.1"}, .port = "0"});
  ASSERT_TRUE(first.Listen());
  std::string port = std::to_string(first.port());

  Server taken({.listen_hosts = {"127.0.0.1"}, .port = port});
  auto busy = taken.Listen();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  // Not a number, above 65535, empty and negative. The error has no "bind:" part, unlike the one
  // above.
  for (const char* bad : {"abc", "70000", "", "-1"}) {
    Server invalid({.listen_hosts = {"127.0.0.1"}, .port = bad});
    auto r = invalid.Listen();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("listen tcp: address 127.0.0.1:") + bad + ": invalid port");
  }

  // 2001:db8::/32 is for documentation: no machine has it, so binding it fails as a missing
  // ::1 would.
  Server skipped({.listen_hosts = {"127.0.0.1", "2001:db8::1"}, .port = "0"});
  EXPECT_TRUE(skipped.Listen());
  // The same address is an error here because no other host was bound; the message puts the IPv6
  // host in brackets.
  Server alone({.listen_hosts = {"2001:db8::1"}, .port = "0"});
  auto missing = alone.Listen();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "listen tcp [2001:db8::1]:0: bind: cannot assign requested address");
}

TEST(ServerListenTest, LoopbackHostsShareOnePortWithPortZero) {
  // The second host takes the port picked for the first, so the single port() value serves both
  // families below.
  Server server({.listen_hosts = {"127.0.0.1", "::1"}, .port = "0"});
  ASSERT_TRUE(server.Listen());
  std::thread serve([&] {
    (void)server.Serve([](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_address); });
  });
  auto v4 = DoRequest(server.port(), "GET", "/");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->body.starts_with("127.0.0.1:"));
  auto client6 = HttpTestClient::Connect(server.port(), "::1");
  // Without ::1 Listen skips that host and still succeeds, so a failed connect here is no test
  // failure.
  if (client6) {  // where the machine has ::1
    auto v6 = (*client6)->RoundTrip("GET", "/");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->body.starts_with("[::1]:"));
  }
  // Must come before the join, since Serve runs until a shutdown begins.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s));
  serve.join();
}

}  // namespace
}  // namespace tapwise::http
