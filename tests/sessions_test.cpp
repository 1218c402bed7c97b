// Sessions, agents and spend end to end: a client session driven through the built proxy
// (a main agent, a subagent started by an Agent call, a title request, a 429), then read
// back by session, text, agent, status and period; and a history written before the
// request facts existed, filled in when the proxy starts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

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
using testing::ReceivedRequest;
using testing::Script;

constexpr char kSession[] = "5f2e0c1a-session-one";
constexpr char kOtherSession[] = "77aa0000-session-two";
// The link between the Agent call and the subagent's request: MainStream puts this text in the
// call's prompt and SubagentRequest sends it as the user turn, while the request itself names no
// tool call. It is pasted unescaped into JSON, in MainStream even into JSON within a JSON string,
// so it must hold no quotes, backslashes or line feeds.
constexpr char kSubagentPrompt[] = "List the test files that fail at random";

// The system field as a JSON array of two text blocks. It must stay free of the marker texts that
// Answer looks for, such as cc_is_subagent=true, or the main agent would get another request's
// answer.
std::string MainSystem() {
  return R"([{"type":"text","text":"x-anthropic-billing-header: cc_version=2.0.14"},)"
         R"({"type":"text","text":"You are Claude Code. )" +
         std::string(6000, 'x') + R"("}])";
}

// Sent by the main agent and the subagent alike, so the tool list does not tell the two apart.
constexpr char kTools[] =
    R"([{"name":"Agent","description":"Start a subagent","input_schema":{"type":"object"}}])";

// `messages` is pasted in as it is and must be a complete JSON array. The stream field is written
// without a space after the colon because Answer searches the raw body for exactly that spelling.
std::string MainRequest(const std::string& messages, bool stream) {
  return std::string(R"({"model":"claude-sonnet-4-5-20250929","max_tokens":1024,"stream":)") +
         (stream ? "true" : "false") + R"(,"system":)" + MainSystem() + R"(,"tools":)" + kTools +
         R"(,"messages":)" + messages + "}";
}

// Differs from a main request in its billing block and its prompt. It says nothing of the name
// Explore, which stands only in the input of the Agent call in MainStream; the tests expect the
// proxy to carry it over from there.
std::string SubagentRequest() {
  return std::string(R"({"model":"claude-haiku-4-5","max_tokens":512,"system":[)") +
         R"({"type":"text","text":"x-anthropic-billing-header: cc_is_subagent=true"},)" +
         R"({"type":"text","text":"You are an agent for Claude Code."}],"tools":)" + kTools +
         R"(,"messages":[{"role":"user","content":[{"type":"text","text":")" + kSubagentPrompt +
         R"("}]}]})";
}

// The user turn is the same text as the main agent's first prompt, so a search for "flaky" has to
// find both requests. Answer recognises this one by the start of its system text.
constexpr char kUtilityRequest[] =
    R"({"model":"claude-haiku-4-5","max_tokens":64,"system":[{"type":"text",)"
    R"("text":"Summarize this coding conversation in under 50 characters."}],)"
    R"("messages":[{"role":"user","content":"Find the flaky tests"}]})";

// An answer with one text block and one Agent call. The call's input is split over two deltas,
// neither of which is valid JSON alone: the first ends after the description's comma, the second
// adds the prompt and the closing brace. The output count is 1 at message_start and 200 at
// message_delta, and the tests expect 200, so the later count replaces the first. The 5000 cache
// creation tokens are the 1000 and 4000 of the two lifetimes.
std::vector<std::string> MainStream() {
  return {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_main1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\","
      "\"content\":[],\"stop_reason\":null,\"usage\":{\"input_tokens\":10,"
      "\"cache_read_input_tokens\":20000,\"cache_creation_input_tokens\":5000,"
      "\"cache_creation\":{\"ephemeral_5m_input_tokens\":1000,\"ephemeral_1h_input_tokens\":4000},"
      "\"output_tokens\":1}}}\n\n",
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"I will ask an explorer subagent.\"}}\n\n",
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_explore1\",\"name\":\"Agent\","
      "\"input\":{}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"subagent_type\\\":"
      "\\\"Explore\\\",\\\"description\\\":\\\"find flaky\\\",\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"prompt\\\":\\\"" +
          std::string(kSubagentPrompt) + "\\\"}\"}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"tool_use\"},\"usage\":{\"output_tokens\":200}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
  };
}

// A complete non-streamed answer. The strings are pasted in unescaped, so they must need no JSON
// escaping. WriteOldHistory also embeds the result as the body of a stored response.
std::string WholeAnswer(const std::string& id, const std::string& model, const std::string& text,
                        int input, int output) {
  return R"({"id":")" + id + R"(","type":"message","role":"assistant","model":")" + model +
         R"(","content":[{"type":"text","text":")" + text +
         R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}";
}

// Answers by what the request is, as the real API would for this session.
Script Answer(const ReceivedRequest& r) {
  // The choice is made on the body as the upstream receives it, so each marker has to come through
  // the proxy unchanged. The last return takes whatever matched nothing, which includes the second
  // session's request and those of the mapping and title tests.
  if (r.body.find("cc_is_subagent=true") != std::string::npos) {
    return Script::Json(200,
                        WholeAnswer("msg_sub1", "claude-haiku-4-5",
                                    "tests/net_test.cpp fails when the port is taken", 100, 50))
        .WithHeader("request-id", "req_sub1");
  }
  if (r.body.find("Summarize this coding") != std::string::npos) {
    return Script::Json(200, WholeAnswer("msg_title1", "claude-haiku-4-5", "Flaky tests", 30, 5));
  }
  // Only the main agent's follow-up carries a tool result. It is refused without any usage, so it
  // counts as a request and an error but adds no tokens or cost.
  if (r.body.find("tool_result") != std::string::npos) {
    return Script::Json(429,
                        R"({"type":"error","error":{"type":"rate_limit_error",)"
                        R"("message":"Number of request tokens has exceeded your rate limit"}})")
        .WithHeader("retry-after", "10");
  }
  // The first main request is the streamed one; the others in DriveSession get whole answers or
  // the 429.
  if (r.body.find("\"stream\":true") != std::string::npos) return Script::Events(MainStream());
  // The answer names an opus model although the requests that end up here ask for another one. The
  // tests use that difference to show which model a cost or a filter goes by.
  return Script::Json(200,
                      WholeAnswer("msg_other1", "claude-opus-4-5", "Other work done", 1000, 100));
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function with a result. After
// a failed request or a body that does not parse, the caller goes on with a default value, and the
// failure is already recorded.
json::Value Get(int port, const std::string& target, int want_status = 200) {
  auto resp = DoRequest(port, "GET", target, {{"Host", "localhost"}});
  EXPECT_TRUE(resp.has_value());
  if (!resp) return {};
  EXPECT_EQ(resp->status, want_status) << target << ": " << resp->body;
  auto v = json::Parse(resp->body);
  EXPECT_TRUE(v.has_value()) << resp->body;
  return v ? *v : json::Value();
}

// A missing member, a null or another type gives -1. The checks for "at least 0" on times
// therefore also prove that the number is there.
double Num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_number() ? m->as_number() : -1;
}
// The placeholder keeps a missing member apart from an empty string in a failure message.
std::string Str(const json::Value& v, std::string_view key) {
  const std::string* s = v.FindString(key);
  return s ? *s : "<none>";
}
// The result refers into `v`, or to the shared empty array, so `v` must outlive it. Keep the value
// from Get in a variable before taking an array from it.
const json::Array& Arr(const json::Value& v, std::string_view key) {
  static const json::Array empty;
  const json::Value* m = v.Find(key);
  return m && m->is_array() ? m->as_array() : empty;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own proxy and
// history and can check exact totals.
struct SessionsFixture : ::testing::Test {
  // Declared before the proxy and therefore destroyed after it, so the upstream outlives the
  // process that forwards to it.
  FakeUpstream upstream{testing::ScriptHandler(Answer)};
  ProxyProcess proxy;

  // Call this after writing any config, agent file or old database, as the proxy is started here.
  void StartProxy() {
    // The rates come from the pricing.yaml of the source tree, so a changed rate there also
    // changes the costs the tests expect.
    proxy.dir().Write("pricing.yaml", ReadFile(std::string(TAPWISE_SOURCE_DIR) + "/pricing.yaml"));
    ASSERT_TRUE(proxy.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}}))
        << proxy.process().Stdout() << proxy.process().Stderr();
  }

  // Returns the status, or 0 when no response came, which no caller expects. With an empty
  // `session` the session header is left out.
  int Post(const std::string& body, const std::string& session) {
    testing::HeaderList headers = {{"Host", "localhost"},
                                   {"Content-Type", "application/json"},
                                   {"x-api-key", "sk-test"},
                                   {"User-Agent", "claude-cli/2.0.14 (external, cli)"}};
    if (!session.empty()) headers.emplace_back("X-Claude-Code-Session-Id", session);
    auto resp = DoRequest(proxy.port(), "POST", "/v1/messages", headers, body, 20s);
    EXPECT_TRUE(resp.has_value());
    return resp ? resp->status : 0;
  }

  // The session's turn: the main agent calls a subagent, the client asks for a title, the
  // next main request is refused with 429; a second session does one request.
  void DriveSession() {
    // The order of these requests matters, because the tests read results by position: main,
    // subagent, title and 429 are requests 0 to 3 of the first session. The Agent call must also
    // have been answered before the subagent's request arrives, as it is in a real session.
    ASSERT_EQ(
        Post(MainRequest(R"([{"role":"user","content":"Find the flaky tests"}])", true), kSession),
        200);
    ASSERT_EQ(Post(SubagentRequest(), kSession), 200);
    ASSERT_EQ(Post(kUtilityRequest, kSession), 200);
    // The first prompt is repeated here as history and "stackwalker" occurs only in the last turn,
    // which lets the search test tell indexed text from repeated text. The tool result makes
    // Answer refuse the request.
    ASSERT_EQ(Post(MainRequest(R"([{"role":"user","content":"Find the flaky tests"},)"
                               R"({"role":"assistant","content":"I will ask."},)"
                               R"({"role":"user","content":[{"type":"tool_result",)"
                               R"("tool_use_id":"toolu_explore1","content":"stackwalker"}]}])",
                               false),
                   kSession),
              429);
    // Sent last, so the second session is the newest in every listing.
    ASSERT_EQ(Post(MainRequest(R"([{"role":"user","content":"Refactor the parser"}])", false),
                   kOtherSession),
              200);
  }
};

TEST_F(SessionsFixture, SessionGroupsAgentsTokensAndCost) {
  StartProxy();
  DriveSession();

  json::Value list = Get(proxy.port(), "/api/sessions");
  EXPECT_EQ(Num(list, "total"), 2);
  ASSERT_EQ(Arr(list, "sessions").size(), 2u);
  const json::Value& other = Arr(list, "sessions")[0];  // newest first
  const json::Value& s = Arr(list, "sessions")[1];
  EXPECT_EQ(Str(other, "id"), kOtherSession);
  EXPECT_EQ(Str(s, "id"), kSession);
  EXPECT_EQ(Num(s, "requests"), 4);
  EXPECT_EQ(Num(s, "errors"), 1);
  EXPECT_EQ(Str(s, "title"), "Find the flaky tests");  // no client log: the first prompt
  std::vector<std::string> agents;
  for (const auto& a : Arr(s, "agents")) agents.push_back(a.as_string());
  // Agents are listed once each, in the order they first appear: the refused fourth request is
  // also "main" and adds no entry.
  EXPECT_EQ(agents, (std::vector<std::string>{"main", "Explore", "utility"}));
  const json::Value& tokens = *s.Find("tokens");
  EXPECT_EQ(Num(tokens, "input"), 10 + 100 + 30);
  // The stream counts with its final 200, not 1 + 200, and the refused request adds nothing: 255
  // in all.
  EXPECT_EQ(Num(tokens, "output"), 200 + 50 + 5);
  EXPECT_EQ(Num(tokens, "cacheRead"), 20000);
  EXPECT_EQ(Num(tokens, "cacheCreation"), 5000);
  // sonnet 4.5: 10*3 + 200*15 + 20000*0.3 + 1000*3.75 + 4000*6 = 36780 per million;
  // haiku 4.5: 100*1 + 50*5 = 350 and 30*1 + 5*5 = 55.
  EXPECT_NEAR(Num(s, "costUSD"), 0.036780 + 0.000350 + 0.000055, 1e-12);
  // The request asked for sonnet but the answer names opus, and the cost follows the answer: 1000
  // input tokens at 5 and 100 output tokens at 25 per million make 0.0075. At the sonnet rates of
  // 3 and 15 it would be 0.0045.
  EXPECT_NEAR(Num(other, "costUSD"), (1000 * 5 + 100 * 25) / 1e6, 1e-12);

  json::Value detail = Get(proxy.port(), std::string("/api/sessions/") + kSession);
  const auto& requests = Arr(detail, "requests");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Str(requests[0], "agent"), "main");
  EXPECT_EQ(Str(requests[0], "messageId"), "msg_main1");
  EXPECT_EQ(Str(requests[0], "stopReason"), "tool_use");
  // Only the one-hour part of the 5000 cache creation tokens, which is priced apart from the
  // five-minute part.
  EXPECT_EQ(Num(requests[0], "cacheCreation1hTokens"), 4000);
  EXPECT_GE(Num(requests[0], "ttfb"), 0);
  EXPECT_GE(Num(requests[0], "totalTime"), Num(requests[0], "ttfb"));
  EXPECT_EQ(Str(requests[1], "agent"), "Explore");
  EXPECT_EQ(Str(requests[1], "parentToolUseId"), "toolu_explore1");
  EXPECT_EQ(Str(requests[1], "upstreamRequestId"), "req_sub1");
  EXPECT_EQ(Str(requests[2], "agent"), "utility");
  EXPECT_EQ(Num(requests[3], "statusCode"), 429);
  // The member is present and null: a cost that is not known is kept apart from a cost of 0.
  EXPECT_TRUE(requests[3].Find("costUSD")->is_null());

  // The tree: the subagent's request sits in the run of the Agent call that started it.
  const auto& tree = Arr(detail, "tree");
  // Four requests give three top nodes: main, utility and the refused main request. The subagent's
  // request is nested in a run of the first.
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(Str(tree[0], "id"), Str(requests[0], "id"));
  ASSERT_EQ(Arr(tree[0], "runs").size(), 1u);
  const json::Value& run = Arr(tree[0], "runs")[0];
  EXPECT_EQ(Str(run, "agent"), "Explore");
  EXPECT_EQ(Str(run, "toolUseId"), "toolu_explore1");
  ASSERT_EQ(Arr(run, "requests").size(), 1u);
  EXPECT_EQ(Str(Arr(run, "requests")[0], "id"), Str(requests[1], "id"));
  EXPECT_EQ(Str(tree[1], "agent"), "utility");

  Get(proxy.port(), "/api/sessions/no-such-session", 404);
}

TEST_F(SessionsFixture, RequestFiltersAndFullTextSearch) {
  StartProxy();
  DriveSession();
  // Returns the agent names in listing order. The total must equal the page length, which holds
  // because the limit of 50 is far above the five requests sent. The agent is read without asking
  // for facts=true, so a filter alone has to bring the facts into the listing.
  auto ids = [&](const std::string& query) {
    json::Value v = Get(proxy.port(), "/api/requests?summary=true&limit=50&" + query);
    std::vector<std::string> out;
    for (const auto& r : Arr(v, "requests")) out.push_back(Str(r, "agent"));
    EXPECT_EQ(Num(v, "total"), static_cast<double>(out.size())) << query;
    return out;
  };
  // Some hits depend on the exact fixture texts. "PORT taken" matches "the port is taken", so the
  // words need not be adjacent. "explorer" stands in the main answer's text and "subagent_type" is
  // a key in its tool input. For the query with OR the result is empty because "or" is itself a
  // word to be found, and no request holds it together with "flaky".
  struct Case {
    std::string query;
    std::vector<std::string> agents;  // newest first
  } cases[] = {
      {std::string("session=") + kSession, {"main", "utility", "Explore", "main"}},
      {"agent=Explore", {"Explore"}},
      {"status=error", {"main"}},
      {std::string("status=ok&session=") + kSession, {"utility", "Explore", "main"}},
      // the last user turn of a request
      {"q=flaky", {"utility", "main"}},
      // the answer text, any letter case
      {"q=PORT%20taken", {"Explore"}},
      // tool inputs of an answer
      {"q=explorer", {"main"}},
      {"q=subagent_type", {"main"}},
      // the repeated history is not indexed: the 429 request repeats "flaky" only there
      {"q=stackwalker", {"main"}},
      {"q=nowhere", {}},
      // search syntax is taken as plain words
      {"q=%22flaky%20OR", {}},
      {"q=NEAR(%22x", {}},
      {"message=msg_sub1", {"Explore"}},
      {"model=opus&q=nothing", {}},
  };
  // Compares whole vectors, so a wrong order fails as well as a missing or extra request.
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.agents) << c.query;
  // An unknown status value is refused rather than ignored, which would return the unfiltered
  // list.
  Get(proxy.port(), "/api/requests?status=broken", 400);

  // The plain listing gives the facts when asked for them, and only then.
  json::Value plain = Get(proxy.port(), "/api/requests?summary=true&limit=1&facts=true");
  ASSERT_EQ(Arr(plain, "requests").size(), 1u);
  EXPECT_EQ(Str(Arr(plain, "requests")[0], "sessionId"), kOtherSession);
  json::Value unchanged = Get(proxy.port(), "/api/requests?summary=true&limit=1");
  ASSERT_EQ(Arr(unchanged, "requests").size(), 1u);
  EXPECT_EQ(Arr(unchanged, "requests")[0].Find("sessionId"), nullptr);
}

// Read-your-write: the derived data is written after the record, yet a session read and a
// search made at once after a request's answer both find it, with nothing said pending.
TEST_F(SessionsFixture, ARequestIsFoundAtOnceBySessionAndBySearch) {
  StartProxy();
  // Each round uses a new session and a new word, so data from an earlier round cannot make a late
  // write look timely. There is no wait or retry between the answer and the reads, since that
  // would hide the delay this test is about.
  for (int i = 0; i < 5; ++i) {
    const std::string session = "ryw-session-" + std::to_string(i);
    const std::string word = "quokka" + std::to_string(i);
    ASSERT_EQ(Post(MainRequest(R"([{"role":"user","content":"Find the )" + word + R"("}])", true),
                   session),
              200);
    json::Value found = Get(proxy.port(), "/api/sessions/" + session);
    EXPECT_EQ(Arr(found, "requests").size(), 1u) << session;
    json::Value searched = Get(proxy.port(), "/api/requests?summary=true&q=" + word);
    EXPECT_EQ(Num(searched, "total"), 1) << word;
    EXPECT_EQ(searched.Find("pending"), nullptr);
    json::Value listed = Get(proxy.port(), "/api/sessions?limit=50");
    // The history started empty, so round i must show exactly i + 1 sessions, the one just written
    // included.
    EXPECT_EQ(Arr(listed, "sessions").size(), static_cast<size_t>(i + 1));
  }
}

TEST_F(SessionsFixture, StatsOverSuccessfulRequests) {
  StartProxy();
  DriveSession();
  json::Value stats = Get(proxy.port(), "/api/stats?since=24h");
  const json::Value& total = *stats.Find("total");
  // All five requests count here, the refused one too; it is also the single error.
  EXPECT_EQ(Num(total, "requests"), 5);
  EXPECT_EQ(Num(total, "errors"), 1);
  // The first session's 0.036780 + 0.000350 + 0.000055 = 0.037185 and the second session's 0.0075.
  EXPECT_NEAR(Num(total, "costUSD"), 0.037185 + 0.0075, 1e-12);
  EXPECT_GE(Num(total, "ttfbP50"), 0);
  std::map<std::string, json::Value> by_agent;
  for (const auto& g : Arr(stats, "byAgent")) by_agent[Str(g, "key")] = g;
  // The streamed request, the refused one and the second session's request: the groups run across
  // sessions.
  EXPECT_EQ(Num(by_agent["main"], "requests"), 3);
  EXPECT_EQ(Num(by_agent["main"], "errors"), 1);
  EXPECT_EQ(Num(*by_agent["Explore"].Find("tokens"), "input"), 100);
  std::map<std::string, json::Value> by_model;
  for (const auto& g : Arr(stats, "byModel")) by_model[Str(g, "key")] = g;
  // The subagent's request and the title request.
  EXPECT_EQ(Num(by_model["claude-haiku-4-5"], "requests"), 2);
  EXPECT_EQ(Arr(stats, "byDay").size(), 1u);
  // Each day by agent: the groups of the day add up to the day.
  const std::string day = Str(Arr(stats, "byDay")[0], "key");
  int64_t day_requests = 0;
  // Adding up the groups shows that splitting a day by agent neither loses a request nor counts
  // one twice.
  for (const auto& g : Arr(stats, "byDayAgent")) {
    EXPECT_EQ(Str(g, "day"), day);
    day_requests += Num(g, "requests");
  }
  EXPECT_EQ(day_requests, 5);
  // With a single day there is one group per model, as many as without the split by day.
  ASSERT_EQ(Arr(stats, "byDayModel").size(), by_model.size());
  // Plain day groups carry their date as "key"; "day" belongs to the groups that are split
  // further.
  EXPECT_EQ(Arr(stats, "byDay")[0].Find("day"), nullptr);

  json::Value future = Get(proxy.port(), "/api/stats?since=2999-01-01");
  EXPECT_EQ(Num(*future.Find("total"), "requests"), 0);
  // Without requests there is no median, so it is null; a 0 would read as a very fast answer.
  EXPECT_TRUE(future.Find("total")->Find("totalTimeP50")->is_null());
  // A period may be a span such as 24h or a date, as above; other words are refused with 400.
  Get(proxy.port(), "/api/stats?since=yesterday", 400);
}

TEST_F(SessionsFixture, MappedAgentIsNamedByItsMapping) {
  // The mapping and the agent's definition work together: the config maps the name reviewer to a
  // model, and the definition gives the prompt text by which a request is recognised. Both must be
  // in place before the proxy starts.
  proxy.dir().Write("config.yaml", "subagents:\n  mappings:\n    reviewer: claude-haiku-4-5\n");
  proxy.dir().Write(".claude/agents/reviewer.md", "---\nname: reviewer\n---\nYou review diffs.\n");
  StartProxy();
  // The second system block repeats the text of reviewer.md. The requested model is sonnet, so a
  // recorded haiku can only come from the mapping.
  const std::string body =
      R"({"model":"claude-sonnet-4-5","max_tokens":64,"system":[{"type":"text",)"
      R"("text":"You are Claude Code, Anthropic's official CLI."},{"type":"text",)"
      R"("text":"You review diffs."}],"messages":[{"role":"user","content":"Review it"}]})";
  ASSERT_EQ(Post(body, kSession), 200);
  json::Value detail = Get(proxy.port(), std::string("/api/sessions/") + kSession);
  ASSERT_EQ(Arr(detail, "requests").size(), 1u);
  EXPECT_EQ(Str(Arr(detail, "requests")[0], "agent"), "reviewer");
  EXPECT_EQ(Str(Arr(detail, "requests")[0], "model"), "claude-haiku-4-5");

  // With the facts, the model filter finds the routed model too; the plain listings keep to
  // the requested one.
  struct Case {
    // The answer names an opus model here too, so 0 hits for opus shows that the filter goes by
    // the requested and routed models, not by the answer's. HAIKU in capitals matches part of a
    // lower-case name.
    std::string query;
    size_t found;
  } cases[] = {
      {"summary=true&facts=true&model=HAIKU", 1},
      {"summary=true&facts=true&model=sonnet", 1},
      {"summary=true&facts=true&model=opus", 0},
      {"summary=true&model=haiku", 0},
      {"model=haiku", 0},
      {"summary=true&model=sonnet", 1},
  };
  for (const Case& c : cases) {
    json::Value page = Get(proxy.port(), "/api/requests?" + c.query);
    EXPECT_EQ(Arr(page, "requests").size(), c.found) << c.query;
    EXPECT_EQ(Num(page, "total"), static_cast<int64_t>(c.found)) << c.query;
  }
}

TEST_F(SessionsFixture, TitlesAndSnippetsSkipTheClientsBlocks) {
  StartProxy();
  // 114 bytes, longer than a title may be. "totals" ends at byte 97 and the ellipsis takes 3 bytes
  // in UTF-8, which makes exactly 100; with " match" the text alone would reach 103. "ledger" lies
  // beyond the cut, so a search for it has to use the whole prompt.
  const std::string words =
      "Rework the export of monthly invoices so that every line item carries its tax code and "
      "the totals match the ledger";
  // One user turn with two text blocks: the reminder the client adds and then the words the user
  // typed. The \n inside the raw strings reaches the proxy as a JSON escape.
  const std::string messages =
      R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>\nAttribution )"
      R"(rules\n</system-reminder>"},{"type":"text","text":")" +
      words + R"("}]}])";
  ASSERT_EQ(Post(MainRequest(messages, false), kSession), 200);
  json::Value list = Get(proxy.port(), "/api/sessions");
  ASSERT_EQ(Arr(list, "sessions").size(), 1u);
  const json::Value& s = Arr(list, "sessions")[0];
  EXPECT_EQ(Str(s, "firstPrompt"), words);
  // At most 100 bytes, ending at a whole word.
  EXPECT_EQ(Str(s, "title"),
            "Rework the export of monthly invoices so that every line item carries its tax code "
            "and the totals…");

  json::Value hits = Get(proxy.port(), "/api/requests?summary=true&q=ledger");
  ASSERT_EQ(Arr(hits, "requests").size(), 1u);
  const std::string snippet = Str(Arr(hits, "requests")[0], "snippet");
  // The bytes 2 and 3 enclose the matched word. A hex escape takes in every hex digit that
  // follows, so a search word beginning with a to f would need the literal split after \x02.
  EXPECT_NE(snippet.find("\x02ledger\x03"), std::string::npos) << snippet;
  EXPECT_EQ(snippet.find("Attribution"), std::string::npos) << snippet;
  // The reminder's text is left out of the index as well, not just out of the snippet.
  EXPECT_EQ(Num(Get(proxy.port(), "/api/requests?summary=true&q=attribution"), "total"), 0);
}

// A history in the layout before request facts: the table and its indexes only.
void WriteOldHistory(const std::string& path) {
  sqlite3* db = nullptr;
  // Opening creates the database file, so this must run before the proxy's first start.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string body =
      R"({"model":"claude-haiku-4-5","max_tokens":10,"messages":[{"role":"user","content":"old prompt about caching"}]})";
  const std::string response =
      R"({"statusCode":200,"headers":{},"body":)" +
      WholeAnswer("msg_old1", "claude-haiku-4-5", "old answer", 1000, 100) +
      R"(,"responseTime":120,"isStreaming":false,"completedAt":"2026-01-01T10:00:01Z"})";
  // A fixed copy of the old layout. Keep it as it is when the current schema changes, or the
  // backfill test would no longer start from an old history.
  const std::string sql =
      "CREATE TABLE requests (id TEXT PRIMARY KEY, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " method TEXT NOT NULL, endpoint TEXT NOT NULL, headers TEXT NOT NULL, body TEXT NOT NULL,"
      " user_agent TEXT, content_type TEXT, prompt_grade TEXT, response TEXT, model TEXT,"
      " original_model TEXT, routed_model TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
      "CREATE INDEX idx_timestamp ON requests(timestamp DESC);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db,
                "INSERT INTO requests (id, timestamp, method, endpoint, headers, "
                "body, user_agent, content_type, model, original_model, routed_model, response) "
                "VALUES (?, ?, 'POST', '/v1/messages', ?, ?, 'claude-cli/1.0', "
                "'application/json', 'claude-haiku-4-5', "
                "'claude-haiku-4-5', 'claude-haiku-4-5', ?)",
                -1, &stmt, nullptr),
            SQLITE_OK);
  // Three requests of one session, one second apart. Rows 0 and 1 share the same stored answer and
  // row 2 has none.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "old" + std::to_string(i);
    const std::string ts = "2026-01-01T10:00:0" + std::to_string(i) + "Z";
    // Stored headers map each name to a list of values; the session id has to be read from here,
    // as the old table has no column for it.
    const std::string headers = R"({"X-Claude-Code-Session-Id":["old-session"]})";
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on strings that
    // end with this round of the loop.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, headers.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    if (i == 2) {
      // The null must be bound explicitly: sqlite3_reset keeps the bindings, so row 2 would
      // otherwise be stored with the answer of row 1.
      sqlite3_bind_null(stmt, 5);  // never answered
    } else {
      sqlite3_bind_text(stmt, 5, response.c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  // Finalize before closing: sqlite3_close refuses with SQLITE_BUSY while a statement is still
  // open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(SessionsFixture, OldHistoryIsBackfilledAtStart) {
  WriteOldHistory(proxy.db_path());
  StartProxy();
  // The count includes the request that was never answered: it still has a session and a prompt to
  // fill in.
  EXPECT_NE(proxy.process().Stdout().find("Request facts filled in: 3 of 3"), std::string::npos)
      << proxy.process().Stdout();
  json::Value list = Get(proxy.port(), "/api/sessions");
  ASSERT_EQ(Arr(list, "sessions").size(), 1u) << proxy.process().Stdout();
  const json::Value& s = Arr(list, "sessions")[0];
  EXPECT_EQ(Str(s, "id"), "old-session");
  EXPECT_EQ(Num(s, "requests"), 3);
  EXPECT_EQ(Str(s, "firstTime"), "2026-01-01T10:00:00Z");
  // Two answered requests with 1000 input tokens each; the unanswered one adds none. The cost is
  // likewise twice 0.0015.
  EXPECT_EQ(Num(*s.Find("tokens"), "input"), 2000);
  EXPECT_NEAR(Num(s, "costUSD"), 2 * (1000 * 1 + 100 * 5) / 1e6, 1e-12);
  json::Value found = Get(proxy.port(), "/api/requests?summary=true&q=caching");
  // The prompt is in all three requests, while "answer" below occurs only in the two stored
  // answers, so both sides of an old request are indexed.
  EXPECT_EQ(Num(found, "total"), 3);
  json::Value answered = Get(proxy.port(), "/api/requests?summary=true&q=answer");
  EXPECT_EQ(Num(answered, "total"), 2);

  // A second start has nothing left to fill in.
  ASSERT_TRUE(proxy.Stop().has_value());
  // Started directly on the same directory, where the database and pricing.yaml from the first run
  // are still in place.
  ASSERT_TRUE(proxy.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}}));
  EXPECT_EQ(proxy.process().Stdout().find("Request facts filled in"), std::string::npos);
  // The session is still there, and once: the second start neither dropped nor doubled the
  // filled-in facts.
  EXPECT_EQ(Num(Get(proxy.port(), "/api/sessions"), "total"), 1);
}

}  // namespace
}  // namespace tapwise
