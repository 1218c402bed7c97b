// The proxy path end to end: the built program between a test client and a fake Anthropic
// upstream, with the history read back through the API.
#include <gtest/gtest.h>

#include <thread>

#include "base/gzip.h"
#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"
#include "support/settled_history.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HttpTestClient;
using testing::ProxyProcess;
using testing::Script;

// The fixture's upstream sends this unless a test sets another script. Tests compare the client's
// body with it byte for byte, and the record's output_tokens of 3 comes from its usage member.
constexpr char kAnswer[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4",)"
    R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":3}})";

// A client body with members the records do not declare and unusual spacing: a request that
// needs no rerouting must reach the upstream byte for byte.
constexpr char kClientBody[] =
    "{ \"model\": \"claude-sonnet-4\", \"max_tokens\": 64,\n"
    "  \"metadata\": {\"user_id\": \"u1\"}, \"thinking\": {\"type\": \"enabled\", "
    "\"budget_tokens\": 1024},\n"
    "  \"messages\": [{\"role\": \"user\", \"content\": \"hello <there> & 1.50\"}] }";

// Post sends these by default. They hold both kinds of credential, which must reach the upstream
// unaltered yet show up redacted in the history. They name neither anthropic-version nor
// Accept-Encoding, so a value the upstream sees for either was put there by the proxy.
testing::HeaderList ClientHeaders() {
  return {{"Host", "localhost"},
          {"Content-Type", "application/json"},
          {"x-api-key", "sk-client-secret"},
          {"Authorization", "Bearer client-token"},
          {"User-Agent", "claude-cli/2.0 (external, cli)"}};
}

// The query carries its own question mark, as in "?limit=1"; left empty, it asks for the history
// with no parameters.
json::Value History(int port, const std::string& query = "") {
  return testing::SettledHistory(static_cast<uint16_t>(port), query);
}

// Returns the first entry of "requests" without checking that it is the only one. The reference
// points into the history passed in, so callers that pass a temporary must copy the result: "auto
// record = OnlyRecord(History(...))" copies before the temporary dies, while binding a reference
// would dangle. A missing or empty list yields the static empty value, which outlives the call.
const json::Value& OnlyRecord(const json::Value& history) {
  static const json::Value none;
  const json::Value* list = history.Find("requests");
  if (!list || !list->is_array() || list->as_array().empty()) return none;
  return list->as_array().front();
}

// GoogleTest builds a new fixture for each test, so no history or script carries over between
// them. The proxy is not started here: a test calls StartProxy before Post, and writes any config
// files before that. Members are destroyed in reverse order, so the proxy goes first while its
// upstream still exists.
struct ProxyFixture : ::testing::Test {
  FakeUpstream upstream{Script::Json(200, kAnswer)};
  ProxyProcess proxy;

  void StartProxy(std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a test that passes its own ANTHROPIC_FORWARD_URL
    // keeps it, and the fake upstream is only the default.
    env.emplace("ANTHROPIC_FORWARD_URL", upstream.url());
    // A failed ASSERT returns from this helper, not from the test that called it; the test then
    // runs on against a proxy that did not start and fails at its later checks.
    ASSERT_TRUE(proxy.Start(env)) << proxy.process().Stdout() << proxy.process().Stderr();
  }
  // Fails the test through EXPECT because ASSERT macros need a function returning void. When no
  // response came, the caller gets a default-constructed one, so it can go on comparing fields
  // without dereferencing a missing result.
  testing::HttpResponse Post(const std::string& body, testing::HeaderList headers = ClientHeaders(),
                             const std::string& path = "/v1/messages") {
    auto resp = DoRequest(proxy.port(), "POST", path, headers, body, 20s);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : testing::HttpResponse{};
  }
};

TEST_F(ProxyFixture, PassesRequestThroughUnchangedAndRecordsBoth) {
  StartProxy();
  auto resp = Post(kClientBody);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, kAnswer);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");

  ASSERT_EQ(upstream.RequestCount(), 1u);
  auto got = upstream.Requests()[0];
  EXPECT_EQ(got.target, "/v1/messages");
  EXPECT_EQ(got.body, kClientBody);
  // sizeof counts the literal's terminating NUL, which is not sent, hence the minus one.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(sizeof(kClientBody) - 1));
  EXPECT_EQ(got.Header("x-api-key"), "sk-client-secret");
  EXPECT_EQ(got.Header("Authorization"), "Bearer client-token");
  // The client sent no such header, so this is the proxy's default; the next test shows that a
  // client's own version wins over it.
  EXPECT_EQ(got.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got.Header("Host"), upstream.url().substr(7));

  auto record = OnlyRecord(History(proxy.port()));
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(*record.FindString("model"), "claude-sonnet-4");
  EXPECT_EQ(*record.FindString("routedModel"), "claude-sonnet-4");
  EXPECT_EQ(*record.FindString("userAgent"), "claude-cli/2.0 (external, cli)");
  // The record is looked up under "X-Api-Key" although the client sent "x-api-key", and a header's
  // value is a list, so a redacted one is an array with one string.
  EXPECT_EQ(*record.Find("headers")->Find("X-Api-Key"), json::Value(json::Array{"[REDACTED]"}));
  EXPECT_EQ(*record.Find("headers")->Find("Authorization"), json::Value(json::Array{"[REDACTED]"}));
  const json::Value* body = record.Find("body");
  ASSERT_TRUE(body && body->is_object());
  EXPECT_NE(body->Find("metadata"), nullptr) << "the record keeps every member the client sent";
  const json::Value* response = record.Find("response");
  ASSERT_TRUE(response && response->is_object());
  EXPECT_EQ(response->Find("statusCode")->as_number(), 200);
  EXPECT_EQ(response->Find("isStreaming")->as_bool(), false);
  EXPECT_EQ(response->Find("body")->Find("usage")->Find("output_tokens")->as_number(), 3);
  // An answer kept as parsed JSON under "body" has no raw text beside it; the error answers in the
  // tests below are read from "bodyText" instead.
  EXPECT_EQ(response->Find("bodyText"), nullptr);
}

TEST_F(ProxyFixture, ForwardsHeadersTheWayTheUpstreamNeedsThem) {
  StartProxy();
  auto headers = ClientHeaders();
  // Naming X-Hop here makes it a hop-by-hop header for this connection, so the proxy has to read
  // the Connection list to know it must drop it. Keep-Alive, Upgrade and TE are hop-by-hop by
  // their own names.
  headers.push_back({"Connection", "keep-alive, X-Hop"});
  headers.push_back({"X-Hop", "1"});
  headers.push_back({"Keep-Alive", "timeout=5"});
  headers.push_back({"Upgrade", "h2c"});
  headers.push_back({"TE", "trailers"});
  // The client's choice must not reach the upstream: the proxy asks for gzip, whatever the client
  // accepts, and decodes the answer itself.
  headers.push_back({"Accept-Encoding", "br"});
  headers.push_back({"anthropic-version", "2024-01-01"});
  headers.push_back({"anthropic-beta", "tools-2024"});
  Post(kClientBody, headers);
  ASSERT_EQ(upstream.RequestCount(), 1u);
  auto got = upstream.Requests()[0];
  for (const char* gone : {"X-Hop", "Keep-Alive", "Upgrade", "TE"}) {
    EXPECT_FALSE(got.HasHeader(gone)) << gone;
  }
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got.Header("anthropic-version"), "2024-01-01");
  EXPECT_EQ(got.Header("anthropic-beta"), "tools-2024");
}

TEST_F(ProxyFixture, DecodesGzipAnswers) {
  auto script = Script::Json(200, kAnswer);
  script.gzip = true;
  upstream.SetScript(script);
  StartProxy();
  auto resp = Post(kClientBody);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, kAnswer);
  // The body is already decoded at this point; a leftover Content-Encoding would make the client
  // try to unzip plain JSON.
  EXPECT_FALSE(resp.HasHeader("Content-Encoding"));
}

TEST_F(ProxyFixture, RelaysErrorStatusesWithTheirBodies) {
  StartProxy();
  for (int status : {429, 529, 400}) {
    std::string body =
        R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
    // Replaces the script of the running upstream, so one proxy serves all three statuses and its
    // history grows by one record per pass.
    upstream.SetScript(Script::Json(status, body).WithHeader("retry-after", "7"));
    auto resp = Post(kClientBody);
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(resp.body, body);
    EXPECT_EQ(resp.Header("retry-after"), "7");
    // Earlier passes left their records behind, so the limit and OnlyRecord's pick of the first
    // entry rely on the newest being listed first: on the second pass the status must be 529, not
    // 429.
    auto record = OnlyRecord(History(proxy.port(), "?limit=1"));
    const json::Value* response = record.Find("response");
    ASSERT_TRUE(response) << status;
    EXPECT_EQ(response->Find("statusCode")->as_number(), status);
    EXPECT_EQ(*response->FindString("bodyText"), body);
  }
}

TEST_F(ProxyFixture, UnreachableUpstreamAnswers500AndKeepsTheRequest) {
  // Nothing is expected to listen on port 1, so the connection fails at once. This URL takes
  // precedence over the fake upstream's in StartProxy.
  StartProxy({{"ANTHROPIC_FORWARD_URL", "http://127.0.0.1:1"}});
  auto resp = Post(kClientBody);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"error\":\"Failed to forward request\"}\n");
  // The record ends with what the client got and why.
  auto record = OnlyRecord(History(proxy.port()));
  const json::Value* response = record.Find("response");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Find("statusCode")->as_number(), 500);
  // The client's body ends in a newline, the recorded text does not.
  EXPECT_EQ(*response->FindString("bodyText"), "{\"error\":\"Failed to forward request\"}");
  EXPECT_EQ(*response->Find("failure")->FindString("reason"), "forward");
  EXPECT_FALSE(response->Find("failure")->Find("error")->FindString("message")->empty());
  EXPECT_TRUE(proxy.process().WaitForStderr("❌ Error forwarding to anthropic API: ", 2s));
}

TEST_F(ProxyFixture, RefusesBodiesThatAreNoMessagesRequest) {
  StartProxy();
  // "[]" and the quoted string are valid JSON but not objects, and they get the same answer as the
  // empty, malformed and truncated bodies. The checks after the loop show that a refused body is
  // neither forwarded nor recorded.
  for (const char* body : {"", "[]", "not json", R"("text")", "{\"model\":"}) {
    auto resp = Post(body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(resp.body, "{\"error\":\"Invalid JSON\"}\n") << body;
  }
  EXPECT_EQ(upstream.RequestCount(), 0u);
  EXPECT_EQ(History(proxy.port()).Find("total")->as_number(), 0);
}

TEST_F(ProxyFixture, ReroutesSubagentRequestsWithTheMappedModel) {
  // Both files must exist before StartProxy. The mapping's key "reviewer" matches the agent file,
  // whose prompt text is what the second system block of the request below starts with; the notes
  // after it must not prevent the match.
  proxy.dir().Write("config.yaml",
                    "subagents:\n  mappings:\n    reviewer: claude-3-haiku-20240307\n");
  proxy.dir().Write(".claude/agents/reviewer.md",
                    "---\nname: reviewer\n---\nYou are a meticulous code reviewer.\n");
  StartProxy();
  EXPECT_NE(proxy.process().Stdout().find("🤖 Subagent Model Mappings:"), std::string::npos);

  std::string body =
      R"({"model":"claude-sonnet-4","max_tokens":64,"metadata":{"user_id":"u"},)"
      R"("system":[{"type":"text","text":"You are Claude Code, Anthropic's official CLI."},)"
      R"({"type":"text","text":"You are a meticulous code reviewer.\n\nNotes:\n- be brief"}],)"
      R"("messages":[{"role":"user","content":"review this"}]})";
  auto resp = Post(body);
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(upstream.RequestCount(), 1u);
  auto got = upstream.Requests()[0];
  auto sent = json::Parse(got.body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent->FindString("model"), "claude-3-haiku-20240307");
  EXPECT_NE(sent->Find("metadata"), nullptr);
  // Changing the model changes the body's size: "claude-3-haiku-20240307" has 23 characters
  // against 15 in "claude-sonnet-4". Forwarding the client's Content-Length would no longer fit
  // the body.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));

  auto record = OnlyRecord(History(proxy.port()));
  EXPECT_EQ(*record.FindString("model"), "claude-sonnet-4");
  EXPECT_EQ(*record.FindString("originalModel"), "claude-sonnet-4");
  EXPECT_EQ(*record.FindString("routedModel"), "claude-3-haiku-20240307");
  // Rerouting changes only what is sent upstream; the recorded body still names the model the
  // client asked for.
  EXPECT_EQ(*record.Find("body")->FindString("model"), "claude-sonnet-4");
}

// One complete message as eight server-sent events, each closed by a blank line. The record's
// message is rebuilt from them: the deltas "Hel" and "lo" join to "Hello", and the output count
// goes from 1 in message_start to 7 in message_delta. The ping is written by hand with a space
// after its colon, so a relay that re-serialised the data would show.
std::vector<std::string> AnthropicEvents() {
  auto ev = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  };
  return {
      ev("message_start",
         R"({"type":"message_start","message":{"id":"msg_s","type":"message","role":"assistant","model":"claude-sonnet-4","content":[],"stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})"),
      ev("content_block_start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      "event: ping\ndata: {\"type\": \"ping\"}\n\n",
      ev("content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
      ev("content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      ev("message_delta",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})"),
      ev("message_stop", R"({"type":"message_stop"})"),
  };
}

constexpr char kStreamBody[] =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

TEST_F(ProxyFixture, StreamsEventByEventWithEventLinesAndRecordsTheStream) {
  // Eight events with 300 ms between them take about 2.1 s, which the elapsed-time check further
  // down depends on.
  upstream.SetScript(Script::Events(AnthropicEvents(), 300ms));
  StartProxy();
  auto client = HttpTestClient::Connect(proxy.port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), kStreamBody));
  auto head = (*client)->ReadHead(10s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");

  auto first = (*client)->ReadBodyLine(5s);
  ASSERT_TRUE(first.has_value());
  auto arrived = std::chrono::steady_clock::now();
  EXPECT_EQ(*first, "event: message_start");
  // The upstream sends its second event 300 ms after the first: the first one must already
  // be here, with its data line, well before that.
  auto data = (*client)->ReadBodyLine(1s);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->starts_with("data: {\"type\":\"message_start\""));
  EXPECT_LT(upstream.Requests().size(), 2u);

  std::string rest;
  // Pieces may split events anywhere, so they are joined before searching. The first event's two
  // lines were read above and are not in the result.
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(5s);
    ASSERT_TRUE(piece.has_value());
    rest += *piece;
  }
  // About 2.1 s of events were still to come when the first line arrived. A proxy that collected
  // the whole stream first would hand over the rest almost at once and fall below 1 s.
  EXPECT_GT(std::chrono::steady_clock::now() - arrived, 1s)
      << "events were not relayed as they came";
  EXPECT_NE(rest.find("event: content_block_delta\ndata: {\"type\":\"content_block_delta\""),
            std::string::npos);
  EXPECT_NE(rest.find("event: ping\ndata: {\"type\": \"ping\"}\n\n"), std::string::npos);

  auto record = OnlyRecord(History(proxy.port()));
  const json::Value* response = record.Find("response");
  ASSERT_TRUE(response && response->is_object());
  EXPECT_TRUE(response->Find("isStreaming")->as_bool());
  const auto& chunks = response->Find("streamingChunks")->as_array();
  // One chunk per event, the ping included; the record keeps the data lines and leaves the event
  // lines out.
  ASSERT_EQ(chunks.size(), 8u);
  for (const auto& c : chunks) EXPECT_TRUE(c.as_string().starts_with("data:")) << c.as_string();
  const json::Value* message = response->Find("body");
  EXPECT_EQ(*message->FindString("id"), "msg_s");
  EXPECT_EQ(*message->FindString("model"), "claude-sonnet-4");
  EXPECT_EQ(*message->FindString("stop_reason"), "end_turn");
  EXPECT_EQ(*message->Find("content")->as_array()[0].FindString("text"), "Hello");
  EXPECT_EQ(message->Find("usage")->Find("output_tokens")->as_number(), 7);
  // message_start's count stands when message_delta leaves it out.
  EXPECT_EQ(message->Find("usage")->Find("input_tokens")->as_number(), 25);
}

TEST_F(ProxyFixture, ClientLeavingMidStreamCancelsTheUpstreamAndKeepsTheChunks) {
  upstream.SetScript(Script::Events(AnthropicEvents(), 1s));
  StartProxy();
  {
    auto client = HttpTestClient::Connect(proxy.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), kStreamBody));
    ASSERT_TRUE((*client)->ReadHead(10s).has_value());
    ASSERT_TRUE((*client)->ReadBodyLine(5s).has_value());
    (*client)->Close();
  }
  auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(upstream.WaitForPeerClosed(1, 3s));
  // Events are 1 s apart, so the whole stream would last about 7 s. The bound leaves time for the
  // second event to be relayed, but not for the third.
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1500ms);

  // The record is written once the relay has given up.
  json::Value record;
  // The request can be listed before its response is, so this polls for the response, for 50
  // rounds of at least 100 ms. The empty starting value has no response either, which lets the
  // first round run.
  for (int i = 0; i < 50 && !record.Find("response"); ++i) {
    std::this_thread::sleep_for(100ms);
    record = OnlyRecord(History(proxy.port()));
  }
  const json::Value* response = record.Find("response");
  ASSERT_TRUE(response && response->is_object());
  const auto& chunks = response->Find("streamingChunks")->as_array();
  EXPECT_GE(chunks.size(), 1u);
  // Fewer than the eight scripted events proves that the stream was abandoned, while the part
  // already relayed is still kept.
  EXPECT_LT(chunks.size(), 8u);
  EXPECT_TRUE(proxy.process().WaitForStderr("❌ Streaming error: ", 2s));
}

TEST_F(ProxyFixture, LongHealthyStreamOutlivesTheTimeoutsButSilenceIsCut) {
  std::vector<std::string> events;
  for (int i = 0; i < 8; ++i) {
    events.push_back(
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"x\"}}\n\n");
  }
  // Seven gaps of 400 ms make about 2.8 s, well past both 1 s limits set below, yet no single gap
  // reaches 1 s. The stream survives only if the limits measure silence and not total duration.
  upstream.SetScript(Script::Events(events, 400ms));
  StartProxy({{"UPSTREAM_TIMEOUT", "1s"}, {"WRITE_TIMEOUT", "1s"}});
  auto resp = Post(kStreamBody);
  EXPECT_EQ(resp.status, 200);
  // The events are identical, so eight times the size of one is the full stream.
  EXPECT_EQ(resp.body.size(), events.size() * (events[0].size()));

  auto silent = Script::Events({events[0]});
  silent.silent_after_head = true;
  upstream.SetScript(silent);
  auto started = std::chrono::steady_clock::now();
  // The cut stream ends without its final chunk, so the client's read fails.
  auto cut = DoRequest(proxy.port(), "POST", "/v1/messages", ClientHeaders(), kStreamBody, 20s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(cut.has_value());
  // The lower bound sits just under the 1 s UPSTREAM_TIMEOUT to allow for timer slack; it shows
  // that the cut came from the limit and not from an immediate failure.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(proxy.process().WaitForStderr("❌ Streaming error: ", 2s));
}

TEST_F(ProxyFixture, CountTokensIsForwardedButNotRecorded) {
  upstream.SetScript(Script::Json(200, R"({"input_tokens":42})"));
  StartProxy();
  auto resp = Post(R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}]})",
                   ClientHeaders(), "/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"input_tokens":42})");
  ASSERT_EQ(upstream.RequestCount(), 1u);
  // The query string has to survive forwarding, not just the path.
  EXPECT_EQ(upstream.Requests()[0].target, "/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(History(proxy.port()).Find("total")->as_number(), 0);
}

}  // namespace
}  // namespace tapwise
