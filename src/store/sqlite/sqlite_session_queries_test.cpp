// The request facts kept beside the history: matching subagents to their Agent call in
// whichever order the records arrive, clearing, the full-text query's safety and the stats.
#include "store/sqlite/sqlite_session_queries.h"

#include <gtest/gtest.h>

#include <string>

#include "store/session_queries.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "store/sqlite/sqlite_test_rows.h"
#include "support/process.h"

namespace tapwise::store {
namespace {

using sqlite::SessionRequest;

// Drives a real store in a temporary directory through saving, answering, clearing and searching
// requests, and checks what the session queries then report. The fixture opens a fresh store for
// each test with one priced model; Save records a request and, if given, its answer, and Session
// reads the rows back. The JSON bodies fit together: the answer holding the Agent call has the
// prompt "scan it", which is also the user message of the subagent body, and the tests for
// subagents depend on that.
const std::string kSubagentBody =
    R"({"model":"claude-haiku-4-5","system":[{"type":"text","text":"cc_is_subagent=true"}],)"
    R"("tools":[{"name":"Read","input_schema":{}}],"messages":[{"role":"user","content":"scan it"}]})";
const std::string kMainBody =
    R"({"model":"claude-haiku-4-5","tools":[{"name":"Agent","input_schema":{}}],)"
    R"("messages":[{"role":"user","content":"start"}]})";

model::ResponseLog Answer(int status, const std::string& body, int64_t total_ms) {
  model::ResponseLog r;
  r.StatusCode = status;
  r.Body = body;
  r.ResponseTime = total_ms;
  // The first byte comes at half the total time, so an answer of 40 ms is expected to show a
  // ttfb_ms of 20.
  r.FirstByteTime = total_ms / 2;
  return r;
}

// The usage of 1000 input and 10 output tokens is what the cost and the session sums below are
// worked out from.
const std::string kAgentCallAnswer =
    R"({"id":"msg_p","model":"claude-haiku-4-5","stop_reason":"tool_use","content":[)"
    R"({"type":"tool_use","id":"toolu_1","name":"Agent","input":{"subagent_type":"Scanner",)"
    R"("prompt":"scan it"}}],"usage":{"input_tokens":1000,"output_tokens":10}})";

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DBPath = dir_.path() + "/requests.db";
    auto prices = std::make_shared<config::PriceTable>();
    // The prices are per million tokens, as the expected costs show: 1000 input and 10 output
    // tokens cost (1000 * 1 + 10 * 5) / 1e6 = 0.00105.
    prices->models["claude-haiku-4-5"] = config::ModelPrice{.input = 1, .output = 5};
    auto store = NewSQLiteStorageService(config_, prices);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a null
    // store_.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    ASSERT_NE(store_->Sessions(), nullptr);
  }

  // The request is taken by value, so adding the answer here leaves the caller's copy as it was.
  // Without an answer the row stays open, as for a request still in flight.
  void Save(model::RequestLog r, std::optional<model::ResponseLog> answer = std::nullopt) {
    ASSERT_TRUE(store_->SaveRequest(r));
    if (!answer) return;
    r.Response = std::move(answer);
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
  }

  std::vector<RequestFactsRow> Session(const std::string& id) {
    auto rows = store_->Sessions()->SessionRequests(id);
    EXPECT_TRUE(rows) << rows.error().message();
    // A failed read is recorded as a test failure and then gives an empty list, so tests use at()
    // or check the size before they index.
    return rows ? *rows : std::vector<RequestFactsRow>{};
  }

  testing::TempDir dir_;
  config::StorageConfig config_;
  // Declared after dir_ and so destroyed before it: the store is gone before the directory that
  // holds its database.
  std::unique_ptr<StorageService> store_;
};

TEST_F(FactsTest, SubagentSavedBeforeTheParentsAnswerIsMatchedWhenItsOwnAnswerArrives) {
  model::RequestLog parent = SessionRequest("p", "s", kMainBody, 1);
  Save(parent);
  // The subagent starts before the parent's answer was recorded.
  model::RequestLog sub = SessionRequest("c", "s", kSubagentBody, 2);
  Save(sub);
  // With no Agent call recorded yet, the row can only carry the general name "subagent".
  EXPECT_EQ(Session("s").at(1).agent, "subagent");
  parent.Response = Answer(200, kAgentCallAnswer, 40);
  ASSERT_TRUE(store_->UpdateRequestWithResponse(parent));
  sub.Response = Answer(200, R"({"id":"msg_c","usage":{"input_tokens":10,"output_tokens":2}})", 8);
  // The parent's answer is stored by now, so this update has a call to match and the row takes its
  // type "Scanner" and its id "toolu_1".
  ASSERT_TRUE(store_->UpdateRequestWithResponse(sub));

  auto rows = Session("s");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].agent, "main");
  EXPECT_EQ(rows[0].ttfb_ms, 20);
  EXPECT_DOUBLE_EQ(*rows[0].cost_usd, (1000 * 1 + 10 * 5) / 1e6);
  ASSERT_EQ(rows[0].agent_calls.size(), 1u);
  EXPECT_EQ(rows[0].agent_calls[0].first, "toolu_1");
  EXPECT_EQ(rows[1].agent, "Scanner");
  EXPECT_EQ(rows[1].parent_tool_use_id, "toolu_1");
  EXPECT_EQ(rows[1].message_id, "msg_c");

  // The session's sums follow every update of its rows.
  auto sessions = store_->Sessions()->ListSessions({});
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->rows.size(), 1u);
  const SessionSummary& s = sessions->rows[0];
  EXPECT_EQ(s.requests, 2);
  // Both answers add up: 1000 + 10 input tokens, and 10 + 2 output tokens on the next line.
  EXPECT_EQ(s.tokens.input, 1010);
  EXPECT_EQ(s.tokens.output, 12);
  EXPECT_DOUBLE_EQ(s.cost_usd, (1010 * 1 + 12 * 5) / 1e6);
  EXPECT_EQ(s.first_time, "2025-01-01T10:00:01Z");
  EXPECT_EQ(s.last_time, "2025-01-01T10:00:02Z");
  // The agents come in the order of their first request, second 1 for main and second 2 for the
  // subagent.
  EXPECT_EQ(s.agents, (std::vector<std::string>{"main", "Scanner"}));
}

TEST_F(FactsTest, AgentCallsOfAnotherSessionDoNotMatch) {
  model::RequestLog parent = SessionRequest("p", "s1", kMainBody, 1);
  Save(parent, Answer(200, kAgentCallAnswer, 40));
  // The prompt is the same as in the parent's call, so the session id is all that keeps the two
  // apart.
  Save(SessionRequest("c", "s2", kSubagentBody, 2), Answer(200, "{}", 5));
  EXPECT_EQ(Session("s2").at(0).agent, "subagent");
  EXPECT_EQ(Session("s2").at(0).parent_tool_use_id, "");
}

TEST_F(FactsTest, ClearingRemovesFactsAndSearchEntries) {
  Save(SessionRequest("a", "s", kMainBody, 1), Answer(200, kAgentCallAnswer, 4));
  ASSERT_TRUE(store_->ClearRequests());
  EXPECT_TRUE(Session("s").empty());
  auto found = store_->SettledSearch().queries->FindRequests(RequestFilter{.q = "start"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 0);
  auto sessions = store_->Sessions()->ListSessions({});
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->total, 0);
  // A new request after the clear is found again.
  Save(SessionRequest("b", "s", kMainBody, 2));
  found = store_->SettledSearch().queries->FindRequests(RequestFilter{.q = "start"});
  ASSERT_TRUE(found);
  // The new request has the same text as the cleared one, so finding only "b" also shows that no
  // entry of "a" was left behind.
  EXPECT_EQ(found->rows, std::vector<std::string>{"b"});
}

// The one stored text contains the word AND but not OR, hence 1 and 0 hits: neither is taken as an
// operator. In lex* the star is quoted too, so it does not find lexer as a prefix search would.
TEST_F(FactsTest, SearchTextIsTakenAsWordsWhateverItHolds) {
  Save(SessionRequest(
      "a", "s", R"({"messages":[{"role":"user","content":"fix the \"parser\" AND lexer"}]})", 1));
  struct Case {
    const char* q;
    int64_t hits;
  } cases[] = {
      {"parser", 1},    {"PARSER lexer", 1},
      {"\"parser", 1},  {"parser\"", 1},
      {"AND", 1},       {"OR", 0},
      {"NEAR(a b)", 0}, {"lex*", 0},
      {"(", 0},         {"'; DROP TABLE requests; --", 0},
      {"   ", 0},
  };
  for (const Case& c : cases) {
    auto found = store_->SettledSearch().queries->FindRequests(RequestFilter{.q = c.q});
    ASSERT_TRUE(found) << c.q << ": " << found.error().message();
    EXPECT_EQ(found->total, c.hits) << c.q;
  }
  // The request is still there after the search text that spells out a DROP TABLE.
  auto all = store_->GetAllRequests("all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(FullTextQueryTest, EachWordBecomesAQuotedPhrase) {
  EXPECT_EQ(sqlite::FullTextQuery("a b"), "\"a\" \"b\"");
  // The word "hi" brings its own quotes: each is doubled and the phrase adds one more on either
  // side, which makes three. The blanks around the words add nothing.
  EXPECT_EQ(sqlite::FullTextQuery("  say \"hi\"\t"), "\"say\" \"\"\"hi\"\"\"");
  EXPECT_EQ(sqlite::FullTextQuery(""), "");
}

TEST_F(FactsTest, StatsCountLatencyOfSuccessfulRequestsOnly) {
  for (int i = 0; i < 4; ++i) {
    Save(SessionRequest("ok" + std::to_string(i), "s", kMainBody, i),
         Answer(200, R"({"usage":{"input_tokens":1,"output_tokens":1}})", 100 * (i + 1)));
  }
  // A fast refusal must not pull the latency figures down.
  Save(SessionRequest("limited", "s", kMainBody, 5), Answer(429, "", 1));
  auto stats = store_->Sessions()->GetStats("", "");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total.requests, 5);
  EXPECT_EQ(stats->total.errors, 1);
  // The second of the four sorted times is the median, and the 95th percentile rounds up to the
  // fourth. First bytes are half of these, 50 to 200, so their median is 100.
  EXPECT_EQ(stats->total.total_p50, 200);  // of 100, 200, 300, 400
  EXPECT_EQ(stats->total.total_p95, 400);
  EXPECT_EQ(stats->total.ttfb_p50, 100);
  // Each of the four answers costs 1 * 1 + 1 * 5 = 6 millionths; the refused request adds nothing.
  EXPECT_DOUBLE_EQ(stats->total.cost_usd, 4 * 6 / 1e6);
  ASSERT_EQ(stats->by_day.size(), 1u);
  EXPECT_EQ(stats->by_day[0].key, "2025-01-01");
  auto later = store_->Sessions()->GetStats("2025-01-01T10:00:03Z", "");
  ASSERT_TRUE(later);
  // The start time is inclusive: the request of second 3 and the refused one of second 5 remain.
  EXPECT_EQ(later->total.requests, 2);
}

}  // namespace
}  // namespace tapwise::store
