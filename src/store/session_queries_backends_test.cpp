// Sessions, search and stats over the request facts, checked on both engines with the same
// fixture and the same table of cases: a main agent whose answer starts a subagent, the
// subagent, a 429, and a second member's session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/open_storage.h"
#include "store/session_queries.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

model::RequestLog Request(const std::string& id, const std::string& session,
                          const std::string& user, const std::string& body, int second) {
  model::RequestLog r;
  r.RequestID = id;
  // The tens of second pick the day and its units the second after 10:00, so 1 gives
  // 2025-01-01T10:00:01Z and 12 gives 2025-01-02T10:00:02Z. A larger number is a later request as
  // long as it stays within 0 to 89; at 90 the day would get a third digit.
  r.Timestamp = "2025-01-0" + std::to_string(1 + second / 10) + "T10:00:0" +
                std::to_string(second % 10) + "Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  // The session id reaches the store through this header alone; no other field of the record names
  // it.
  r.Headers = {{"X-Claude-Code-Session-Id", {session}}};
  r.Body = body;
  // All three model fields start out equal, so a test that needs routing to differ changes
  // RoutedModel afterwards.
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.UserAgent = "cli";
  r.ContentType = "application/json";
  r.User = user;
  return r;
}

// The history holds "ancient" in an earlier turn only: it is not searchable here.
const std::string kMainBody =
    R"({"model":"claude-haiku-4-5","tools":[{"name":"Agent","input_schema":{}}],"messages":[)"
    R"({"role":"user","content":"ancient words"},{"role":"assistant","content":"ok"},)"
    R"({"role":"user","content":[{"type":"text","text":"<system-reminder>Attribution for git )"
    R"(commits</system-reminder>"},{"type":"text","text":"refactor the parser"}]}]})";
// The prompt "scan it" repeats the prompt of the Agent call in kAgentCallAnswer, and the system
// text marks the request as a subagent's. The tests expect this request to be tied to that call
// and named Scanner, so change the two texts together.
const std::string kSubagentBody =
    R"({"model":"claude-haiku-4-5","system":[{"type":"text","text":"cc_is_subagent=true"}],)"
    R"("tools":[{"name":"Read","input_schema":{}}],"messages":[{"role":"user","content":[)"
    R"({"type":"text","text":"<system-reminder>\n# Environment\n</system-reminder>"},)"
    R"({"type":"text","text":"<system-reminder>You are powered by Haiku 4.5.</system-reminder>\n"},)"
    R"({"type":"text","text":"scan it"}]}]})";
// Nothing here marks a subagent, so this request counts under "main" in the stats by agent.
const std::string kRetryBody =
    R"({"model":"claude-haiku-4-5","tools":[{"name":"Read","input_schema":{}}],)"
    R"("messages":[{"role":"user","content":"again please"}]})";
// Later tests reuse this body for other users and sessions. The searches that expect "changelog"
// in s2 alone hold because they run before such records are saved.
const std::string kBobBody =
    R"({"model":"claude-haiku-4-5","tools":[{"name":"Read","input_schema":{}}],)"
    R"("messages":[{"role":"user","content":"write the changelog"}]})";

// One answer feeds several checks: the text is what the search for "delegating scanner" finds,
// toolu_1 and Scanner are the link to the subagent, and the usage gives the cost and cache sums.
const std::string kAgentCallAnswer =
    R"({"id":"msg_p","model":"claude-haiku-4-5","stop_reason":"tool_use","content":[)"
    R"({"type":"text","text":"delegating to a scanner"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"Agent","input":{"subagent_type":"Scanner",)"
    R"("prompt":"scan it"}}],"usage":{"input_tokens":1000,"output_tokens":10,)"
    R"("cache_read_input_tokens":200}})";
// The file path stands only inside a tool's input, which makes "lexer" a test that tool inputs are
// searchable.
const std::string kSubagentAnswer =
    R"({"id":"msg_c","content":[{"type":"tool_use","id":"toolu_2","name":"Read",)"
    R"("input":{"file_path":"lexer.cpp"}}],"usage":{"input_tokens":10,"output_tokens":2}})";
const std::string kBobAnswer = R"({"id":"msg_b","content":[{"type":"text","text":"done"}],)"
                               R"("usage":{"input_tokens":100,"output_tokens":20}})";

// The first byte comes at half the total time, so an expected ttfb can be read off the total: 40
// ms gives 20 ms.
model::ResponseLog Answer(int status, const std::string& body, int64_t total_ms) {
  model::ResponseLog r;
  r.StatusCode = status;
  r.Body = body;
  r.ResponseTime = total_ms;
  r.FirstByteTime = total_ms / 2;
  return r;
}

// GoogleTest builds a new fixture for every test and engine, so records a test adds through its
// own store_ are not part of another test's expected sums.
class SessionQueriesTest : public ::testing::TestWithParam<Backend> {
 protected:
  SessionQueriesTest() : history_(GetParam()) {}

  void SetUp() override {
    store_ = OpenPriced(history_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use store_
    // without checking it again.
    ASSERT_NE(store_, nullptr);
    ASSERT_NE(store_->Sessions(), nullptr);
    // The main agent's request and answer are saved before the subagent's request, so the Agent
    // call is already known when the request it started arrives.
    Save(Request("p", "s1", "alice", kMainBody, 1), Answer(200, kAgentCallAnswer, 40));
    Save(Request("c", "s1", "alice", kSubagentBody, 2), Answer(200, kSubagentAnswer, 8));
    Save(Request("e", "s1", "alice", kRetryBody, 3),
         Answer(429, R"({"type":"error","error":{"type":"rate_limit_error"}})", 2));
    Save(Request("b", "s2", "bob", kBobBody, 12), Answer(200, kBobAnswer, 100));
    // The queries count on all four records being written, so the fixture waits for the store, for
    // ten seconds at most.
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  // A record is saved in two steps, the request first and then the same record with its answer
  // attached. A failed ASSERT leaves only this helper, not the caller, though the failure still
  // counts against the test.
  void Save(model::RequestLog r, model::ResponseLog answer) {
    ASSERT_TRUE(store_->SaveRequest(r));
    r.Response = std::move(answer);
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
  }

  // Settled for searches too.
  SessionQueries& Q() { return *store_->SettledSearch().queries; }

  // Declared before store_ because members are destroyed in reverse order: the store closes before
  // the history it was opened on goes away.
  BackendHistory history_;
  std::unique_ptr<StorageService> store_;
};

TEST_P(SessionQueriesTest, ASessionsRequestsCarryTheirFactsAndTheSubagentLink) {
  auto rows = Q().SessionRequests("s1");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // Rows of one session come oldest first (p, c, e), the reverse of what FindRequests returns for
  // the same session.
  const RequestFactsRow& main = (*rows)[0];
  EXPECT_EQ(main.id, "p");
  EXPECT_EQ(main.agent, "main");
  EXPECT_EQ(main.user, "alice");
  EXPECT_EQ(main.ttfb_ms, 20);
  EXPECT_EQ(main.total_ms, 40);
  EXPECT_EQ(main.stop_reason, "tool_use");
  EXPECT_EQ(main.message_id, "msg_p");
  EXPECT_EQ(main.cache_read_tokens, 200);
  // The preview is the user's own text of the last turn; the system-reminder block before it and
  // the earlier turn are left out.
  EXPECT_EQ(main.preview, "refactor the parser");
  EXPECT_EQ(main.is_streaming, false);
  ASSERT_TRUE(main.cost_usd.has_value());
  // Per million tokens, input costs 1, cache reads 0.1 and output 5: 1000 + 20 + 50 = 1070, so the
  // cost is 0.00107.
  EXPECT_NEAR(*main.cost_usd, (1000 * 1 + 200 * 0.1 + 10 * 5) / 1e6, 1e-12);
  ASSERT_EQ(main.agent_calls.size(), 1u);
  // Each call pairs the tool use id with the subagent_type of its input. The id is the one the
  // subagent's row names as its parent below.
  EXPECT_EQ(main.agent_calls[0], std::make_pair(std::string("toolu_1"), std::string("Scanner")));
  EXPECT_EQ((*rows)[1].agent, "Scanner");
  EXPECT_EQ((*rows)[1].parent_tool_use_id, "toolu_1");
  EXPECT_EQ((*rows)[2].status_code, 429);
  // The 429 brought no usage, so its cost is absent rather than 0.
  EXPECT_FALSE((*rows)[2].cost_usd.has_value());

  // An unknown session is an empty result, not an error.
  auto unknown = Q().SessionRequests("nope");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_P(SessionQueriesTest, SessionsAreListedNewestFirstWithTheirSums) {
  struct Case {
    SessionFilter filter;
    std::vector<std::string> ids;
    int64_t total;
  };
  // The total counts every matching session, whatever page is asked for: page 3 with a limit of 1
  // has no rows but still reports 2. Filters narrow each other, so alice together with bob's word
  // finds nothing.
  const Case cases[] = {
      {{}, {"s2", "s1"}, 2},
      {{.user = "alice"}, {"s1"}, 1},
      {{.user = "carol"}, {}, 0},
      {{.q = "changelog"}, {"s2"}, 1},  // a word of a request
      {{.q = "scanner"}, {"s1"}, 1},    // a word of an answer
      {{.q = "s"}, {"s2", "s1"}, 2},    // an id prefix
      {{.q = "ancient"}, {}, 0},        // only in the repeated history
      {{.user = "alice", .q = "changelog"}, {}, 0},
      {{.page = 2, .limit = 1}, {"s1"}, 2},
      {{.page = 3, .limit = 1}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.q + "/" + c.filter.user + "/" + std::to_string(c.filter.page));
    auto page = Q().ListSessions(c.filter);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> ids;
    for (const SessionSummary& s : page->rows) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->total, c.total);
  }
  auto all = Q().ListSessions({});
  ASSERT_TRUE(all && all->rows.size() == 2);
  // s2 is a day newer and takes the first place, which leaves s1 in the second.
  const SessionSummary& s1 = all->rows[1];
  EXPECT_EQ(s1.requests, 3);
  EXPECT_EQ(s1.errors, 1);
  // The sums run over all three requests of s1: 1000 from the main agent, 10 from the subagent and
  // nothing from the 429.
  EXPECT_EQ(s1.tokens.input, 1010);
  EXPECT_EQ(s1.tokens.output, 12);
  EXPECT_EQ(s1.tokens.cache_read, 200);
  EXPECT_NEAR(s1.cost_usd, (1010 + 20 + 12 * 5) / 1e6, 1e-12);
  EXPECT_EQ(s1.first_time, "2025-01-01T10:00:01Z");
  // The last request of the session is the 429, so failed requests move the session's times too.
  EXPECT_EQ(s1.last_time, "2025-01-01T10:00:03Z");
  // The main agent comes first here, as its request did; a plain byte sort would put Scanner ahead
  // of it, as by_agent in the stats does.
  EXPECT_EQ(s1.agents, (std::vector<std::string>{"main", "Scanner"}));
  EXPECT_EQ(s1.first_prompt, "refactor the parser");
}

TEST_P(SessionQueriesTest, RequestsAreFoundByEveryFilterTogether) {
  struct Case {
    RequestFilter filter;
    std::vector<std::string> ids;
    int64_t total;
  };
  // Ids are expected newest first. With four records and a limit of 3, page 1 would hold b, e and
  // c, so page 2 holds p alone while the total stays 4. The model filter ignores case and matches
  // a part of the name.
  const Case cases[] = {
      {{.session = "s1"}, {"e", "c", "p"}, 3},
      {{.user = "bob"}, {"b"}, 1},
      {{.user = "alice", .status = "ok"}, {"c", "p"}, 2},
      {{.status = "error"}, {"e"}, 1},
      {{.agent = "Scanner"}, {"c"}, 1},
      {{.user = "bob", .model = "HAIKU"}, {"b"}, 1},
      {{.model = "opus"}, {}, 0},
      {{.q = "parser"}, {"p"}, 1},              // the last user turn
      {{.q = "delegating scanner"}, {"p"}, 1},  // the answer text, every word
      {{.q = "lexer"}, {"c"}, 1},               // a tool input
      {{.q = "parser changelog"}, {}, 0},       // words of different requests
      {{.q = "ancient"}, {}, 0},                // the repeated history is not indexed
      {{.q = "attribution"}, {}, 0},            // nor the client's reminders
      {{.q = "'\" OR 1=1 --"}, {}, 0},          // quotes and operators are words
      {{.user = "bob", .q = "parser"}, {}, 0},
      {{.message_id = "msg_c"}, {"c"}, 1},
      {{.page = 2, .limit = 3}, {"p"}, 4},
      {{.page = 9, .limit = 3}, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.q + "|" + c.filter.user + "|" + c.filter.status + "|" + c.filter.agent +
                 "|" + c.filter.model + "|" + std::to_string(c.filter.page));
    auto page = Q().FindRequests(c.filter);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->rows, c.ids);
    EXPECT_EQ(page->total, c.total);
  }
  // The model filter matches the requested and the routed model.
  model::RequestLog routed = Request("g", "s4", "bob", kBobBody, 15);
  // Only the routed model changes; the requested one stays claude-haiku-4-5. The record must
  // therefore turn up under both names.
  routed.RoutedModel = "gpt-4o";
  Save(routed, Answer(200, kBobAnswer, 10));
  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // "haiku" now matches the four fixture records and g, a total of 5. The limit of 2 keeps the
  // newest two, g and then b.
  const Case models[] = {
      {{.model = "GPT"}, {"g"}, 1},
      {{.model = "haiku", .limit = 2}, {"g", "b"}, 5},
      {{.user = "bob", .model = "gpt-4o"}, {"g"}, 1},
  };
  for (const Case& c : models) {
    SCOPED_TRACE(c.filter.model);
    auto page = Q().FindRequests(c.filter);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->rows, c.ids);
    EXPECT_EQ(page->total, c.total);
  }
  // A search's snippets mark the words found, in the text the hit was in.
  const std::string start(kMarkStart), end(kMarkEnd);
  // The answer is a map by request id. b exists but lacks the word and "missing" is not stored, so
  // both are simply absent.
  auto snippets = Q().SearchSnippets("parser", {"p", "b", "missing"});
  ASSERT_TRUE(snippets) << snippets.error().message();
  ASSERT_EQ(snippets->size(), 1u);
  EXPECT_EQ(snippets->at("p"), "refactor the " + start + "parser" + end);
  auto none = Q().SearchSnippets("", {"p"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto facts = Q().FactsOf({"b", "missing", "p"});
  ASSERT_TRUE(facts) << facts.error().message();
  // Ids that are not stored are skipped without an error, so three ids give two entries.
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ(facts->at("b").user, "bob");
  EXPECT_EQ(facts->at("p").agent, "main");
}

TEST_P(SessionQueriesTest, StatsCountRequestsWithoutAPriceApartFromTheCost) {
  auto before = Q().GetStats("", "");
  ASSERT_TRUE(before) << before.error().message();
  // The 429 has no cost either, yet it does not count as unpriced.
  EXPECT_EQ(before->total.unpriced, 0);
  // The request names a priced model but the answer names an unknown one. The request is expected
  // to be unpriced, so the model of the answer decides the price.
  Save(
      Request("u", "s3", "carol", kBobBody, 14),
      Answer(
          200,
          R"({"id":"msg_u","model":"mystery-model","usage":{"input_tokens":50,"output_tokens":5}})",
          10));
  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto stats = Q().GetStats("", "");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total.unpriced, 1);
  // An unpriced request adds nothing to the cost, so the sum alone would hide it; the separate
  // counter shows that the total is incomplete.
  EXPECT_NEAR(stats->total.cost_usd, before->total.cost_usd, 1e-12);
  // Users are sorted by name, which puts carol at index 2. The size is asserted first because the
  // lines below index the list.
  ASSERT_EQ(stats->by_user.size(), 3u);
  EXPECT_EQ(stats->by_user[2].key, "carol");
  EXPECT_EQ(stats->by_user[2].unpriced, 1);
  EXPECT_EQ(stats->by_user[2].cost_usd, 0);
}

TEST_P(SessionQueriesTest, StatsCountSuccessOnlyLatencyByModelAgentDayAndUser) {
  auto stats = Q().GetStats("", "");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total.requests, 4);
  EXPECT_EQ(stats->total.errors, 1);
  EXPECT_EQ(stats->total.tokens.input, 1110);
  EXPECT_EQ(stats->total.tokens.cache_read, 200);
  // Output adds up to 10 + 2 + 20 = 32 tokens, so the cost is 1110 + 20 + 160 = 1290 millionths.
  EXPECT_NEAR(stats->total.cost_usd, (1110 + 20 + 32 * 5) / 1e6, 1e-12);
  // The 429's 2 ms are left out: 8, 40, 100.
  EXPECT_EQ(stats->total.total_p50, 40);
  // A percentile is one of the measured values, at the rank rounded up: 0.95 × 3 = 2.85 gives the
  // third, 0.5 × 3 = 1.5 the second.
  EXPECT_EQ(stats->total.total_p95, 100);
  EXPECT_EQ(stats->total.ttfb_p50, 20);
  auto keys = [](const std::vector<StatsGroup>& groups) {
    std::vector<std::string> out;
    for (const StatsGroup& g : groups) out.push_back(g.key + "=" + std::to_string(g.requests));
    return out;
  };
  EXPECT_EQ(keys(stats->by_user), (std::vector<std::string>{"alice=3", "bob=1"}));
  // Groups sort by byte value, where a capital S comes before a small m. Both engines have to
  // agree on this order.
  EXPECT_EQ(keys(stats->by_agent), (std::vector<std::string>{"Scanner=1", "main=3"}));
  EXPECT_EQ(keys(stats->by_day), (std::vector<std::string>{"2025-01-01=3", "2025-01-02=1"}));
  EXPECT_EQ(keys(stats->by_model), (std::vector<std::string>{"claude-haiku-4-5=4"}));
  // Writes a group as "day key=requests/errors/input tokens", so one comparison covers the order,
  // the grouping and the sums.
  auto day_keys = [](const std::vector<StatsGroup>& groups) {
    std::vector<std::string> out;
    for (const StatsGroup& g : groups) {
      out.push_back(g.day + " " + g.key + "=" + std::to_string(g.requests) + "/" +
                    std::to_string(g.errors) + "/" + std::to_string(g.tokens.input));
    }
    return out;
  };
  EXPECT_EQ(day_keys(stats->by_day_model),
            (std::vector<std::string>{"2025-01-01 claude-haiku-4-5=3/1/1010",
                                      "2025-01-02 claude-haiku-4-5=1/0/100"}));
  // The first day's main group holds p and the 429: two requests, one error, and only p's 1000
  // tokens.
  EXPECT_EQ(day_keys(stats->by_day_agent),
            (std::vector<std::string>{"2025-01-01 Scanner=1/0/10", "2025-01-01 main=2/1/1000",
                                      "2025-01-02 main=1/0/100"}));
  EXPECT_NEAR(stats->by_day_agent[1].cost_usd, (1000 + 20 + 10 * 5) / 1e6, 1e-12);
  EXPECT_EQ(stats->by_day_agent[0].total_p50, 8);
  ASSERT_EQ(stats->by_user.size(), 2u);
  EXPECT_NEAR(stats->by_user[1].cost_usd, (100 + 20 * 5) / 1e6, 1e-12);

  struct Case {
    std::string since, user;
    int64_t requests;
    std::optional<int64_t> total_p50;
  };
  // alice has three requests but only two successful times, 8 and 40. The median is the lower of
  // them, not their average. Without a successful request there is no percentile at all, which
  // differs from 0.
  const Case cases[] = {
      {"2025-01-02", "", 1, 100},
      {"", "alice", 3, 8},
      {"2025-01-02", "alice", 0, std::nullopt},
      {"", "carol", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + "/" + c.user);
    auto s = Q().GetStats(c.since, c.user);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->total.requests, c.requests);
    EXPECT_EQ(s->total.total_p50, c.total_p50);
  }
}

// The exports read the records in the order they were stored, each with the request whose
// Agent call started it; on a shared server only the records this Tapwise wrote.
TEST_P(SessionQueriesTest, RecordsAfterAKeyComeInStoredOrderWithTheirParent) {
  model::RequestLog elsewhere = Request("x", "s3", "carol", kBobBody, 13);
  elsewhere.Instance = "desk:4000";
  // This record never gets an answer, yet SQLite is still expected to return it.
  ASSERT_TRUE(store_->SaveRequest(elsewhere));
  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const bool shared = GetParam() == Backend::kPostgres;
  const std::vector<std::string> expected = shared
                                                ? std::vector<std::string>{"p", "c", "e", "b"}
                                                : std::vector<std::string>{"p", "c", "e", "b", "x"};

  // Keys start above 0, so 0 asks for the records from the very beginning.
  auto all = store_->RecordsAfter(0, 100);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const KeyedRecord& r : *all) ids.push_back(r.record.RequestID);
  EXPECT_EQ(ids, expected);
  for (size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].key, (*all)[i].key);
  // The parent is given as a request id here, not as the tool use id that SessionRequests reports.
  EXPECT_EQ((*all)[1].parent_id, "p");
  EXPECT_EQ((*all)[0].parent_id, "");
  ASSERT_TRUE((*all)[1].record.Response.has_value());
  EXPECT_EQ((*all)[1].record.Response->StatusCode, 200);

  // The key is exclusive: reading on from c's key starts with e. A reader can pass the last key it
  // saw and gets no record twice.
  auto page = store_->RecordsAfter((*all)[1].key, 2);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].record.RequestID, "e");
  EXPECT_EQ((*page)[1].record.RequestID, "b");
  auto left = store_->CountRecordsAfter((*all)[1].key);
  ASSERT_TRUE(left) << left.error().message();
  // The count is not cut by a page limit: two records remain on the shared server and three on
  // SQLite, where x is included.
  EXPECT_EQ(*left, static_cast<int64_t>(expected.size()) - 2);
}

TEST_P(SessionQueriesTest, ExportMarksMoveOnlyFromWhereTheyStand) {
  auto start = store_->ExportMark("otlp");
  ASSERT_TRUE(start) << start.error().message();
  // A mark that was never moved reads as 0, which is also the start its first move has to name.
  EXPECT_EQ(*start, 0);
  struct Step {
    int64_t from, to;
    bool moved;
    int64_t after;
  };
  // A move succeeds only if from equals the current mark. After 0 to 3, a second move from 0 is
  // refused and the mark stays 3; from 3 it goes to 7, and a move from 6 is refused again. A
  // refusal is a false result, not an error.
  const Step steps[] = {
      {0, 3, true, 3},   // the first move creates the mark
      {0, 5, false, 3},  // a stale start changes nothing
      {3, 7, true, 7},
      {6, 9, false, 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.from) + "->" + std::to_string(s.to));
    auto moved = store_->MoveExportMark("otlp", s.from, s.to);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, s.moved);
    // A failed read becomes -1, which none of the expected marks equals, so an error cannot pass
    // as a match.
    EXPECT_EQ(store_->ExportMark("otlp").value_or(-1), s.after);
  }
  // Marks are kept by name: moving "otlp" leaves "other" at its start.
  EXPECT_EQ(store_->ExportMark("other").value_or(-1), 0);
}

// Clearing the SQLite history starts its keys again from 1, and so the marks too; a team's
// server keeps counting, and its marks stand.
// Keys never start again, so a clear leaves the marks where they stand on both engines.
TEST_P(SessionQueriesTest, ClearingTheHistoryKeepsTheMarks) {
  ASSERT_TRUE(store_->MoveExportMark("otlp", 0, 4));
  ASSERT_TRUE(store_->ClearRequests());
  EXPECT_EQ(store_->ExportMark("otlp").value_or(-1), 4);
  EXPECT_EQ(store_->MoveExportMark("otlp", 4, 5).value_or(false), true);
  // The fallback is the opposite of the expected value, here and in the line above, so an error
  // fails the check instead of looking like the right answer.
  EXPECT_EQ(store_->MoveExportMark("otlp", 4, 6).value_or(true), false);
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionQueriesTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace tapwise::store
