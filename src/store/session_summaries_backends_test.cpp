// The sums the session listing and the stats read, as records arrive out of time order, get
// a second answer and are cleared, and the stats of periods that start inside a day: both
// engines, the same cases, the same answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/open_storage.h"
#include "store/session_queries.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

const std::string kMe = "alice@laptop";  // the member the store records for (and clears)

// One record and its answer in short form. The expected sums below are worked out from these
// numbers, so a change to a row of kSent changes most of them.
struct Sent {
  std::string id, session, user, timestamp;
  int status;
  int64_t total_ms, input_tokens;
};

// Saved in this order: a0 arrives last although it is s1's first request. bob joins s1.
const Sent kSent[] = {
    {"a1", "s1", kMe, "2025-03-01T23:59:50Z", 200, 30, 100},
    {"a2", "s1", kMe, "2025-03-02T00:00:10Z", 200, 50, 200},
    {"b1", "s2", "bob", "2025-03-02T08:00:00Z", 500, 5, 0},
    {"b2", "s1", "bob", "2025-03-02T12:00:00Z", 200, 70, 400},
    {"b3", "s3", "bob", "2025-03-03T09:30:00Z", 200, 90, 800},
    {"a0", "s1", kMe, "2025-03-01T08:00:00Z", 200, 20, 1600},
};

// Every record carries the same prompt, so a search for "go" has to find all of them.
model::RequestLog Request(const Sent& s) {
  model::RequestLog r;
  r.RequestID = s.id;
  r.Timestamp = s.timestamp;
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {s.session}}};
  r.Body = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"go on"}]})";
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.ContentType = "application/json";
  r.User = s.user;
  return r;
}

model::ResponseLog Answer(int status, int64_t total_ms, int64_t input_tokens) {
  model::ResponseLog r;
  r.StatusCode = status;
  // Only a 200 carries usage, with a fixed 10 output tokens. For other statuses input_tokens is
  // ignored, and the record adds a request and an error but no tokens.
  r.Body = status == 200 ? R"({"id":"msg","usage":{"input_tokens":)" +
                               std::to_string(input_tokens) + R"(,"output_tokens":10}})"
                         : R"({"type":"error","error":{"type":"api_error"}})";
  r.ResponseTime = total_ms;
  r.FirstByteTime = total_ms / 2;
  return r;
}

class SessionSummariesTest : public ::testing::TestWithParam<Backend> {
 protected:
  SessionSummariesTest() : history_(GetParam()) {}

  void SetUp() override {
    store_ = OpenPriced(history_);
    ASSERT_NE(store_, nullptr);
    // The array order is the arrival order, and Save flushes after each record. a0 is thus written
    // when s1 already has later records, and must still move the session's first time back.
    for (const Sent& s : kSent) Save(s, Answer(s.status, s.total_ms, s.input_tokens));
  }

  void Save(const Sent& s, model::ResponseLog answer) {
    model::RequestLog r = Request(s);
    ASSERT_TRUE(store_->SaveRequest(r));
    r.Response = std::move(answer);
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  // Settled for searches too.
  SessionQueries& Q() { return *store_->SettledSearch().queries; }

  // "id first..last requests errors input" of every session listed.
  std::vector<std::string> Listing(const SessionFilter& filter = {}) {
    auto page = Q().ListSessions(filter);
    // An EXPECT is used because ASSERT can only return from a void function; the check of page
    // below does the early return instead.
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const SessionSummary& s : page->rows) {
      out.push_back(s.id + " " + s.first_time + ".." + s.last_time + " " +
                    std::to_string(s.requests) + " " + std::to_string(s.errors) + " " +
                    std::to_string(s.tokens.input));
    }
    // Holds only while all matches fit on one page, so a filter with a small limit does not belong
    // in this helper.
    EXPECT_EQ(page->total, static_cast<int64_t>(out.size()));
    return out;
  }

  Stats StatsOf(const std::string& since, const std::string& user = "") {
    auto stats = Q().GetStats(since, user);
    EXPECT_TRUE(stats) << stats.error().message();
    // After an error the test goes on with empty stats, so the failure recorded above comes first
    // and the later mismatches follow from it.
    return stats.value_or(Stats{});
  }

  // Has to stay before store_, so that the store is destroyed first.
  BackendHistory history_;
  std::unique_ptr<StorageService> store_;
};

std::vector<std::string> Keys(const std::vector<StatsGroup>& groups) {
  std::vector<std::string> out;
  for (const StatsGroup& g : groups) out.push_back(g.key + "=" + std::to_string(g.requests));
  return out;
}

TEST_P(SessionSummariesTest, SessionsKeepTheirFirstAndLastTimeWhateverOrderRecordsArriveIn) {
  // s1 adds up to 100 + 200 + 400 + 1600 = 2300 input tokens. Sessions are ordered by their last
  // time, not their first: s1 began before s2 but ended at 12:00, four hours after it.
  EXPECT_EQ(Listing(), (std::vector<std::string>{
                           "s3 2025-03-03T09:30:00Z..2025-03-03T09:30:00Z 1 0 800",
                           "s1 2025-03-01T08:00:00Z..2025-03-02T12:00:00Z 4 0 2300",
                           "s2 2025-03-02T08:00:00Z..2025-03-02T08:00:00Z 1 1 0",
                       }));
  struct Case {
    SessionFilter filter;
    std::vector<std::string> ids;
  };
  // A session is listed for every member with a request in it, so s1 shows up for bob as well as
  // for its first member. With a limit of 2, bob's second page is left with s2.
  const Case cases[] = {
      {{.user = "bob"}, {"s3", "s1", "s2"}},
      {{.user = kMe}, {"s1"}},
      {{.user = "carol"}, {}},
      {{.user = "bob", .page = 2, .limit = 2}, {"s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.user + "/" + std::to_string(c.filter.page));
    auto page = Q().ListSessions(c.filter);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> ids;
    for (const SessionSummary& s : page->rows) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_P(SessionSummariesTest, ASecondAnswerReplacesTheFirstInEverySum) {
  // a1 is answered again, now with an error: its tokens and its 30 ms leave the sums.
  Save(kSent[0], Answer(529, 3, 0));
  // The second answer replaces the first rather than adding a request: the count stays 4, one
  // error appears, and 2300 - 100 = 2200 input tokens remain.
  EXPECT_EQ(Listing()[1], "s1 2025-03-01T08:00:00Z..2025-03-02T12:00:00Z 4 1 2200");
  const Stats stats = StatsOf("");
  EXPECT_EQ(stats.total.requests, 6);
  EXPECT_EQ(stats.total.errors, 2);
  EXPECT_EQ(stats.total.tokens.input, 3000);
  // Four successful answers are left with 10 output tokens each, so the cost is 3000 + 200 = 3200
  // millionths.
  EXPECT_NEAR(stats.total.cost_usd, (3000 + 40 * 5) / 1e6, 1e-12);
  EXPECT_EQ(stats.total.total_p50, 50);  // of 20, 50, 70, 90
  EXPECT_EQ(stats.total.ttfb_p50, 25);
  EXPECT_EQ(Keys(stats.by_day),
            (std::vector<std::string>{"2025-03-01=2", "2025-03-02=3", "2025-03-03=1"}));
  ASSERT_EQ(stats.by_day.size(), 3u);
  EXPECT_EQ(stats.by_day[0].errors, 1);
  // Of the first day's two requests only a0 still has a successful time, so the median drops to
  // its 20 ms.
  EXPECT_EQ(stats.by_day[0].total_p50, 20);
}

TEST_P(SessionSummariesTest, StatsOfAPeriodStartingInsideADayCountFromItsFirstSecond) {
  struct Case {
    std::string since, user;
    int64_t requests, input_tokens;
    std::optional<int64_t> p50, p95;
    std::vector<std::string> days;
  };
  // The start is inclusive to the second: from 23:59:50 a1 still counts and the input is 1500,
  // while one second later it is gone and 1400 remains. The successful times are then 50, 70 and
  // 90, whose median is 70. A bare date gives the same answers as midnight of that day.
  const Case cases[] = {
      {"", "", 6, 3100, 50, 90, {"2025-03-01=2", "2025-03-02=3", "2025-03-03=1"}},
      {"2025-03-01T23:59:50Z",
       "",
       5,
       1500,
       50,
       90,
       {"2025-03-01=1", "2025-03-02=3", "2025-03-03=1"}},
      {"2025-03-01T23:59:51Z", "", 4, 1400, 70, 90, {"2025-03-02=3", "2025-03-03=1"}},
      {"2025-03-02", "", 4, 1400, 70, 90, {"2025-03-02=3", "2025-03-03=1"}},
      {"2025-03-02T00:00:00Z", "", 4, 1400, 70, 90, {"2025-03-02=3", "2025-03-03=1"}},
      {"2025-03-02T00:00:11Z", "", 3, 1200, 70, 90, {"2025-03-02=2", "2025-03-03=1"}},
      {"2025-03-01T23:59:50Z", kMe, 2, 300, 30, 50, {"2025-03-01=1", "2025-03-02=1"}},
      {"2025-03-02T12:00:00Z", "bob", 2, 1200, 70, 90, {"2025-03-02=1", "2025-03-03=1"}},
      {"2025-03-03T09:30:00Z", "", 1, 800, 90, 90, {"2025-03-03=1"}},
      {"2025-03-03T09:30:01Z", "", 0, 0, std::nullopt, std::nullopt, {}},
      {"2025-03-04", "", 0, 0, std::nullopt, std::nullopt, {}},
      {"", "carol", 0, 0, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + "/" + c.user);
    const Stats s = StatsOf(c.since, c.user);
    EXPECT_EQ(s.total.requests, c.requests);
    EXPECT_EQ(s.total.tokens.input, c.input_tokens);
    EXPECT_EQ(s.total.total_p50, c.p50);
    EXPECT_EQ(s.total.total_p95, c.p95);
    EXPECT_EQ(Keys(s.by_day), c.days);
    // The user groups must cover the same period as the total, so their requests have to add up to
    // it.
    int64_t by_user = 0;
    for (const StatsGroup& g : s.by_user) by_user += g.requests;
    EXPECT_EQ(by_user, c.requests);
  }
  // The groups of a period starting inside a day, percentiles included.
  const Stats s = StatsOf("2025-03-01T23:59:50Z");
  EXPECT_EQ(Keys(s.by_user), (std::vector<std::string>{"alice@laptop=2", "bob=3"}));
  ASSERT_EQ(s.by_user.size(), 2u);
  // Two times, 30 and 50: the median is the lower one.
  EXPECT_EQ(s.by_user[0].total_p50, 30);
  // bob's times are 70 and 90; the 5 ms of his failed request count as an error but not as a time.
  EXPECT_EQ(s.by_user[1].total_p95, 90);
  EXPECT_EQ(s.by_user[1].errors, 1);
  EXPECT_EQ(Keys(s.by_agent), (std::vector<std::string>{"main=5"}));
  EXPECT_EQ(Keys(s.by_model), (std::vector<std::string>{"claude-haiku-4-5=5"}));
  // The first byte times are 15, 25, 35 and 45, and the second of four is the median.
  EXPECT_EQ(s.by_model[0].ttfb_p50, 25);
}

TEST_P(SessionSummariesTest, PercentilesWeighTimesThatRepeat) {
  Save({"c1", "s4", "carol", "2025-03-04T10:00:01Z", 200, 70, 1}, Answer(200, 70, 1));
  Save({"c2", "s4", "carol", "2025-03-04T10:00:02Z", 200, 70, 1}, Answer(200, 70, 1));
  Save({"c3", "s4", "carol", "2025-03-04T10:00:03Z", 200, 10, 1}, Answer(200, 10, 1));
  // 10, 20, 30, 50, 70, 70, 70, 90: the fourth and the eighth.
  const Stats all = StatsOf("");
  EXPECT_EQ(all.total.total_p50, 50);
  EXPECT_EQ(all.total.total_p95, 90);
  // Read from the facts of the part day: 70, 70, 10.
  const Stats part = StatsOf("2025-03-04T10:00:00Z");
  EXPECT_EQ(part.total.requests, 3);
  EXPECT_EQ(part.total.total_p50, 70);
  EXPECT_EQ(part.total.ttfb_p50, 35);
  // Starting one second later drops c1. Of 10 and 70 the lower one is the median, so the answer
  // falls from 70 to 10.
  EXPECT_EQ(StatsOf("2025-03-04T10:00:02Z").total.total_p50, 10);
}

TEST_P(SessionSummariesTest, ClearedRecordsLeaveTheSums) {
  auto cleared = store_->ClearRequests();
  ASSERT_TRUE(cleared) << cleared.error().message();
  const Stats stats = StatsOf("");
  if (GetParam() == Backend::kSQLite) {
    // The file is one member's: everything goes.
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(stats.total.requests, 0);
    EXPECT_TRUE(stats.by_day.empty());
    return;
  }
  // On the team's server a member clears their own records: s1 keeps bob's request alone.
  EXPECT_EQ(Listing(), (std::vector<std::string>{
                           "s3 2025-03-03T09:30:00Z..2025-03-03T09:30:00Z 1 0 800",
                           "s1 2025-03-02T12:00:00Z..2025-03-02T12:00:00Z 1 0 400",
                           "s2 2025-03-02T08:00:00Z..2025-03-02T08:00:00Z 1 1 0",
                       }));
  EXPECT_TRUE(Listing({.user = kMe}).empty());
  EXPECT_EQ(stats.total.requests, 3);
  // bob's successful times are 70 and 90; his failure is left out.
  EXPECT_EQ(stats.total.total_p50, 70);
  EXPECT_EQ(Keys(stats.by_user), (std::vector<std::string>{"bob=3"}));
  EXPECT_EQ(Keys(stats.by_day), (std::vector<std::string>{"2025-03-02=2", "2025-03-03=1"}));
  EXPECT_EQ(StatsOf("", kMe).total.requests, 0);
  // What is recorded after the clear is counted again from nothing.
  Save(kSent[5], Answer(200, 20, 1600));
  // The returning a0 moves the first time back to 08:00 on March 1 and brings the input to 400 +
  // 1600 = 2000. Had old sums survived the clear, these numbers would be higher.
  EXPECT_EQ(Listing()[1], "s1 2025-03-01T08:00:00Z..2025-03-02T12:00:00Z 2 0 2000");
  EXPECT_EQ(StatsOf("", kMe).total.total_p50, 20);
}

// Derived data that was never written (records committed, then the process killed: here the
// facts are taken away and the watermark set back) is written again from the stored rows
// when the store next opens, with the same sessions, stats and search answers.
TEST_P(SessionSummariesTest, DerivedDataPastTheWatermarkIsWrittenAgainAtOpening) {
  auto search = [&] {
    RequestFilter filter;
    filter.q = "go";
    auto found = Q().FindRequests(filter);
    EXPECT_TRUE(found) << found.error().message();
    // A failed search gives -1, which cannot equal the expected 6.
    return found ? found->total : -1;
  };
  const std::vector<std::string> listed = Listing();
  const Stats stats = StatsOf("");
  ASSERT_EQ(search(), 6);
  // The store is closed before its tables are changed from outside, and the rewriting under test
  // happens when it opens again.
  store_.reset();
  // The two engines keep the watermark in tables of different names, both with a seq column.
  const std::string watermark =
      GetParam() == Backend::kSQLite ? "derived_state" : "derived_watermark";
  history_.Exec("DELETE FROM request_facts");
  history_.Exec("UPDATE " + watermark + " SET seq = 0");
  // Makes sure the facts are really gone; otherwise the comparisons below could pass on the old
  // rows.
  ASSERT_EQ(history_.Query("SELECT count(*) FROM request_facts"), "0");

  store_ = OpenPriced(history_);
  ASSERT_NE(store_, nullptr);
  // The answers are compared with those taken before the loss, so the test needs no expected
  // numbers of its own.
  EXPECT_EQ(Listing(), listed);
  const Stats again = StatsOf("");
  EXPECT_EQ(again.total.requests, stats.total.requests);
  EXPECT_EQ(again.total.total_p50, stats.total.total_p50);
  EXPECT_EQ(Keys(again.by_day), Keys(stats.by_day));
  EXPECT_EQ(Keys(again.by_user), Keys(stats.by_user));
  EXPECT_EQ(search(), 6);
  // The watermark must have caught up with the highest stored record, or the same rows would count
  // as unwritten at the next opening. The engines print a true comparison differently, as 1 or as
  // t.
  EXPECT_EQ(history_.Query("SELECT seq = (SELECT MAX(record_seq) FROM requests) FROM " + watermark),
            GetParam() == Backend::kSQLite ? "1" : "t");
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionSummariesTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace tapwise::store
