// The built proxy in front of an upstream that misbehaves: resets mid-stream, goes silent
// after its head, sends bodies shorter than declared or truncated gzip, refuses connections,
// or trickles one byte at a time. The client must get an honest answer (never a clean 200
// with a short body), the record must keep what was relayed, and no thread may be left
// behind.
#include <gtest/gtest.h>
#include <zlib.h>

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

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// gzip of the text, as one member.
std::string Gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One proxy for the whole suite, in front of one fake upstream whose script each test sets.
class UpstreamFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new FakeUpstream();
    dir_ = new testing::TempDir();
    proxy_ = new ManagedProxy(TAPWISE_BINARY, dir_->path(),
                              {{"ANTHROPIC_FORWARD_URL", upstream_->url()},
                               {"OPENAI_BASE_URL", upstream_->url()},
                               {"UPSTREAM_TIMEOUT", "2s"}});
    ASSERT_TRUE(proxy_->Start()) << proxy_->Stdout() << proxy_->Stderr();
    // The idle level: the process with no client connection open.
    idle_threads_ = proxy_->SettledThreadCount();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete dir_;
    delete upstream_;
  }

  int port() const { return proxy_->port(); }

  testing::HttpResponse Post(const std::string& body, std::chrono::milliseconds timeout = 20s) {
    auto resp = DoRequest(static_cast<uint16_t>(port()), "POST", "/v1/messages", rel::JsonHeaders(),
                          body, timeout);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : testing::HttpResponse{};
  }

  // A streamed request read to its end; the body as it arrived. A stream the proxy could
  // not finish must end visibly: an Anthropic error event, then no final chunk. With
  // `expect_cut` that is checked and the error event is left out of the returned body.
  std::string Stream(const std::string& marker, std::chrono::milliseconds timeout = 20s,
                     const std::string& model = "claude-sonnet-4", bool expect_cut = false) {
    auto client = HttpTestClient::Connect(static_cast<uint16_t>(port()));
    EXPECT_TRUE(client.has_value());
    if (!client) return "";
    EXPECT_TRUE((*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                                rel::MessagesBody(marker, true, model)));
    auto head = (*client)->ReadHead(timeout);
    EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().message());
    if (!head) return "";
    EXPECT_EQ(head->status, 200);
    std::string body;
    bool cut = false;
    while (!(*client)->BodyDone()) {
      auto piece = (*client)->ReadBodySome(timeout);
      if (!piece) {
        cut = true;
        if (!expect_cut) ADD_FAILURE() << "stream did not end cleanly: " << piece.error().message();
        break;
      }
      body += *piece;
    }
    if (!expect_cut) return body;
    EXPECT_TRUE(cut) << "a cut stream ended with its final chunk";
    const std::string error_event = "event: error\ndata: {\"type\":\"error\",\"error\":{";
    size_t at = body.rfind(error_event);
    EXPECT_NE(at, std::string::npos) << body;
    if (at != std::string::npos) {
      EXPECT_EQ(body.find("\n\n", at), body.size() - 2) << "the error event is the last";
      body.erase(at);
    }
    return body;
  }

  // The proxy's threads are back at their idle level once the client has gone.
  void ExpectNoThreadLeft() {
    EXPECT_TRUE(proxy_->WaitThreadsAtMost(idle_threads_, 5s))
        << "threads now " << proxy_->ThreadCount() << ", idle level " << idle_threads_;
  }

  static FakeUpstream* upstream_;
  static testing::TempDir* dir_;
  static ManagedProxy* proxy_;
  static long idle_threads_;
};

FakeUpstream* UpstreamFaultTest::upstream_ = nullptr;
testing::TempDir* UpstreamFaultTest::dir_ = nullptr;
ManagedProxy* UpstreamFaultTest::proxy_ = nullptr;
long UpstreamFaultTest::idle_threads_ = 0;

TEST_F(UpstreamFaultTest, ResetAfterThreeEventsEndsTheStreamAndKeepsThreeChunks) {
  Script script = Script::Events(rel::AnthropicEvents(4), 20ms);
  script.reset_after_chunks = 3;
  upstream_->SetScript(script);

  std::string body = Stream("reset-after-three", 20s, "claude-sonnet-4", true);
  auto lines = rel::DataLines(body);
  ASSERT_EQ(lines.size(), 3u) << body;
  EXPECT_NE(lines[2].find("\"t1\""), std::string::npos) << lines[2];

  auto record = rel::NewestRecord(port());
  ASSERT_TRUE(record.has_value());
  const json::Value* response = record->Find("response");
  ASSERT_TRUE(response && response->is_object()) << "no response stored";
  const json::Value* chunks = response->Find("streamingChunks");
  ASSERT_TRUE(chunks && chunks->is_array());
  ASSERT_EQ(chunks->as_array().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks->as_array()[i].as_string(), lines[i]);
  EXPECT_NE(proxy_->Stderr().find("❌ Streaming error: "), std::string::npos);
  ExpectNoThreadLeft();
}

// Silence after the head is cut after UPSTREAM_TIMEOUT, for a stream (the client's stream
// ends) and for a whole answer (500), and the upstream connection is closed by the proxy.
TEST_F(UpstreamFaultTest, SilenceAfterHeadIsCutAfterTheUpstreamTimeout) {
  Script script = Script::Events({"data: {}\n\n"});
  script.silent_after_head = true;
  upstream_->SetScript(script);

  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    int closed_before = upstream_->PeerClosedCount();
    auto start = Clock::now();
    if (stream) {
      std::string body = Stream("silent-stream", 15s, "claude-sonnet-4", true);
      EXPECT_TRUE(rel::DataLines(body).empty()) << body;
    } else {
      auto resp = Post(rel::MessagesBody("silent-whole", false), 15s);
      EXPECT_EQ(resp.status, 500);
      EXPECT_EQ(resp.body, "{\"error\":\"Failed to read response\"}\n");
    }
    double took = SecondsSince(start);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(upstream_->WaitForPeerClosed(closed_before + 1, 3s));
    ExpectNoThreadLeft();
  }
}

// A whole answer that breaks off is a read failure: 500, never a clean 200 with a short
// body, and the record keeps that 500 as a cut answer, not the short body.
TEST_F(UpstreamFaultTest, BrokenWholeAnswersAre500AndNotRecordedAsAnswers) {
  std::string gz = Gzip(rel::kWholeAnswer);
  Script short_body = Script::Json(200, rel::kWholeAnswer);
  short_body.missing_bytes = 10;
  Script truncated_gzip = Script::Text(200, gz.substr(0, gz.size() / 2), "application/json");
  truncated_gzip.WithHeader("Content-Encoding", "gzip");
  Script gzip_without_trailer = Script::Text(200, gz.substr(0, gz.size() - 8), "application/json");
  gzip_without_trailer.WithHeader("Content-Encoding", "gzip");
  Script reset_mid_body = Script::Json(200, rel::kWholeAnswer);
  reset_mid_body.chunks = {std::string(rel::kWholeAnswer).substr(0, 40),
                           std::string(rel::kWholeAnswer).substr(40)};
  reset_mid_body.framing = testing::Framing::kChunked;
  reset_mid_body.reset_after_chunks = 1;

  struct Case {
    const char* name;
    Script script;
  } cases[] = {{"body shorter than Content-Length", short_body},
               {"gzip cut in half", truncated_gzip},
               {"gzip without its trailer", gzip_without_trailer},
               {"chunked body reset after one chunk", reset_mid_body}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->SetScript(c.script);
    std::string marker = std::string("broken-") + c.name;
    auto resp = Post(rel::MessagesBody(marker, false));
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "{\"error\":\"Failed to read response\"}\n");
    auto record = rel::NewestRecord(port());
    ASSERT_TRUE(record.has_value());
    const json::Value* response = record->Find("response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Find("statusCode")->as_number(), 500);
    EXPECT_EQ(response->Find("body"), nullptr) << "a broken answer was recorded";
    EXPECT_EQ(*response->Find("failure")->FindString("reason"), "cut");
  }
  ExpectNoThreadLeft();
}

// An upstream trickling one byte per 100 ms: every event reaches the client as soon as its
// last byte has arrived, not when the stream ends.
TEST_F(UpstreamFaultTest, SlowUpstreamEventsArriveAsTheyComplete) {
  const std::vector<std::string> events = {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n",
                                           "data: {\"c\":3}\n\n"};
  Script script = Script::Events(events);
  script.byte_interval = 100ms;
  upstream_->SetScript(script);

  auto client = HttpTestClient::Connect(static_cast<uint16_t>(port()));
  ASSERT_TRUE(client.has_value());
  auto start = Clock::now();
  ASSERT_TRUE(
      (*client)->Send("POST", "/v1/messages", rel::JsonHeaders(), rel::MessagesBody("slow", true)));
  auto head = (*client)->ReadHead(15s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);

  std::vector<double> arrivals;
  while (arrivals.size() < events.size()) {
    auto line = (*client)->ReadBodyLine(15s);
    ASSERT_TRUE(line.has_value()) << "after " << arrivals.size() << " events";
    if (line->rfind("data:", 0) == 0) arrivals.push_back(SecondsSince(start));
  }
  // Each event is 15 bytes, its data line 14 with the line feed: line i is complete upstream
  // after 15 * i + 14 bytes, at about 1.3 s, 2.8 s and 4.3 s.
  for (size_t i = 0; i < arrivals.size(); ++i) {
    double complete = 0.1 * static_cast<double>(15 * i + 13);
    EXPECT_GE(arrivals[i], complete - 0.1) << "event " << i;
    EXPECT_LE(arrivals[i], complete + 1.2) << "event " << i << " held back";
  }
  (*client)->Close();
  ExpectNoThreadLeft();
}

// The same faults behind the OpenAI translation: a reset ends the translated stream after
// the events of the chunks that arrived and the translation's error event, and the record
// holds exactly what was relayed; silence is cut after UPSTREAM_TIMEOUT.
TEST_F(UpstreamFaultTest, OpenAIStreamFaultsEndTheTranslatedStream) {
  Script reset = Script::Events(rel::OpenAIEvents(4), 20ms);
  reset.reset_after_chunks = 3;
  upstream_->SetScript(reset);
  std::string body = Stream("openai-reset", 20s, "gpt-4o", true);
  auto lines = rel::DataLines(body);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(body.find("\"t2\""), std::string::npos) << body;
  EXPECT_EQ(body.find("\"t3\""), std::string::npos) << body;
  EXPECT_EQ(body.find("message_stop"), std::string::npos) << "a cut stream was closed as complete";
  auto record = rel::NewestRecord(port());
  ASSERT_TRUE(record && record->Find("response"));
  const json::Value* chunks = record->Find("response")->Find("streamingChunks");
  ASSERT_TRUE(chunks && chunks->is_array());
  // The translation's own error event was relayed, so the record holds it after the rest.
  ASSERT_EQ(chunks->as_array().size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(chunks->as_array()[i].as_string(), lines[i]);
  EXPECT_TRUE(chunks->as_array().back().as_string().starts_with(
      R"(data: {"type":"error","error":{"type":"api_error","message":"the OpenAI stream failed: )"))
      << chunks->as_array().back().as_string();

  Script silent = Script::Events({"data: {}\n\n"});
  silent.silent_after_head = true;
  upstream_->SetScript(silent);
  auto start = Clock::now();
  body = Stream("openai-silent", 15s, "gpt-4o", true);
  double took = SecondsSince(start);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(body.find("message_stop"), std::string::npos) << body;
  ExpectNoThreadLeft();
}

TEST(UpstreamRefusedTest, ConnectionRefusedIs500FailedToForward) {
  int closed_port = testing::FreePort();
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                     {{"ANTHROPIC_FORWARD_URL", "http://127.0.0.1:" + std::to_string(closed_port)},
                      {"UPSTREAM_TIMEOUT", "2s"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto start = Clock::now();
    auto resp = DoRequest(static_cast<uint16_t>(proxy.port()), "POST", "/v1/messages",
                          rel::JsonHeaders(), rel::MessagesBody("refused", stream), 10s);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "{\"error\":\"Failed to forward request\"}\n");
    EXPECT_LT(SecondsSince(start), 3.0);
    auto record = rel::NewestRecord(proxy.port());
    ASSERT_TRUE(record.has_value()) << "the request was not recorded";
    const json::Value* response = record->Find("response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Find("statusCode")->as_number(), 500);
    EXPECT_EQ(*response->Find("failure")->FindString("reason"), "forward");
    EXPECT_EQ(response->Find("isStreaming")->as_bool(), stream);
  }
  EXPECT_NE(proxy.Stderr().find("❌ Error forwarding to anthropic API: "), std::string::npos)
      << proxy.Stderr();
}

}  // namespace
}  // namespace tapwise
