// Failed requests as the history counts them, on both engines: a request that ended with a
// failure is an error whatever status its client got, its reason is among its facts, its
// times stay out of the latencies, and a request that a stop left unanswered is marked
// interrupted when the store opens again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/open_storage.h"
#include "store/session_queries.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

// Runs the same checks against each engine over four requests of one session, written afresh for
// each test. The fixture saves each request through the store's own calls, attaches an answer to
// three of them and flushes, so the queries that follow read settled data. One test reads the
// counts, filters and facts in that state; the other closes the store, reopens it on the same
// history and expects one more error.
constexpr char kSession[] = "s-outcomes";

model::RequestLog Request(const std::string& id, int minute) {
  // `minute` must be a single digit, since it follows a literal 0: 3 gives 10:03:00Z. It also sets
  // the order in which the tests expect rows back, newest first.
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = "2025-03-01T10:0" + std::to_string(minute) + ":00Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {kSession}}};
  r.Body = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"go"}]})";
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.ContentType = "application/json";
  return r;
}

// The body with usage depends on the status alone, so a cut answer with status 200 looks like a
// success except for its Failure. An empty reason leaves Failure unset.
model::ResponseLog Answer(int status, int64_t total_ms, std::string_view failure_reason) {
  model::ResponseLog r;
  r.StatusCode = status;
  r.ResponseTime = total_ms;
  r.FirstByteTime = total_ms / 2;
  if (status == 200) r.Body = R"({"id":"msg","usage":{"input_tokens":3,"output_tokens":1}})";
  if (!failure_reason.empty()) {
    r.Failure = model::FailureJSON(failure_reason, model::APIErrorObject("it broke"));
  }
  return r;
}

class OutcomeCountingTest : public ::testing::TestWithParam<Backend> {
 protected:
  OutcomeCountingTest() : history_(GetParam()) {}

  // Two of the four count as errors here: "refused" with status 500 and "cut" with status 200.
  // "pending" is saved without an answer and is neither ok nor an error yet.
  void SetUp() override {
    store_ = OpenPriced(history_);
    ASSERT_NE(store_, nullptr);
    Save("ok", 1, Answer(200, 40, ""));
    Save("refused", 2, Answer(500, 3, model::kFailureForward));
    Save("cut", 3, Answer(200, 9000, model::kFailureCut));
    model::RequestLog pending = Request("pending", 4);
    ASSERT_TRUE(store_->SaveRequest(pending));
    Settle();
  }

  void Save(const std::string& id, int minute, model::ResponseLog answer) {
    model::RequestLog r = Request(id, minute);
    ASSERT_TRUE(store_->SaveRequest(r));
    r.Response = std::move(answer);
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
    Settle();
  }

  void Settle() {
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  std::vector<std::string> Found(const std::string& status) {
    RequestFilter f;
    f.status = status;
    auto page = store_->Sessions()->FindRequests(f);
    EXPECT_TRUE(page.has_value());
    // A failed query is reported above and yields an empty list, so the caller's comparison still
    // runs.
    return page ? page->rows : std::vector<std::string>{};
  }

  // errors of the stats, of the session, and the reasons by id
  void ExpectCounts(int64_t errors) {
    auto stats = store_->Sessions()->GetStats("", "");
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    EXPECT_EQ(stats->total.requests, 4);
    EXPECT_EQ(stats->total.errors, errors);
    // Only the successful answer's times count: the cut stream's 9 s do not.
    EXPECT_EQ(stats->total.total_p95, 40);
    auto sessions = store_->Sessions()->ListSessions({});
    ASSERT_TRUE(sessions.has_value());
    // All four requests carry the same session header, so the single session's errors must equal
    // the total.
    ASSERT_EQ(sessions->rows.size(), 1u);
    EXPECT_EQ(sessions->rows[0].errors, errors);
  }

  // Declared before the store so that it is destroyed after it.
  BackendHistory history_;
  std::unique_ptr<StorageService> store_;
};

TEST_P(OutcomeCountingTest, AFailedRequestIsAnErrorWhateverItsStatus) {
  ExpectCounts(2);
  EXPECT_EQ(Found("error"), (std::vector<std::string>{"cut", "refused"}));
  EXPECT_EQ(Found("ok"), (std::vector<std::string>{"ok"}));
  auto facts = store_->Sessions()->FactsOf({"ok", "refused", "cut", "pending"});
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ((*facts)["ok"].failure_reason, "");
  EXPECT_EQ((*facts)["refused"].failure_reason, "forward");
  EXPECT_EQ((*facts)["cut"].failure_reason, "cut");
  EXPECT_EQ((*facts)["pending"].failure_reason, "");
  auto summaries = store_->ListRequestSummaries({}, 1, 10);
  ASSERT_TRUE(summaries.has_value());
  ASSERT_EQ(summaries->rows.size(), 4u);
  // Newest first: row 0 is "pending" at minute 4, row 1 is "cut" at minute 3.
  EXPECT_EQ(summaries->rows[1].failureReason, "cut");
  EXPECT_EQ(summaries->rows[0].failureReason, "");
}

TEST_P(OutcomeCountingTest, ARequestLeftUnansweredIsMarkedInterruptedAtTheNextStart) {
  // Closes the first store before the second opens; assigning directly would have both open on one
  // history.
  store_.reset();
  store_ = OpenPriced(history_);
  ASSERT_NE(store_, nullptr);
  auto record = store_->GetRequestByID("pending");
  ASSERT_TRUE(record.has_value() && record->has_value());
  ASSERT_TRUE((*record)->Response.has_value());
  EXPECT_EQ((*record)->Response->StatusCode, 0);
  EXPECT_EQ(model::FailureReason((*record)->Response->Failure), "interrupted");
  // The answered ones are left as they were.
  auto ok = store_->GetRequestByID("ok");
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_TRUE((*ok)->Response->Failure.empty());
  // The two earlier failures plus "pending" make 3, while the p95 stays 40.
  ExpectCounts(3);
  EXPECT_EQ(Found("error"), (std::vector<std::string>{"pending", "cut", "refused"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, OutcomeCountingTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace tapwise::store
