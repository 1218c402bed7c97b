// The history commands against a running proxy: a client session (a main agent whose answer
// starts a subagent, the subagent, a 429) and a second session go through the built proxy,
// then `tapwise requests|show|sessions|stats|export|diff|prune` read them back as tables and
// as JSON; and the errors a person meets: Tapwise not running, a wrong token, a bad flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::ReceivedRequest;
using testing::Script;

constexpr char kSession[] = "c11a0000-session-main";
constexpr char kOtherSession[] = "c11b0000-session-other";
constexpr char kSubPrompt[] = "List the parsers";
constexpr char kTools[] = R"([{"name":"Agent","input_schema":{"type":"object"}}])";

std::string MainRequest(const std::string& text) {
  return std::string(R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":")") +
         std::string(5000, 'x') + R"(","tools":)" + kTools +
         R"(,"messages":[{"role":"user","content":")" + text + R"("}]})";
}

std::string SubagentRequest() {
  return std::string(R"({"model":"claude-haiku-4-5","max_tokens":512,"system":[)") +
         R"({"type":"text","text":"x-anthropic-billing-header: cc_is_subagent=true"}],"tools":)" +
         kTools + R"(,"messages":[{"role":"user","content":")" + kSubPrompt + R"("}]})";
}

std::string Message(const std::string& id, const std::string& model, const std::string& content) {
  return R"({"id":")" + id + R"(","type":"message","role":"assistant","model":")" + model +
         R"(","content":)" + content +
         R"(,"stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":10}})";
}

Script Answer(const ReceivedRequest& r) {
  if (r.body.find("cc_is_subagent=true") != std::string::npos) {
    return Script::Json(200, Message("msg_sub", "claude-haiku-4-5",
                                     R"([{"type":"text","text":"lexer and parser"}])"));
  }
  if (r.body.find("rate me") != std::string::npos) {
    return Script::Json(429, R"({"type":"error","error":{"type":"rate_limit_error",)"
                             R"("message":"slow down"}})");
  }
  if (r.body.find("refactor") != std::string::npos) {
    return Script::Json(
        200, Message("msg_other", "claude-opus-4-5", R"([{"type":"text","text":"refactored"}])"));
  }
  return Script::Json(
      200,
      Message("msg_main", "claude-sonnet-4-5",
              std::string(R"([{"type":"tool_use","id":"toolu_c1","name":"Agent",)") +
                  R"("input":{"subagent_type":"Explore","prompt":")" + kSubPrompt + R"("}}])"));
}

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new FakeUpstream(testing::ScriptHandler(Answer));
    proxy_ = new ProxyProcess();
    ASSERT_TRUE(proxy_->Start({{"ANTHROPIC_FORWARD_URL", upstream_->url()}}))
        << proxy_->process().Stdout() << proxy_->process().Stderr();
    ASSERT_EQ(Post(*proxy_, MainRequest("find the parsers"), kSession), 200);
    ASSERT_EQ(Post(*proxy_, SubagentRequest(), kSession), 200);
    ASSERT_EQ(Post(*proxy_, MainRequest("rate me"), kSession), 429);
    ASSERT_EQ(Post(*proxy_, MainRequest("refactor the lexer"), kOtherSession), 200);
  }

  static void TearDownTestSuite() {
    delete proxy_;
    delete upstream_;
  }

  static int Post(ProxyProcess& proxy, const std::string& body, const std::string& session) {
    auto resp = testing::DoRequest(proxy.port(), "POST", "/v1/messages",
                                   {{"Host", "localhost"},
                                    {"Content-Type", "application/json"},
                                    {"x-api-key", "sk-test"},
                                    {"X-Claude-Code-Session-Id", session}},
                                   body, 20s);
    return resp ? resp->status : 0;
  }

  static std::string Url(const ProxyProcess& proxy) {
    return "http://127.0.0.1:" + std::to_string(proxy.port());
  }

  // Runs `tapwise <args>` from the proxy's directory, off a terminal.
  static CliRun Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const ProxyProcess* proxy = nullptr) {
    if (proxy == nullptr) proxy = proxy_;
    auto full = testing::BaseEnv(proxy->home());
    full["TAPWISE_URL"] = Url(*proxy);
    full["DB_PATH"] = proxy->db_path();
    for (auto& [k, v] : env) full[k] = v;
    const std::string link = proxy->dir().path() + "/bin/tapwise";
    testing::Process p(testing::ProcessOptions{
        .program = link, .argv0 = link, .cwd = proxy->dir().path(), .env = full, .args = args});
    CliRun run;
    run.status = p.Wait(20s).value_or(-1);
    run.out = p.Stdout();
    run.err = p.Stderr();
    return run;
  }

  static json::Value Json(const CliRun& run) {
    auto v = json::Parse(run.out);
    EXPECT_TRUE(v.has_value()) << run.out << run.err;
    return v ? *v : json::Value();
  }

  // The request ids of `requests --json`, newest first.
  static std::vector<std::string> Ids(const CliRun& run) {
    std::vector<std::string> ids;
    const json::Value v = Json(run);
    if (const json::Value* list = v.Find("requests"); list && list->is_array()) {
      for (const json::Value& r : list->as_array()) ids.push_back(*r.FindString("id"));
    }
    return ids;
  }

  static FakeUpstream* upstream_;
  static ProxyProcess* proxy_;
};

FakeUpstream* CliTest::upstream_ = nullptr;
ProxyProcess* CliTest::proxy_ = nullptr;

TEST_F(CliTest, RequestFiltersKeepTheMatchingRequests) {
  const CliRun all = Run({"requests", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  const std::vector<std::string> ids = Ids(all);
  ASSERT_EQ(ids.size(), 4u);  // newest first: other, 429, subagent, main
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"--session", kSession}, {ids[1], ids[2], ids[3]}},
      {{"--session=" + std::string(kOtherSession)}, {ids[0]}},
      {{"--agent", "Explore"}, {ids[2]}},
      {{"--status", "error"}, {ids[1]}},
      {{"--model", "opus"},
       {}},  // the requested model filters: every request asked for sonnet or haiku
      {{"--model", "haiku"}, {ids[2]}},
      {{"-q", "refactor"}, {ids[0]}},
      {{"--limit", "2"}, {ids[0], ids[1]}},
      {{"--session", kSession, "--status", "ok"}, {ids[2], ids[3]}},
      {{"--since", "1d"}, ids},
      {{"--until", "2000-01-01"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"requests", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    const CliRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Ids(run), c.expected);
  }
}

TEST_F(CliTest, TablesAreAlignedAndPlainOffATerminal) {
  const CliRun run = Run({"requests", "--session", kSession});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no colour off a terminal";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(run.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5u) << run.out;  // titles, three requests, the count
  const size_t id_column = lines[0].find("ID");
  const size_t model_column = lines[0].find("MODEL");
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i].find("claude-"), model_column) << lines[i];
    EXPECT_EQ(lines[i].find_first_not_of(' ', id_column), id_column) << lines[i];
  }
  EXPECT_NE(lines[3].find("find the parsers"), std::string::npos);
  EXPECT_NE(lines[1].find("429"), std::string::npos);
  EXPECT_EQ(lines[4], "3 of 3 requests");

  const CliRun sessions = Run({"sessions"});
  ASSERT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_NE(sessions.out.find(kSession), std::string::npos);
  EXPECT_NE(sessions.out.find("main,Explore"), std::string::npos) << sessions.out;

  const CliRun stats = Run({"stats", "--by", "agent", "--since", "7d"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.out.rfind("AGENT", 0), 0u) << stats.out;
  EXPECT_NE(stats.out.find("Explore"), std::string::npos);
  EXPECT_NE(stats.out.find("total"), std::string::npos);
  const json::Value stats_json = Json(Run({"stats", "--json"}));
  ASSERT_NE(stats_json.Find("total"), nullptr);
  EXPECT_EQ(stats_json.Find("total")->Find("requests")->as_number(), 4);
}

// On a terminal (a pseudo-terminal from util-linux's script) the titles are bold and the
// statuses coloured, unless NO_COLOR is set.
TEST_F(CliTest, ColourOnlyOnATerminalWithoutNoColor) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "util-linux script is missing";
  const std::string command = proxy_->dir().path() + "/bin/tapwise requests --url " + Url(*proxy_);
  struct Case {
    std::string no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE("NO_COLOR=" + c.no_color);
    auto env = testing::BaseEnv(proxy_->home());
    env["NO_COLOR"] = c.no_color;
    env["TERM"] = "xterm";
    testing::Process p(testing::ProcessOptions{.program = "/usr/bin/script",
                                               .cwd = proxy_->dir().path(),
                                               .env = env,
                                               .args = {"-qec", command, "/dev/null"}});
    ASSERT_EQ(p.Wait(20s).value_or(-1), 0) << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find("find the parsers"), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("\x1b[1mTIME") != std::string::npos, c.coloured) << p.Stdout();
    EXPECT_EQ(p.Stdout().find("\x1b[31m") != std::string::npos, c.coloured) << p.Stdout();
  }
}

TEST_F(CliTest, ShowGivesTheFactsPromptAndAnswer) {
  const std::vector<std::string> ids = Ids(Run({"requests", "--json", "--agent", "Explore"}));
  ASSERT_EQ(ids.size(), 1u);
  const CliRun table = Run({"show", ids[0]});
  ASSERT_EQ(table.status, 0) << table.err;
  for (const char* part : {"Explore", kSession, "200", kSubPrompt, "lexer and parser", "msg_sub"}) {
    EXPECT_NE(table.out.find(part), std::string::npos) << part << " in\n" << table.out;
  }
  const json::Value v = Json(Run({"show", ids[0], "--json"}));
  ASSERT_NE(v.Find("request"), nullptr);
  EXPECT_EQ(*v.Find("request")->FindString("requestId"), ids[0]);
  ASSERT_NE(v.Find("facts"), nullptr);
  EXPECT_EQ(*v.Find("facts")->FindString("agent"), "Explore");
}

TEST_F(CliTest, ExportDiffAndPruneThroughTheRunningProxy) {
  const CliRun exported = Run({"export", "--format", "jsonl", "--session", kSession});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 3) << exported.out;
  EXPECT_NE(exported.out.find(kSubPrompt), std::string::npos);
  const CliRun har = Run({"export", "--format", "har", "--agent", "Explore"});
  ASSERT_EQ(har.status, 0) << har.err;
  EXPECT_NE(Json(har).Find("log"), nullptr);

  const std::vector<std::string> ids = Ids(Run({"requests", "--json", "--session", kSession}));
  ASSERT_EQ(ids.size(), 3u);
  const CliRun diff = Run({"diff", ids[0], "--against", ids[2], "--json"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(*Json(diff).FindString("against"), ids[2]);
  const CliRun table = Run({"diff", ids[0], "--against", ids[2]});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("identical"), std::string::npos) << table.out;

  // A history of its own, so the requests the other tests read stay.
  ProxyProcess own;
  ASSERT_TRUE(own.Start({{"ANTHROPIC_FORWARD_URL", upstream_->url()}}));
  ASSERT_EQ(Post(own, MainRequest("find the parsers"), kSession), 200);
  ASSERT_EQ(Post(own, MainRequest("refactor the lexer"), kOtherSession), 200);
  const CliRun pruned = Run({"prune", "--session", kOtherSession}, {}, &own);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "Deleted 1 requests\n");
  EXPECT_EQ(Ids(Run({"requests", "--json"}, {}, &own)).size(), 1u);
  const CliRun old = Run({"prune", "--before", "30d"}, {}, &own);
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.out, "Deleted 0 requests\n");
}

TEST_F(CliTest, AFailedRequestSaysWhyItFailed) {
  // A history of its own, whose upstream refuses every connection.
  ProxyProcess own;
  ASSERT_TRUE(own.Start({{"ANTHROPIC_FORWARD_URL", "http://127.0.0.1:1"}}));
  ASSERT_EQ(Post(own, MainRequest("find the parsers"), kSession), 500);
  const CliRun run = Run({"requests", "--status", "error"}, {}, &own);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("500 forward"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 of 1 requests"), std::string::npos) << run.out;
}

TEST_F(CliTest, UsageErrorsExitTwoAndSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"requests", "--bogus"}, "unknown flag --bogus"},
      {{"requests", "--limit"}, "--limit needs a value"},
      {{"requests", "--limit", "0"}, "--limit must be a whole number above 0"},
      {{"requests", "--status", "broken"}, "--status must be ok or error"},
      {{"requests", "--since", "yesterday"}, "--since must be a duration"},
      {{"requests", "--json", "--json"}, "--json is given twice"},
      {{"show"}, "needs exactly one request ID"},
      {{"stats", "--by", "week"}, "--by must be model, agent, day or user"},
      {{"export", "--format", "csv"}, "--format must be jsonl or har"},
      {{"prune"}, "--before 30d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliRun run = Run(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const CliRun help = Run({"requests", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tapwise requests"), std::string::npos);
}

TEST_F(CliTest, FailuresExitOneAndSayWhatToDo) {
  const CliRun missing = Run({"show", "no-such-request"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no request no-such-request"), std::string::npos) << missing.err;

  // Nothing listens on this port: the person is told how to start Tapwise.
  const CliRun away =
      Run({"requests"}, {{"TAPWISE_URL", ""}, {"PORT", std::to_string(testing::FreePort())}});
  EXPECT_EQ(away.status, 1);
  EXPECT_NE(away.err.find("not running at http://localhost:"), std::string::npos) << away.err;
  EXPECT_NE(away.err.find("start it with `make run` or `tapwise`"), std::string::npos);
  const CliRun flag =
      Run({"sessions", "--url", "http://127.0.0.1:" + std::to_string(testing::FreePort())});
  EXPECT_EQ(flag.status, 1);
  EXPECT_NE(flag.err.find("not running"), std::string::npos) << flag.err;
}

TEST_F(CliTest, TheTokenComesFromTheVariableOrTheTokenFile) {
  ProxyProcess guarded;
  ASSERT_TRUE(
      guarded.Start({{"ANTHROPIC_FORWARD_URL", upstream_->url()}, {"REQUIRE_TOKEN", "true"}}))
      << guarded.process().Stdout() << guarded.process().Stderr();
  // The proxy generated its token file beside the database; the command reads it there.
  const CliRun from_file = Run({"requests", "--json"}, {}, &guarded);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  const CliRun wrong = Run({"requests"}, {{"TAPWISE_TOKEN", "not-the-token"}}, &guarded);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("refused the access token"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("TAPWISE_TOKEN"), std::string::npos);
  const CliRun no_file =
      Run({"requests"}, {{"DB_PATH", guarded.dir().path() + "/elsewhere/r.db"}}, &guarded);
  EXPECT_EQ(no_file.status, 1);
  EXPECT_NE(no_file.err.find("refused the access token"), std::string::npos) << no_file.err;
}

// export, diff and prune against a stand-in that answers as the history API does, so that
// what the commands send and how they print is checked on its own.
class CliAgainstStandInTest : public CliTest {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}

  void SetUp() override {
    std::filesystem::create_directories(place_.dir().path() + "/bin");
    std::filesystem::create_symlink(TAPWISE_BINARY, place_.dir().path() + "/bin/tapwise");
  }

  // Runs the command against the stand-in (the proxy's directory serves as the place to run).
  CliRun RunAgainst(const FakeUpstream& standin, std::vector<std::string> args) {
    args.push_back("--url");
    args.push_back(standin.url());
    return Run(args, {}, &place_);
  }

  ProxyProcess place_;  // not started: its directory and the link to the program
};

Script StandIn(const ReceivedRequest& r, bool deletes_partially) {
  if (r.target.starts_with("/api/export")) {
    if (!deletes_partially) return Script::Json(404, R"({"error":"Not found"})");
    return Script::Text(200, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n", "application/x-ndjson");
  }
  if (r.method == "DELETE")
    return Script::Json(200, R"({"deleted":3,"message":"Deleted 3 requests"})");
  if (r.target.find("/diff") != std::string::npos) {
    return Script::Json(200, R"({"id":"b","against":"a","identical":false,"cacheBroken":true,)"
                             R"("summary":"the system prompt changed at byte 120"})");
  }
  return Script::Json(404, R"({"error":"Request not found"})");
}

TEST_F(CliAgainstStandInTest, ExportWritesTheAnswerAsItCameWithTheFiltersAsked) {
  FakeUpstream standin([](const ReceivedRequest& r) { return StandIn(r, true); });
  const CliRun run =
      RunAgainst(standin, {"export", "--format", "har", "--session", "s 1", "--status", "error"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  ASSERT_EQ(standin.RequestCount(), 1u);
  EXPECT_EQ(standin.Requests()[0].target, "/api/export?format=har&session=s%201&status=error");

  const CliRun diff = RunAgainst(standin, {"diff", "b", "--against", "a"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(standin.Requests()[1].target, "/api/requests/b/diff?against=a");
  EXPECT_NE(diff.out.find("cacheBroken  true"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("the system prompt changed at byte 120"), std::string::npos);
  const CliRun diff_json = RunAgainst(standin, {"diff", "b", "--json"});
  EXPECT_EQ(diff_json.status, 0);
  EXPECT_NE(diff_json.out.find("\"cacheBroken\":true"), std::string::npos);
}

TEST_F(CliAgainstStandInTest, PruneDeletesOnlyWhereTapwiseDeletesPartially) {
  FakeUpstream current([](const ReceivedRequest& r) { return StandIn(r, true); });
  const CliRun pruned = RunAgainst(current, {"prune", "--before", "2025-01-31"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "Deleted 3 requests\n");
  ASSERT_EQ(current.RequestCount(), 2u);
  EXPECT_EQ(current.Requests()[1].method, "DELETE");
  EXPECT_EQ(current.Requests()[1].target, "/api/requests?before=2025-01-31T00%3A00%3A00Z");

  // An older Tapwise clears everything on any DELETE: it is never sent one.
  FakeUpstream older([](const ReceivedRequest& r) { return StandIn(r, false); });
  const CliRun refused = RunAgainst(older, {"prune", "--session", "s1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("nothing was deleted"), std::string::npos) << refused.err;
  for (const ReceivedRequest& r : older.Requests()) EXPECT_NE(r.method, "DELETE");
}

}  // namespace
}  // namespace tapwise
