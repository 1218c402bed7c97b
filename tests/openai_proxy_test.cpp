// The OpenAI path end to end: a subagent request from a test client is routed by the built
// proxy to a fake OpenAI Chat Completions upstream that checks requests as the real API does,
// and its answers come back in the Anthropic shape, whole and streamed, with the history read
// back through the API.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/openai_validation.h"
#include "support/proxy_process.h"
#include "support/settled_history.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HttpTestClient;
using testing::ProxyProcess;
using testing::ReceivedRequest;
using testing::Script;

constexpr char kOpenAIKey[] = "sk-openai-configured";
constexpr char kClaudeCode[] = "You are Claude Code, Anthropic's official CLI for Claude.";
constexpr char kAgentPrompt[] = "You are a careful helper that answers briefly.";
// The second system block as the client sends it: the agent's prompt and a notes section.
constexpr char kAgentBlock[] =
    "You are a careful helper that answers briefly.\n\nNotes:\n- Use absolute paths.";

// A subagent request with history: a tool call of the assistant and its result, plus a tool
// definition, so that the rerouted re-encoding and the translation both have work to do.
std::string SubagentBody(bool stream) {
  return std::string(R"({"model":"claude-sonnet-4-5","max_tokens":32000,"temperature":1,)") +
         (stream ? R"("stream":true,)" : "") +
         R"("metadata":{"user_id":"u1"},)"
         R"("system":[{"type":"text","text":"You are Claude Code, Anthropic's official CLI for Claude.",)"
         R"("cache_control":{"type":"ephemeral"}},)"
         R"({"type":"text","text":"You are a careful helper that answers briefly.\n\nNotes:\n- Use absolute paths."}],)"
         R"("tools":[{"name":"read_file","description":"Reads a file",)"
         R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}],)"
         R"("messages":[{"role":"user","content":"Read a.txt"},)"
         R"({"role":"assistant","content":[{"type":"text","text":"Reading."},)"
         R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt"}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"file body"}]}]})";
}

testing::HeaderList ClientHeaders() {
  return {{"Host", "localhost"},
          {"Content-Type", "application/json"},
          {"x-api-key", "sk-ant-client-secret"},
          {"Authorization", "Bearer client-token"},
          {"anthropic-version", "2023-06-01"},
          {"anthropic-beta", "fine-grained-tool-streaming-2025-05-14"},
          {"User-Agent", "claude-cli/2.0 (external, cli)"}};
}

std::string Chunk(const std::string& delta_and_rest) {
  return "data: "
         "{\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o-2024\","
         "\"choices\":[{\"index\":0," +
         delta_and_rest + "}]}\n\n";
}
std::string UsageChunk(int prompt, int completion) {
  return "data: {\"id\":\"chatcmpl-9\",\"model\":\"gpt-4o-2024\",\"choices\":[],\"usage\":"
         "{\"prompt_tokens\":" +
         std::to_string(prompt) + ",\"completion_tokens\":" + std::to_string(completion) +
         ",\"total_tokens\":" + std::to_string(prompt + completion) + "}}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";
const std::string kRoleChunk =
    Chunk(R"("delta":{"role":"assistant","content":""},"finish_reason":null)");
std::string TextChunk(const std::string& text) {
  return Chunk(R"("delta":{"content":")" + text + R"("},"finish_reason":null)");
}
std::string FinishChunk(const std::string& reason) {
  return Chunk(R"("delta":{},"finish_reason":")" + reason + "\"");
}

// Compact JSON text, so that failures print readable values.
std::string J(const json::Value& v) { return json::Encode(v); }

// One event of the client's stream.
struct Event {
  std::string name;  // from the "event:" line
  std::string data;  // the "data:" payload
  json::Value json;  // the payload decoded
  std::string type() const { return json.FindString("type") ? *json.FindString("type") : ""; }
};

// Splits an event stream into its events; every event must be exactly an "event:" line and a
// "data:" line followed by a blank line.
std::vector<Event> ParseEvents(const std::string& body) {
  std::vector<Event> events;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event at " << body.substr(pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    size_t nl = block.find('\n');
    EXPECT_NE(nl, std::string::npos) << block;
    if (nl == std::string::npos) continue;
    std::string first = block.substr(0, nl), second = block.substr(nl + 1);
    EXPECT_TRUE(first.starts_with("event: ")) << block;
    EXPECT_TRUE(second.starts_with("data: ")) << block;
    EXPECT_EQ(second.find('\n'), std::string::npos) << block;
    Event e{first.substr(7), second.substr(6), {}};
    auto parsed = json::Parse(e.data);
    EXPECT_TRUE(parsed.has_value()) << e.data;
    if (parsed) e.json = *parsed;
    EXPECT_EQ(e.name, e.type()) << "event name and payload type differ: " << block;
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<std::string> DataLines(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back("data: " + e.data);
  return lines;
}

json::Value History(int port) { return testing::SettledHistory(static_cast<uint16_t>(port)); }

// The history orders by a timestamp in whole seconds: tests clear it before each request
// and then read its only record.
void ClearHistory(int port) {
  auto resp = DoRequest(port, "DELETE", "/api/requests", {{"Host", "localhost"}});
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->status, 200) << resp->body;
}

json::Value OnlyRecord(int port) {
  json::Value history = History(port);
  const json::Value* list = history.Find("requests");
  EXPECT_TRUE(list && list->is_array() && list->as_array().size() == 1) << J(history);
  if (!list || !list->is_array() || list->as_array().empty()) return {};
  return list->as_array().front();
}

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kMissing;
  const json::Value* cur = &v;
  for (auto key : path) {
    cur = cur->is_object() ? cur->Find(key) : nullptr;
    if (!cur) return kMissing;
  }
  return *cur;
}

std::string Usage(int input, int cache_read, int output) {
  return R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":)" +
         std::to_string(cache_read) + R"(,"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}";
}

struct OpenAIProxyFixture : ::testing::Test {
  FakeUpstream openai{
      testing::ValidatingOpenAI([](const ReceivedRequest&) { return Script::Json(200, "{}"); })};
  FakeUpstream anthropic{Script::Json(500, R"({"error":"the Anthropic upstream was used"})")};
  ProxyProcess proxy;

  void StartProxy(bool with_key = true) { StartProxyWithBaseUrl(openai.url(), with_key); }

  void StartProxyWithBaseUrl(const std::string& base_url, bool with_key = true) {
    proxy.dir().Write("config.yaml", "subagents:\n  mappings:\n    helper: gpt-4o\n");
    proxy.dir().Write(".claude/agents/helper.md",
                      "---\nname: helper\ndescription: Small tasks\ntools: Read\n---\n" +
                          std::string(kAgentPrompt) + "\n");
    std::map<std::string, std::string> env{{"OPENAI_BASE_URL", base_url},
                                           {"ANTHROPIC_FORWARD_URL", anthropic.url()}};
    if (with_key) env["OPENAI_API_KEY"] = kOpenAIKey;
    ASSERT_TRUE(proxy.Start(env)) << proxy.process().Stdout() << proxy.process().Stderr();
  }

  testing::HttpResponse Post(const std::string& body, const std::string& path = "/v1/messages",
                             testing::HeaderList headers = ClientHeaders()) {
    ClearHistory(proxy.port());
    auto resp = DoRequest(proxy.port(), "POST", path, headers, body, 20s);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    return resp ? *resp : testing::HttpResponse{};
  }

  // Answers requests that pass the checks of the real API with `script`.
  void Answer(Script script) {
    openai.SetHandler(testing::ValidatingOpenAI(
        [script = std::move(script)](const ReceivedRequest&) { return script; }));
  }

  void TearDown() override { EXPECT_EQ(anthropic.RequestCount(), 0u); }
};

TEST_F(OpenAIProxyFixture, SendsTheWholeConversationWithOnlyTheHeadersOpenAINeeds) {
  StartProxy();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "whole");
    Answer(stream ? Script::Events({kRoleChunk, FinishChunk("stop"), kDone})
                  : Script::Json(200, R"({"choices":[]})"));
    size_t before = openai.RequestCount();
    auto resp = Post(SubagentBody(stream), "/v1/messages?beta=true");
    EXPECT_EQ(resp.status, 200) << resp.body;
    ASSERT_EQ(openai.RequestCount(), before + 1);
    auto got = openai.Requests().back();

    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions");  // the client's ?beta=true stays behind
    EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kOpenAIKey);
    EXPECT_EQ(got.HeaderValues("Authorization").size(), 1u);
    EXPECT_FALSE(got.HasHeader("x-api-key"));
    EXPECT_FALSE(got.HasHeader("anthropic-version"));
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Host"), openai.url().substr(7));
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.Header("User-Agent"), "tapwise/1.0");
    EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(got.HasHeader("anthropic-beta"));

    auto sent = json::Parse(got.body);
    ASSERT_TRUE(sent.has_value()) << got.body;
    EXPECT_EQ(J(At(*sent, {"model"})), J(json::Value("gpt-4o")));
    EXPECT_EQ(J(At(*sent, {"max_completion_tokens"})), J(json::Value(16384)));
    EXPECT_EQ(sent->Find("max_tokens"), nullptr);
    EXPECT_EQ(J(At(*sent, {"temperature"})), J(json::Value(1)));
    EXPECT_EQ(J(At(*sent, {"stream"})), J(json::Value(stream)));
    if (stream) {
      EXPECT_EQ(J(At(*sent, {"stream_options"})),
                J(json::Value(json::Object{{"include_usage", true}})));
    } else {
      EXPECT_EQ(sent->Find("stream_options"), nullptr);
    }
    auto messages = json::Parse(
        R"([{"role":"system","content":")" + std::string(kClaudeCode) +
        R"(\n\nYou are a careful helper that answers briefly.\n\nNotes:\n- Use absolute paths."},)"
        R"({"role":"user","content":"Read a.txt"},)"
        R"({"role":"assistant","content":"Reading.","tool_calls":[{"id":"toolu_1","type":"function",)"
        R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
        R"({"role":"tool","tool_call_id":"toolu_1","content":"file body"}])");
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(J(At(*sent, {"messages"})), J(*messages));
    // The reroute changed the model only, so the other members arrive too.
    EXPECT_EQ(J(At(*sent, {"user"})), J(json::Value("u1")));
    const json::Value& tools = At(*sent, {"tools"});
    ASSERT_TRUE(tools.is_array() && tools.as_array().size() == 1) << got.body;
    EXPECT_EQ(J(At(tools.as_array()[0], {"type"})), J(json::Value("function")));
    EXPECT_EQ(J(At(tools.as_array()[0], {"function", "name"})), J(json::Value("read_file")));
    EXPECT_EQ(J(At(tools.as_array()[0], {"function", "parameters", "required"})),
              J(json::Value(json::Array{"path"})));
  }
}

TEST_F(OpenAIProxyFixture, WithoutAConfiguredKeyNoAuthorizationGoesUpstream) {
  StartProxy(/*with_key=*/false);
  Answer(Script::Json(200, R"({"choices":[]})"));
  EXPECT_EQ(Post(SubagentBody(false)).status, 200);
  ASSERT_EQ(openai.RequestCount(), 1u);
  auto got = openai.Requests()[0];
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_FALSE(got.HasHeader("x-api-key"));
}

TEST_F(OpenAIProxyFixture, AnswersWholeRequestsInTheAnthropicShapeAndRecordsThem) {
  struct Case {
    const char* name;
    std::string upstream;
    std::string expected;
  };
  const Case cases[] = {
      {"text and a tool call",
       R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o-2024","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"call_1",)"
       R"("type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
       R"({"content":[{"text":"Let me look.","type":"text"},{"id":"call_1","input":{"path":"a.txt"},)"
       R"("name":"read_file","type":"tool_use"}],"id":"chatcmpl-1","model":"gpt-4o-2024",)"
       R"("role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
       R"("usage":)" +
           Usage(12, 0, 3) + "}"},
      {"text that stopped",
       R"({"id":"chatcmpl-2","model":"gpt-4o-2024","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})",
       R"({"content":[{"text":"Done.","type":"text"}],"id":"chatcmpl-2","model":"gpt-4o-2024",)"
       R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
       R"("usage":)" +
           Usage(7, 0, 2) + "}"},
      {"text cut at the limit",
       R"({"id":"chatcmpl-3","model":"gpt-4o-2024","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Long"},"finish_reason":"length"}]})",
       R"({"content":[{"text":"Long","type":"text"}],"id":"chatcmpl-3","model":"gpt-4o-2024",)"
       R"("role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message",)"
       R"("usage":)" +
           Usage(0, 0, 0) + "}"},
  };
  StartProxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(Script::Json(200, c.upstream));
    auto resp = Post(SubagentBody(false));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, c.expected);

    json::Value record = OnlyRecord(proxy.port());
    EXPECT_EQ(J(At(record, {"model"})), J(json::Value("claude-sonnet-4-5")));
    EXPECT_EQ(J(At(record, {"originalModel"})), J(json::Value("claude-sonnet-4-5")));
    EXPECT_EQ(J(At(record, {"routedModel"})), J(json::Value("gpt-4o")));
    EXPECT_EQ(J(At(record, {"body", "model"})), J(json::Value("claude-sonnet-4-5")));
    EXPECT_EQ(J(At(record, {"response", "statusCode"})), J(json::Value(200)));
    EXPECT_EQ(J(At(record, {"response", "isStreaming"})), J(json::Value(false)));
    EXPECT_EQ(J(At(record, {"response", "body"})), J(*json::Parse(c.expected)));
    EXPECT_EQ(J(At(record, {"response", "bodyText"})), J(json::Value()));
  }
}

struct StreamCase {
  const char* name;
  std::vector<std::string> upstream;
  std::vector<std::string> types;  // the client's events, in order
  std::string text;                // the streamed text, all text deltas joined
  std::string stop_reason;
  json::Value closing_usage;  // "usage" of the closing message_delta
  // "usage" of the recorded message: the one the client library assembles, which takes the
  // cache counters of the translated message_start.
  json::Value recorded_usage;
};

TEST_F(OpenAIProxyFixture, StreamsTranslatedEventsWithNamesUsageAndStopReason) {
  const StreamCase cases[] = {
      {"text with usage",
       {kRoleChunk, TextChunk("Hel"), TextChunk("lo"), FinishChunk("stop"), UsageChunk(10, 2),
        kDone},
       {"message_start", "content_block_start", "content_block_delta", "content_block_delta",
        "content_block_stop", "message_delta", "message_stop"},
       "Hello",
       "end_turn",
       // The recorded message is the whole stream reassembled: its usage is the closing one.
       *json::Parse(Usage(10, 0, 2)),
       *json::Parse(Usage(10, 0, 2))},
      {"cut at the limit, no usage reported",
       {kRoleChunk, TextChunk("Lo"), TextChunk("ng"), FinishChunk("length"), kDone},
       {"message_start", "content_block_start", "content_block_delta", "content_block_delta",
        "content_block_stop", "message_delta", "message_stop"},
       "Long",
       "max_tokens",
       *json::Parse(Usage(0, 0, 0)),
       *json::Parse(Usage(0, 0, 0))},
  };
  StartProxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(Script::Events(c.upstream));
    auto resp = Post(SubagentBody(true));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "text/event-stream");
    auto events = ParseEvents(resp.body);
    std::vector<std::string> types;
    std::string text;
    for (const auto& e : events) {
      types.push_back(e.type());
      if (e.type() == "content_block_delta") {
        EXPECT_EQ(J(At(e.json, {"index"})), J(json::Value(0)));
        EXPECT_EQ(J(At(e.json, {"delta", "type"})), J(json::Value("text_delta")));
        text += At(e.json, {"delta", "text"}).as_string();
      }
    }
    ASSERT_EQ(types, c.types) << resp.body;
    EXPECT_EQ(text, c.text);
    const json::Value& start = events.front().json;
    EXPECT_EQ(J(At(start, {"message", "id"})), J(json::Value("chatcmpl-9")));
    EXPECT_EQ(J(At(start, {"message", "model"})), J(json::Value("gpt-4o-2024")));
    EXPECT_EQ(J(At(start, {"message", "role"})), J(json::Value("assistant")));
    EXPECT_EQ(J(At(events[1].json, {"content_block"})),
              J(json::Value(json::Object{{"text", ""}, {"type", "text"}})));
    const json::Value& closing = events[events.size() - 2].json;
    EXPECT_EQ(J(At(closing, {"delta", "stop_reason"})), J(json::Value(c.stop_reason)));
    EXPECT_TRUE(At(closing, {"delta"}).Find("stop_sequence") &&
                At(closing, {"delta", "stop_sequence"}).is_null());
    EXPECT_EQ(J(At(closing, {"usage"})), J(c.closing_usage));

    // The record holds the data lines the client got, the text and the usage.
    json::Value record = OnlyRecord(proxy.port());
    EXPECT_EQ(J(At(record, {"model"})), J(json::Value("claude-sonnet-4-5")));
    EXPECT_EQ(J(At(record, {"routedModel"})), J(json::Value("gpt-4o")));
    const json::Value& response = At(record, {"response"});
    EXPECT_EQ(J(At(response, {"statusCode"})), J(json::Value(200)));
    EXPECT_EQ(J(At(response, {"isStreaming"})), J(json::Value(true)));
    json::Array expected_chunks;
    for (const auto& line : DataLines(events)) expected_chunks.emplace_back(line);
    EXPECT_EQ(J(At(response, {"streamingChunks"})), J(json::Value(expected_chunks)));
    EXPECT_EQ(J(At(response, {"body", "id"})), J(json::Value("chatcmpl-9")));
    EXPECT_EQ(J(At(response, {"body", "model"})), J(json::Value("gpt-4o-2024")));
    EXPECT_EQ(J(At(response, {"body", "content"})),
              J(json::Value(json::Array{json::Object{{"text", c.text}, {"type", "text"}}})));
    EXPECT_EQ(J(At(response, {"body", "usage"})), J(c.recorded_usage));
  }
}

TEST_F(OpenAIProxyFixture, StreamsAToolCallAsAToolUseBlock) {
  Answer(Script::Events({
      kRoleChunk,
      TextChunk("Checking."),
      Chunk(R"("delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
            R"("function":{"name":"read_file","arguments":""}}]},"finish_reason":null)"),
      Chunk(
          R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]},"finish_reason":null)"),
      Chunk(
          R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a.txt\"}"}}]},"finish_reason":null)"),
      TextChunk("Done."),
      FinishChunk("tool_calls"),
      UsageChunk(30, 9),
      kDone,
  }));
  StartProxy();
  auto resp = Post(SubagentBody(true));
  EXPECT_EQ(resp.status, 200);
  auto events = ParseEvents(resp.body);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e.data);
  const std::vector<std::string> want = {
      R"({"message":{"content":[],"id":"chatcmpl-9","model":"gpt-4o-2024","role":"assistant",)"
      R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":)" +
          Usage(0, 0, 0) + R"(},"type":"message_start"})",
      R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
      R"({"delta":{"text":"Checking.","type":"text_delta"},"index":0,"type":"content_block_delta"})",
      R"({"type":"content_block_stop","index":0})",
      R"({"content_block":{"id":"call_1","input":{},"name":"read_file","type":"tool_use"},)"
      R"("index":1,"type":"content_block_start"})",
      R"({"delta":{"partial_json":"{\"pa","type":"input_json_delta"},"index":1,"type":"content_block_delta"})",
      R"({"delta":{"partial_json":"th\":\"a.txt\"}","type":"input_json_delta"},"index":1,)"
      R"("type":"content_block_delta"})",
      R"({"type":"content_block_stop","index":1})",
      R"({"content_block":{"text":"","type":"text"},"index":2,"type":"content_block_start"})",
      R"({"delta":{"text":"Done.","type":"text_delta"},"index":2,"type":"content_block_delta"})",
      R"({"type":"content_block_stop","index":2})",
      R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
      R"("usage":)" +
          Usage(30, 0, 9) + "}",
      R"({"type":"message_stop"})",
  };
  EXPECT_EQ(got, want);

  // The streamed input fragments join into the call's arguments.
  std::string input;
  for (const auto& e : events) {
    if (At(e.json, {"delta", "type"}) == json::Value("input_json_delta")) {
      input += At(e.json, {"delta", "partial_json"}).as_string();
    }
  }
  auto parsed = json::Parse(input);
  ASSERT_TRUE(parsed.has_value()) << input;
  EXPECT_EQ(J(*parsed), J(json::Value(json::Object{{"path", "a.txt"}})));

  // The record holds every data line the client got; its reassembled message has every
  // block: the text, the tool call with its arguments as input, the text after it.
  json::Array streamed_chunks;
  for (const auto& line : DataLines(events)) streamed_chunks.emplace_back(line);
  json::Value record = OnlyRecord(proxy.port());
  const json::Value& body = At(record, {"response", "body"});
  EXPECT_EQ(J(At(body, {"content"})),
            J(json::Value(json::Array{json::Object{{"text", "Checking."}, {"type", "text"}},
                                      json::Object{{"id", "call_1"},
                                                   {"input", json::Object{{"path", "a.txt"}}},
                                                   {"name", "read_file"},
                                                   {"type", "tool_use"}},
                                      json::Object{{"text", "Done."}, {"type", "text"}}})));
  EXPECT_EQ(J(At(body, {"usage"})), J(*json::Parse(Usage(30, 0, 9))));
  EXPECT_EQ(J(At(record, {"response", "streamingChunks"})), J(json::Value(streamed_chunks)));
}

TEST_F(OpenAIProxyFixture, ALargeToolCallInOneChunkArrivesWhole) {
  const std::string text(80 * 1024, 'x');
  Answer(Script::Events({
      kRoleChunk,
      Chunk(R"("delta":{"tool_calls":[{"index":0,"id":"call_big","type":"function",)"
            R"("function":{"name":"read_file","arguments":"{\"path\":\")" +
            text + R"(\"}"}}]},"finish_reason":null)"),
      FinishChunk("tool_calls"),
      kDone,
  }));
  StartProxy();
  auto resp = Post(SubagentBody(true));
  EXPECT_EQ(resp.status, 200);
  std::string input;
  for (const auto& e : ParseEvents(resp.body)) {
    if (At(e.json, {"delta", "type"}) == json::Value("input_json_delta")) {
      input += At(e.json, {"delta", "partial_json"}).as_string();
    }
  }
  auto parsed = json::Parse(input);
  ASSERT_TRUE(parsed.has_value()) << input.size();
  EXPECT_EQ(J(*parsed), J(json::Value(json::Object{{"path", text}})));
  EXPECT_NE(resp.body.find("event: message_stop\n"), std::string::npos);
}

TEST_F(OpenAIProxyFixture, RelaysEachTranslatedEventAsItsChunkArrives) {
  Answer(Script::Events({kRoleChunk, TextChunk("one"), TextChunk("two"), TextChunk("three"),
                         FinishChunk("stop"), kDone},
                        400ms));
  StartProxy();
  auto client = HttpTestClient::Connect(proxy.port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), SubagentBody(true)));
  auto head = (*client)->ReadHead(10s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // message_start and its text block come with the first upstream chunk; the first text
  // delta with the second, 400 ms later, while four more chunks are still to come.
  std::string seen;
  while (seen.find("\"text\":\"one\"") == std::string::npos) {
    auto piece = (*client)->ReadBodySome(5s);
    ASSERT_TRUE(piece.has_value() && !piece->empty()) << seen;
    seen += *piece;
  }
  auto first_delta = std::chrono::steady_clock::now();
  EXPECT_EQ(seen.find("\"text\":\"two\""), std::string::npos);
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(5s);
    ASSERT_TRUE(piece.has_value());
    seen += *piece;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - first_delta, 1s)
      << "the translated events were held back until the upstream ended";
  EXPECT_NE(seen.find("event: message_stop\n"), std::string::npos);
}

TEST_F(OpenAIProxyFixture, ClientLeavingMidStreamCancelsTheOpenAIExchange) {
  Answer(Script::Events(
      {kRoleChunk, TextChunk("a"), TextChunk("b"), TextChunk("c"), FinishChunk("stop"), kDone},
      1s));
  StartProxy();
  ClearHistory(proxy.port());
  {
    auto client = HttpTestClient::Connect(proxy.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), SubagentBody(true)));
    ASSERT_TRUE((*client)->ReadHead(10s).has_value());
    auto first = (*client)->ReadBodyLine(5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "event: message_start");
    (*client)->Close();
  }
  auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(openai.WaitForPeerClosed(1, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1500ms)
      << "the upstream stream went on after the client had left";
  EXPECT_TRUE(proxy.process().WaitForStderr("❌ Streaming error: ", 3s));
  json::Value record = OnlyRecord(proxy.port());
  const json::Value& chunks = At(record, {"response", "streamingChunks"});
  ASSERT_TRUE(chunks.is_array()) << J(record);
  EXPECT_GE(chunks.as_array().size(), 1u);
  EXPECT_LT(chunks.as_array().size(), 6u);
}

TEST_F(OpenAIProxyFixture, UnreachableOpenAIUpstreamAnswers500AndKeepsTheRequest) {
  // A port nobody listens on; the fixture's fake stays unused.
  StartProxyWithBaseUrl("http://127.0.0.1:1");
  auto resp = Post(SubagentBody(false));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"error\":\"Failed to forward request\"}\n");
  EXPECT_TRUE(proxy.process().WaitForStderr("❌ Error forwarding to openai API: ", 2s));
  json::Value record = OnlyRecord(proxy.port());
  EXPECT_EQ(J(At(record, {"routedModel"})), J(json::Value("gpt-4o")));
  EXPECT_EQ(J(At(record, {"response", "statusCode"})), "500");
  EXPECT_EQ(J(At(record, {"response", "failure", "reason"})), "\"forward\"") << J(record);
  EXPECT_EQ(openai.RequestCount(), 0u);
}

TEST_F(OpenAIProxyFixture, DecodesGzipAnswersBeforeTranslating) {
  StartProxy();
  auto whole =
      Script::Json(200, R"({"id":"chatcmpl-z","model":"gpt-4o-2024","choices":[{"index":0,)"
                        R"("message":{"role":"assistant","content":"Zipped."},)"
                        R"("finish_reason":"stop"}]})");
  whole.gzip = true;
  auto stream = Script::Events({kRoleChunk, TextChunk("Zip"), TextChunk("ped."),
                                FinishChunk("stop"), UsageChunk(4, 2), kDone});
  stream.gzip = true;
  // Without an Accept-Encoding of the client the proxy asks for gzip itself; with one (the
  // official client libraries send "gzip") the client's goes along.
  for (bool client_asks : {false, true}) {
    SCOPED_TRACE(client_asks ? "client sent Accept-Encoding" : "no Accept-Encoding");
    auto headers = ClientHeaders();
    if (client_asks) headers.emplace_back("Accept-Encoding", "gzip");

    Answer(whole);
    auto resp = Post(SubagentBody(false), "/v1/messages", headers);
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(resp.HasHeader("Content-Encoding"));
    EXPECT_EQ(
        resp.body,
        R"({"content":[{"text":"Zipped.","type":"text"}],"id":"chatcmpl-z","model":"gpt-4o-2024",)"
        R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
        R"("usage":)" +
            Usage(0, 0, 0) + "}");
    EXPECT_EQ(openai.Requests().back().Header("Accept-Encoding"), "gzip");

    Answer(stream);
    resp = Post(SubagentBody(true), "/v1/messages", headers);
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(resp.HasHeader("Content-Encoding"));
    std::string text;
    for (const auto& e : ParseEvents(resp.body)) {
      if (e.type() == "content_block_delta") text += At(e.json, {"delta", "text"}).as_string();
    }
    EXPECT_EQ(text, "Zipped.");
    EXPECT_NE(resp.body.find("event: message_stop\n"), std::string::npos) << resp.body;
  }
}

TEST_F(OpenAIProxyFixture, UpstreamErrorsArriveAsAnthropicErrorsOfTheirType) {
  struct Case {
    int status;
    std::string upstream;
    std::string expected;
  };
  const Case cases[] = {
      {401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       R"({"type":"error","error":{"type":"authentication_error","message":"Incorrect API key provided"}})"},
      {429, R"({"error":{"message":"Rate limit reached","type":"requests"}})",
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limit reached"}})"},
  };
  StartProxy();
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (stream ? " streaming" : " whole"));
      Answer(Script::Json(c.status, c.upstream).WithHeader("retry-after", "3"));
      auto resp = Post(SubagentBody(stream));
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(resp.body, c.expected);
      // An error answer is relayed as it came, streaming request or not.
      EXPECT_EQ(resp.Header("Content-Type"), "application/json");
      EXPECT_EQ(resp.Header("retry-after"), "3");

      json::Value record = OnlyRecord(proxy.port());
      EXPECT_EQ(J(At(record, {"routedModel"})), J(json::Value("gpt-4o")));
      EXPECT_EQ(J(At(record, {"response", "statusCode"})), J(json::Value(c.status)));
      EXPECT_EQ(J(At(record, {"response", "isStreaming"})), J(json::Value(stream)));
      EXPECT_EQ(J(At(record, {"response", "bodyText"})), J(json::Value(c.expected)));
    }
  }
}

// Every member of a request is translated: the stop sequences OpenAI can take (with a warning
// for the rest), top_p and the user id, and the tool choice with its parallel-call switch.
TEST_F(OpenAIProxyFixture, MembersBesideTheConversationGoOver) {
  StartProxy();
  Answer(
      Script::Json(200, R"({"choices":[{"message":{"content":"fine"},"finish_reason":"stop"}]})"));
  auto resp = Post(R"({"model":"gpt-4o","max_tokens":50,"top_p":0.5,"metadata":{"user_id":"u-7"},)"
                   R"("stop_sequences":["a","b","c","d","e","f"],)"
                   R"("tools":[{"name":"read_file","input_schema":{"type":"object"}}],)"
                   R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true},)"
                   R"("messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto sent = json::Parse(openai.Requests().back().body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(J(At(*sent, {"stop"})), J(json::Value(json::Array{"a", "b", "c", "d"})));
  EXPECT_EQ(J(At(*sent, {"top_p"})), J(json::Value(0.5)));
  EXPECT_EQ(J(At(*sent, {"user"})), J(json::Value("u-7")));
  EXPECT_EQ(J(At(*sent, {"tool_choice"})), J(json::Value("auto")));
  EXPECT_EQ(J(At(*sent, {"parallel_tool_calls"})), J(json::Value(false)));
  EXPECT_TRUE(proxy.process().WaitForStderr("⚠️ 6 stop sequences given", 2s));
}

TEST_F(OpenAIProxyFixture, RelaysRetryAfterAndTheRequestId) {
  StartProxy();
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "whole");
    Answer(Script::Json(429, R"({"error":{"message":"Rate limit reached"}})")
               .WithHeader("retry-after", "3")
               .WithHeader("x-request-id", "req_abc")
               .WithHeader("openai-organization", "org-private"));
    auto resp = Post(SubagentBody(stream));
    EXPECT_EQ(resp.status, 429);
    EXPECT_EQ(resp.Header("retry-after"), "3");
    EXPECT_EQ(resp.Header("request-id"), "req_abc");
    EXPECT_FALSE(resp.HasHeader("openai-organization"));
  }
}

// An error object inside the stream reaches the client as an Anthropic error event, and the
// log reports a streaming error rather than a completed stream.
TEST_F(OpenAIProxyFixture, AnInStreamErrorReachesTheClientAsAnErrorEvent) {
  Answer(Script::Events({kRoleChunk, TextChunk("Par"),
                         "data: {\"error\":{\"message\":\"The server had an error while "
                         "processing your request.\",\"type\":\"server_error\"}}\n\n",
                         kDone}));
  StartProxy();
  auto client = HttpTestClient::Connect(proxy.port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), SubagentBody(true)));
  auto head = (*client)->ReadHead(10s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::string body;
  for (;;) {
    auto piece = (*client)->ReadBodySome(5s);
    if (!piece || piece->empty()) break;
    body += *piece;
  }
  EXPECT_NE(body.find("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
                      "\"message\":\"The server had an error while processing your request.\"}}"
                      "\n\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("message_stop"), std::string::npos) << body;
  EXPECT_EQ(body.find("event: error", body.find("event: error") + 1), std::string::npos)
      << "a second error event: " << body;
  ASSERT_TRUE(proxy.process().WaitForStderr("❌ Streaming error: ", 3s));
  std::string log = proxy.process().Stderr();
  std::string failure_line = log.substr(log.find("❌ Streaming error: "));
  failure_line = failure_line.substr(0, failure_line.find('\n'));
  EXPECT_NE(failure_line.find("The server had an error"), std::string::npos) << failure_line;
  EXPECT_FALSE(proxy.process().Stderr().find("✅ Streaming response completed") !=
               std::string::npos);
}

TEST_F(OpenAIProxyFixture, AnInStreamErrorEndsTheResponseVisibly) {
  Answer(
      Script::Events({kRoleChunk, TextChunk("Par"),
                      "data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"}}\n\n"}));
  StartProxy();
  auto client = HttpTestClient::Connect(proxy.port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send("POST", "/v1/messages", ClientHeaders(), SubagentBody(true)));
  ASSERT_TRUE((*client)->ReadHead(10s).has_value());
  for (;;) {
    auto piece = (*client)->ReadBodySome(5s);
    if (!piece || piece->empty()) break;
  }
  EXPECT_FALSE((*client)->BodyDone()) << "the failed stream ended like a complete one";
}

}  // namespace
}  // namespace tapwise
