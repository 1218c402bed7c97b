// What the client gets through the built program is what the upstream sent, and what the
// upstream gets is what the client sent: reroutes change the model value only, answers keep
// their headers, oversized answers and bodies are refused cleanly, log lines stay bounded
// and readable.
#include <gtest/gtest.h>

#include <thread>

#include "base/gzip.h"
#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::Script;

// Tests compare this answer byte for byte and also parse it. It has to stay valid JSON and well
// under the 2000-byte limit set in the size test.
constexpr char kAnswer[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4",)"
    R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":3}})";
// 86 bytes long; the budget test pads it and depends on the resulting size.
constexpr char kBody[] =
    R"({"model":"claude-sonnet-4","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kStreamBody[] =
    R"({"model":"claude-sonnet-4","max_tokens":8,"stream":true,"messages":[]})";
constexpr char kRoutedModel[] = "claude-3-haiku-20240307";
// Written into the agent file and into the request bodies, since the shared text is what gets a
// request rerouted.
constexpr char kReviewerPrompt[] = "You are a meticulous code reviewer.";

testing::HeaderList Headers() {
  return {{"Host", "localhost"}, {"Content-Type", "application/json"}, {"x-api-key", "sk"}};
}

// Asks the proxy's own history for one entry and takes it as the latest request, so call it before
// sending another. A failed request, an unparsable answer or a missing or empty list gives a
// default Value.
json::Value NewestRecord(int port) {
  auto resp = DoRequest(port, "GET", "/api/requests?limit=1", {{"Host", "localhost"}});
  EXPECT_TRUE(resp.has_value());
  auto history = json::Parse(resp ? resp->body : "");
  const json::Value* list = history ? history->Find("requests") : nullptr;
  if (!list || !list->is_array() || list->as_array().empty()) return json::Value();
  return list->as_array().front();
}

// The upstream is declared first because the proxy needs its URL, and it outlives the proxy
// object, as members are destroyed in reverse order.
class FaithfulProxyTest : public ::testing::Test {
 protected:
  FakeUpstream upstream{Script::Json(200, kAnswer)};
  ProxyProcess proxy;

  // emplace adds the upstream URL only if the caller has not set one. The mapping and the agent
  // file are written before the start: the first gives the reviewer its model, the second ties the
  // name reviewer to its prompt.
  void StartProxy(std::map<std::string, std::string> env = {}) {
    env.emplace("ANTHROPIC_FORWARD_URL", upstream.url());
    proxy.dir().Write("config.yaml",
                      std::string("subagents:\n  mappings:\n    reviewer: ") + kRoutedModel + "\n");
    proxy.dir().Write(".claude/agents/reviewer.md",
                      std::string("---\nname: reviewer\n---\n") + kReviewerPrompt + "\n");
    ASSERT_TRUE(proxy.Start(env)) << proxy.process().Stdout() << proxy.process().Stderr();
  }
  // A request without an answer is recorded as a failure and returns a default response, so the
  // status checks that follow run as well. The path can be changed for routes other than
  // /v1/messages.
  testing::HttpResponse Post(std::string_view body, const std::string& path = "/v1/messages") {
    auto resp = DoRequest(proxy.port(), "POST", path, Headers(), body, 30s);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : testing::HttpResponse{};
  }
};

// Each body names the reviewer's prompt, so it is rerouted; `model` is the model value as the
// body writes it. The upstream must get the body with only that value replaced.
TEST_F(FaithfulProxyTest, RerouteChangesOnlyTheModelValue) {
  const std::string system =
      std::string(R"("system":[{"type":"text","text":")") + kReviewerPrompt + R"("}])";
  struct Case {
    std::string name;
    std::string body;
    std::string model;
  };
  const Case cases[] = {
      {"thinking, metadata, stop sequences, sampling",
       R"({"model":"claude-sonnet-4","max_tokens":2048,)" + system +
           R"(,"thinking":{"type":"enabled","budget_tokens":1024},"metadata":{"user_id":"u"},)"
           R"("stop_sequences":["END","\n\nHuman:"],"top_p":0.9,"top_k":40,"messages":[]})",
       R"("claude-sonnet-4")"},
      {"server tools beside a custom one",
       R"({"model":"claude-sonnet-4",)" + system +
           R"(,"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":5},)"
           R"({"name":"read","description":"","input_schema":{"type":"object"},)"
           R"("cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
           R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true},"messages":[]})",
       R"("claude-sonnet-4")"},
      {"documents and unknown blocks",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"base64",)"
       R"("media_type":"application/pdf","data":"JVBERi0="},"citations":{"enabled":true}},)"
       R"({"type":"brand_new_block","x":[1,2.50,null]}]}],)" +
           system + R"(,"model":"claude-sonnet-4","max_tokens":1})",
       R"("claude-sonnet-4")"},
      {"unknown members and unusual spacing",
       "{\n\t\"model\" :   \"claude-sonnet-4\"  ,\r\n  " + system +
           ",\n  \"future_member\": {\"deep\": [true, false]} ,\"max_tokens\":1e2 }\n",
       R"("claude-sonnet-4")"},
      {"escapes in the model and elsewhere",
       R"({"model":"claude\u002dsonnet-4",)" + system +
           R"(,"messages":[{"role":"user","content":"tab\t quote\" slash\/ \u00e9 \ud83d\ude00"}]})",
       R"("claude\u002dsonnet-4")"},
  };
  StartProxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = c.body.find(c.model);
    ASSERT_NE(at, std::string::npos);
    std::string expected = c.body;
    // The quotes are replaced along with the name. A plain claude-sonnet-4 has 15 characters and
    // the routed name 23, so the body grows by 8 bytes; the escaped spelling has 20, so it grows
    // by 3.
    expected.replace(at, c.model.size(), std::string("\"") + kRoutedModel + "\"");

    size_t before = upstream.RequestCount();
    auto resp = Post(c.body);
    EXPECT_EQ(resp.status, 200) << resp.body;
    // Exactly one more request shows that the reroute did not send the original as well.
    ASSERT_EQ(upstream.RequestCount(), before + 1);
    auto got = upstream.Requests().back();
    EXPECT_EQ(got.body, expected);
    // The client's own length no longer fits the rerouted body, so the proxy has to send the new
    // one.
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(expected.size()));

    // The record keeps the client's request as sent, with the client's model.
    json::Value record = NewestRecord(proxy.port());
    auto sent = json::Parse(c.body);
    ASSERT_TRUE(sent.has_value());
    ASSERT_NE(record.Find("body"), nullptr);
    // Both sides are parsed values, so this compares content; the exact bytes are checked on the
    // upstream side above.
    EXPECT_EQ(*record.Find("body"), *sent);
    EXPECT_EQ(*record.FindString("routedModel"), kRoutedModel);
  }
  // The request's log line names both models.
  EXPECT_TRUE(proxy.process().WaitForStderr(
      std::string("POST /v1/messages 200 OK claude-sonnet-4 → ") + kRoutedModel, 2s))
      << proxy.process().Stderr();
}

TEST_F(FaithfulProxyTest, UpstreamHeadersReachTheClientOnEveryPath) {
  StartProxy();
  struct Case {
    std::string name;
    Script script;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"whole answer", Script::Json(200, kAnswer), "/v1/messages", kBody},
      {"error answer", Script::Json(429, R"({"type":"error"})"), "/v1/messages", kBody},
      {"stream", Script::Events({"event: ping\ndata: {\"type\":\"ping\"}\n\n"}), "/v1/messages",
       kStreamBody},
      {"token count", Script::Json(200, R"({"input_tokens":3})"), "/v1/messages/count_tokens",
       kBody},
  };
  // Each case is copied because the headers are added to its script, while the array is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.script.WithHeader("request-id", "req_42")
        .WithHeader("retry-after", "2")
        .WithHeader("anthropic-ratelimit-requests-remaining", "9")
        .WithHeader("Connection", "keep-alive, X-Hop")
        .WithHeader("X-Hop", "gone")
        .WithHeader("Keep-Alive", "timeout=5");
    upstream.SetScript(c.script);
    auto resp = Post(c.body, c.path);
    EXPECT_EQ(resp.Header("request-id"), "req_42");
    EXPECT_EQ(resp.Header("retry-after"), "2");
    EXPECT_EQ(resp.Header("anthropic-ratelimit-requests-remaining"), "9");
    // Connection names X-Hop, which makes it a header for that one connection, as Keep-Alive is.
    // Both stop at the proxy, while the request id, retry and rate limit headers pass through.
    EXPECT_FALSE(resp.HasHeader("X-Hop"));
    EXPECT_FALSE(resp.HasHeader("Keep-Alive"));
  }
}

// The client asks for a stream but the upstream answers with plain JSON. The proxy has to go by
// what came back, in the relayed answer and in the record, where isStreaming is false.
TEST_F(FaithfulProxyTest, WholeAnswerToAStreamingRequestIsRelayedAsItCame) {
  upstream.SetScript(Script::Json(200, kAnswer));
  StartProxy();
  auto resp = Post(kStreamBody);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, kAnswer);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  json::Value record = NewestRecord(proxy.port());
  const json::Value* response = record.Find("response");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(*response->Find("isStreaming"), json::Value(false));
  EXPECT_EQ(*response->Find("body"), *json::Parse(kAnswer));
}

TEST_F(FaithfulProxyTest, AnswersOverTheSizeLimitGet502) {
  const std::string big(3000, 'x');
  // Leading spaces are valid JSON and compress to almost nothing, so only the inflated size is
  // over the limit.
  auto gzip_bomb = Script::Json(200, std::string(100'000, ' ') + kAnswer);
  gzip_bomb.gzip = true;  // a few hundred bytes on the wire
  auto chunked = Script::Json(200, big);
  // Chunked framing declares no total length, so the proxy learns that the answer is too large
  // only while reading it.
  chunked.framing = testing::Framing::kChunked;
  struct Case {
    std::string name;
    Script script;
    std::string body;
  };
  // The last case also shows that the limit comes before the upstream's status: a 500 that is too
  // large reaches the client as 502.
  const Case cases[] = {
      {"declared length", Script::Json(200, big), kBody},
      {"chunked", chunked, kBody},
      {"gzip inflating past the limit", gzip_bomb, kBody},
      {"error answer to a stream", Script::Json(500, big), kStreamBody},
  };
  StartProxy({{"MAX_RESPONSE_BYTES", "2000"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.SetScript(c.script);
    auto resp = Post(c.body);
    EXPECT_EQ(resp.status, 502);
    EXPECT_EQ(
        resp.body,
        R"({"type":"error","error":{"type":"api_error","message":"Upstream answer too large"}})");
  }
  // Sent to the same process, so the refusals before it must not have left the proxy unable to
  // serve.
  upstream.SetScript(Script::Json(200, kAnswer));
  EXPECT_EQ(Post(kBody).status, 200) << "an answer under the limit passes";
}

// A body held by a request still waiting for its upstream counts against the budget, and
// a body that does not fit is turned away before it is read.
TEST_F(FaithfulProxyTest, RequestBodiesBeyondTheBudgetGet503) {
  const std::string padding(600, ' ');
  // The spaces go in after the opening brace, which keeps the JSON valid. The body is now 86 + 600
  // = 686 bytes: one fits the budget of 1000, two together (1372) do not.
  const std::string body = std::string(kBody).insert(1, padding);
  auto slow = Script::Json(200, kAnswer);
  // The delay keeps the first request waiting on its upstream, and its 686 bytes reserved, while
  // the second one is sent.
  slow.head_delay = 1500ms;
  upstream.SetScript(slow);
  StartProxy({{"MAX_INFLIGHT_BODY_BYTES", "1000"}});

  std::thread first([&] { EXPECT_EQ(Post(body).status, 200); });
  // Once the upstream has the first request, the proxy is known to hold that body, so the second
  // cannot overtake it.
  ASSERT_TRUE(upstream.WaitForRequests(1, 10s));
  auto refused = Post(body);
  // Joined before the checks, so that an ASSERT that leaves the test early does not destroy a
  // running thread.
  first.join();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  auto error = json::Parse(refused.body);
  ASSERT_TRUE(error.has_value()) << refused.body;
  EXPECT_EQ(*error->FindString("type"), "error");
  EXPECT_EQ(*error->Find("error")->FindString("type"), "overloaded_error");
  // Still one, so the refused body never went upstream.
  EXPECT_EQ(upstream.RequestCount(), 1u);

  // A chunked body is counted chunk by chunk as it arrives; one larger than the whole budget
  // can never fit and gets 413, which clients do not retry.
  auto chunked = testing::HttpTestClient::Connect(static_cast<uint16_t>(proxy.port()));
  ASSERT_TRUE(chunked.has_value());
  std::string chunk(700, ' ');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 700 becomes 2bc.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // The first chunk fits within 1000 bytes, and the second brings the body to 1400. With no
  // Content-Length to judge by, the proxy can refuse only as the chunks arrive.
  ASSERT_TRUE((*chunked)->SendRaw(
      "POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(size_line) + chunk + "\r\n" + size_line + chunk + "\r\n0\r\n\r\n"));
  auto chunked_answer = (*chunked)->ReadResponse(10s);
  ASSERT_TRUE(chunked_answer.has_value()) << chunked_answer.error().message();
  EXPECT_EQ(chunked_answer->status, 413);
  EXPECT_FALSE(chunked_answer->HasHeader("Retry-After"));
  EXPECT_EQ(upstream.RequestCount(), 1u);

  // Once the first request is done its share is back.
  upstream.SetScript(Script::Json(200, kAnswer));
  EXPECT_EQ(Post(body).status, 200) << proxy.process().Stderr();
  // 1200 spaces and two braces make 1202 bytes, over the budget even with nothing else in flight.
  auto never_fits = Post(std::string(1200, ' ') + "{}");
  EXPECT_EQ(never_fits.status, 413) << "larger than the whole budget";
  EXPECT_EQ(never_fits.body, "{\"error\":\"Request body too large\"}\n");
  EXPECT_EQ(never_fits.Header("Retry-After"), "");
}

TEST_F(FaithfulProxyTest, ErrorBodiesInTheLogAreCutAndControlCharactersEscaped) {
  // TAIL sits at the very end, so it shows up in the log only if the body was not cut. The whole
  // is 10,000 + 4 bytes, the total the log line has to give.
  const std::string long_error = std::string(10'000, 'e') + "TAIL";
  upstream.SetScript(Script::Json(500, long_error));
  StartProxy();
  EXPECT_EQ(Post(kBody).status, 500);
  EXPECT_TRUE(proxy.process().WaitForStderr("… (10004 bytes in all)", 5s))
      << proxy.process().Stderr();
  EXPECT_EQ(proxy.process().Stderr().find("TAIL"), std::string::npos);

  upstream.SetScript(Script::Json(200, kAnswer));
  // In the raw string these are JSON escapes, so the proxy decodes a real line feed and a real
  // escape character into the model name. The log must show them as visible text, or a client
  // could break the line or colour the terminal.
  Post(R"({"model":"evil\n\u001b[31mFORGED 200 OK","messages":[]})");
  EXPECT_TRUE(proxy.process().WaitForStderr("evil\\n\\x1b[31mFORGED", 5s))
      << proxy.process().Stderr();
  EXPECT_EQ(proxy.process().Stderr().find("\nFORGED"), std::string::npos);
  EXPECT_EQ(proxy.process().Stderr().find("\x1b[31mFORGED"), std::string::npos);
}

// Pieces larger than the writer's buffer go out without a copy, in either framing; the
// client must still get every byte.
TEST_F(FaithfulProxyTest, LargeAnswersAndLinesArriveWhole) {
  const std::string text(3 << 20, 'w');
  const std::string whole =
      R"({"type":"message","role":"assistant","content":[{"type":"text","text":")" + text +
      R"("}]})";
  const std::string line = "data: {\"type\":\"ping\",\"pad\":\"" + text + "\"}";
  StartProxy();
  upstream.SetScript(Script::Json(200, whole));
  auto resp = Post(kBody);
  EXPECT_EQ(resp.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of 3 MiB.
  EXPECT_TRUE(resp.body == whole) << "a whole answer of " << resp.body.size() << " bytes";

  upstream.SetScript(Script::Events({"event: ping\n" + line + "\n\n"}));
  auto stream = Post(kStreamBody);
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body == "event: ping\n" + line + "\n\n")
      << "a stream of " << stream.body.size() << " bytes";
}

// A line of more than 64 MiB cannot be relayed: the client gets an error event and a
// response without its end.
TEST_F(FaithfulProxyTest, StreamLineOverTheLimitEndsTheStreamVisibly) {
  // 65 MiB of padding puts this one line past the 64 MiB limit; the short event sent before it
  // must still get through.
  std::string huge =
      "event: ping\ndata: {\"type\":\"ping\",\"pad\":\"" + std::string(65 << 20, 'p') + "\"}\n\n";
  upstream.SetScript(Script::Events({"event: ping\ndata: {\"type\":\"ping\"}\n\n", huge}));
  StartProxy();
  // Reads the response piece by piece, because it is expected to break off and the part that came
  // before the break has to be checked.
  auto client = testing::HttpTestClient::Connect(static_cast<uint16_t>(proxy.port()));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", Headers(), kStreamBody));
  auto head = (*client)->ReadHead(30s);
  ASSERT_TRUE(head.has_value());
  // The head went out before the long line was met, so the status stays 200 and the error can be
  // told only inside the stream.
  EXPECT_EQ(head->status, 200);
  std::string body;
  bool cut = false;
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(30s);
    if (!piece) {
      // A failed read means that the connection ended without the final chunk. If BodyDone ended
      // the loop instead, cut would stay false and the check below would fail.
      cut = true;
      break;
    }
    body += *piece;
  }
  EXPECT_TRUE(cut) << "the response ended with its final chunk";
  EXPECT_EQ(body,
            "event: ping\ndata: {\"type\":\"ping\"}\n\n"
            "event: ping\n\n"  // the long event's name had come; its event is closed
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
            "\"message\":\"upstream stream line longer than 64 MiB\"}}\n\n");
  // A failure prints only the first 4000 characters of the log.
  EXPECT_TRUE(proxy.process().WaitForStderr(
      "❌ Streaming error: upstream stream line longer than 64 MiB", 10s))
      << proxy.process().Stderr().substr(0, 4000);
}

}  // namespace
}  // namespace tapwise
