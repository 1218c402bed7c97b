// The exporter against a collector stand-in over a real SQLite history: what the collector
// answers decides what is sent again, dropped or counted, and the mark follows.
#include "telemetry/exporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/time.h"
#include "store/open_storage.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/store_backends.h"

namespace tapwise::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Script;

// On both engines: the PostgreSQL store reads by sequence number and this instance's records.
class ExporterTest : public ::testing::TestWithParam<store::Backend> {
 protected:
  ExporterTest() : history_(GetParam()) {}

  void SetUp() override {
    auto opened = store::OpenStorage(history_.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(opened->store);
  }

  // SaveRequest returns once the record is queued, so the Flush at the end makes sure that an
  // exporter can read it when this returns. With `answered` false the record keeps no response,
  // and Ready holds it back.
  void Record(const std::string& id, bool answered = true) {
    model::RequestLog r;
    r.RequestID = id;
    r.Timestamp = base::FormatRFC3339(base::Now());
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Body = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"hi"}]})";
    r.Model = "claude-haiku-4-5";
    ASSERT_TRUE(store_->SaveRequest(r));
    if (answered) Answer(r);
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + 10s));
  }

  // Takes the record by value, so that setting the response leaves the caller's copy as it was.
  // The flush lets the next pass of the exporter find the answer.
  void Answer(model::RequestLog r) {
    model::ResponseLog answer;
    answer.StatusCode = 200;
    answer.Body = R"({"id":"msg","content":[],"usage":{"input_tokens":1,"output_tokens":1}})";
    answer.ResponseTime = 5;
    r.Response = answer;
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + 10s));
  }

  config::TelemetryConfig Config(const FakeUpstream& collector) {
    config::TelemetryConfig t;
    t.Endpoint = collector.url();
    t.ScheduleDelayMs = 10;
    // Below the first back-off, so the exporter's constructor raises it to 250 ms, and each retry
    // in these tests waits that long.
    t.MaxBackoff = 20'000'000;  // 20 ms
    return t;
  }

  // Waits until the stats satisfy `done`.
  static ExportStats WaitFor(const Exporter& e,
                             const std::function<bool(const ExportStats&)>& done) {
    // On a timeout the last stats are returned as they are, so the caller's expectations fail
    // showing the figures reached.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ExportStats s = e.Stats();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      s = e.Stats();
    }
    return s;
  }

  // Declared before store_, so the store is closed first. The exporters are locals of the tests
  // and end earlier still, as they use the store until their thread is joined.
  store::BackendHistory history_;
  std::unique_ptr<store::StorageService> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, ExporterTest,
                         ::testing::Values(store::Backend::kSQLite, store::Backend::kPostgres),
                         store::BackendName);

TEST_P(ExporterTest, CollectorAnswersDecideWhatIsSentAgainDroppedOrCounted) {
  struct Case {
    const char* name;
    std::vector<Script> answers;  // in turn; the last one stays
    int64_t sent, dropped;
    size_t posts;  // exports the collector saw
  };
  // Each round exports two records, so sent and dropped add up to 2 in each row. 503 and 429 are
  // retried, which makes three posts with the final 200, while 400 drops both spans after one. One
  // rejected span of two leaves 1 sent and 1 dropped, and is not posted again.
  const Case cases[] = {
      {"taken at once", {Script::Json(200, "{}")}, 2, 0, 1},
      {"unavailable, then taken",
       {Script::Json(503, "{}"), Script::Json(429, "{}"), Script::Json(200, "{}")},
       2,
       0,
       3},
      {"refused for good", {Script::Json(400, R"({"message":"bad"})")}, 0, 2, 1},
      {"partly rejected",
       {Script::Json(200, R"({"partialSuccess":{"rejectedSpans":"1"}})")},
       1,
       1,
       1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the round number keeps the ids apart. Both records are on file
    // before the exporter starts, so its first read can take them together, as the expected posts
    // require.
    Record("a" + std::to_string(round));
    Record("b" + std::to_string(round));
    ++round;
    FakeUpstream collector;
    auto answers = std::make_shared<std::vector<Script>>(c.answers);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    collector.SetHandler([answers, next](const testing::ReceivedRequest&) {
      // With three answers the indexes run 0, 1, 2 and then stay at 2. The counter is atomic
      // because the handler runs outside the test's own flow.
      const size_t i = std::min(next->fetch_add(1), answers->size() - 1);
      return (*answers)[i];
    });
    const int64_t before = store_->ExportMark("otlp").value_or(-1);
    {
      // The stats change before the mark is stored. Leaving this scope joins the thread, so the
      // post count and the mark checked below are final.
      Exporter exporter(*store_, Config(collector), "laptop:3001");
      const ExportStats s = WaitFor(
          exporter, [&](const ExportStats& s) { return s.sent + s.dropped == 2 && s.queued == 0; });
      EXPECT_EQ(s.sent, c.sent);
      EXPECT_EQ(s.dropped, c.dropped);
      EXPECT_EQ(s.queued, 0);
      // The retried case must end without an error too: 503 and 429 set one, and the accepted post
      // clears it.
      EXPECT_EQ(s.last_error.empty(), c.dropped == 0) << s.last_error;
    }
    EXPECT_EQ(collector.RequestCount(), c.posts);
    // The mark has to move in the refused case as well, or the next round would send those two
    // records again.
    EXPECT_GT(store_->ExportMark("otlp").value_or(-1), before);
    for (const auto& r : collector.Requests()) {
      EXPECT_EQ(r.target, "/v1/traces");
      EXPECT_NE(r.body.find("\"resourceSpans\""), std::string::npos);
    }
  }
}

TEST_P(ExporterTest, ARequestWaitingForItsAnswerHoldsBackTheRecordsAfterIt) {
  FakeUpstream collector(Script::Json(200, "{}"));
  // Started first: the records are this run's, whose answers may still come.
  Exporter exporter(*store_, Config(collector), "laptop:3001");
  Record("first");
  Record("waiting", /*answered=*/false);
  Record("third");
  // "first" is sent, and the two records past the mark are "waiting" and "third", although "third"
  // has its answer already.
  ExportStats s =
      WaitFor(exporter, [](const ExportStats& s) { return s.sent == 1 && s.queued == 2; });
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.queued, 2);
  std::this_thread::sleep_for(50ms);  // several passes of the export
  EXPECT_EQ(exporter.Stats().sent, 1);

  // A fresh record with the same id stands for the stored one when its answer is saved.
  model::RequestLog waiting;
  waiting.RequestID = "waiting";
  waiting.Timestamp = base::FormatRFC3339(base::Now());
  waiting.Method = "POST";
  waiting.Endpoint = "/v1/messages";
  waiting.Body = R"({"model":"claude-haiku-4-5","messages":[]})";
  Answer(waiting);
  // One answer releases both: "waiting" is ready and "third" no longer stands behind it, so sent
  // goes from 1 to 3.
  s = WaitFor(exporter, [](const ExportStats& s) { return s.sent == 3 && s.queued == 0; });
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(s.queued, 0);
}

}  // namespace
}  // namespace tapwise::telemetry
