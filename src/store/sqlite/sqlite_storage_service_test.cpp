/*
 * Runs the SQLite request store through its public interface against a real database file in a
 * temporary directory. A save only queues its write, so the fixture's helpers flush the store
 * before a test reads back; a test that calls the store's write methods directly settles before it
 * reads, or leaves the write queued on purpose. Second connections to the same file plant rows the
 * store would refuse, inspect raw column types and query plans, or hold the write lock. The tests
 * outside the fixture open the store themselves, because they need a failing path or a file that
 * exists beforehand.
 */
#include "store/sqlite/sqlite_storage_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "support/process.h"

namespace tapwise::store {
namespace {

using namespace std::chrono_literals;

// Used as page and limit: a plain (page - 1) * limit with this value would overflow int64_t, so
// the paging tests pass it to pin down that such pages come back as an ordinary result.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds a request without response or grade. The model goes into the body and all three model
// fields, so a test that needs them to differ overwrites them afterwards. It is spliced into the
// JSON unescaped: a name with a quote or backslash would make the body invalid and the save fail.
model::RequestLog Record(const std::string& id, const std::string& timestamp,
                         const std::string& model = "claude-3-opus") {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = timestamp;
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"Anthropic-Version", {"2023-06-01"}}, {"X-Api-Key", {"[REDACTED]"}}};
  r.Body =
      R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}],"max_tokens":5})";
  r.Model = model;
  r.OriginalModel = model;
  r.RoutedModel = model;
  r.UserAgent = "cli/1.0";
  r.ContentType = "application/json";
  return r;
}

// Timestamps that sort like their index: 2024-01-01T00:00:00Z plus i minutes.
std::string Minute(int i) {
  char buf[32];
  // Zero padding keeps text order equal to time order: 75 gives 2024-01-01T01:15:00Z. From 1440 on
  // the hour passes 23 and the text is no longer a valid time.
  snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:00Z", i / 60, i % 60);
  return buf;
}

// Keeps the order of the records, so one comparison checks both which rows came back and how they
// were sorted.
std::vector<std::string> IDs(const std::vector<model::RequestLog>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.RequestID);
  return ids;
}

// Gives each test a new database and a store opened without prices. The helpers that use ASSERT
// return void, as gtest requires; a fatal failure inside one ends that helper, not the test that
// called it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path has to be set before the store is opened: the store keeps its own copy of the
    // configuration.
    config_.DBPath = dir_.path() + "/requests.db";
    auto store = NewSQLiteStorageService(config_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
    // without a null check.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // A connection of the test's own, for raw SQL.
  void Exec(const std::string& sql) {
    // The connection lives only for this call, so it holds no lock on the file once the helper
    // returns.
    auto conn = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto st = (*conn)->Exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Success from SaveRequest means that the record was encoded and queued, not that it was
  // committed. Flushing after each one puts the rows in the table in call order, which decides
  // ties between equal timestamps.
  void Save(const model::RequestLog& r) {
    auto id = store_->SaveRequest(r);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, r.RequestID);
    Settle();
  }

  // Waits until the queued writes are committed.
  void Settle() { ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + 10s)); }

  // Saves ids r0..r(n-1) with r(n-1) the newest.
  void SaveMany(int n) {
    for (int i = 0; i < n; ++i) Save(Record("r" + std::to_string(i), Minute(i)));
  }

  // Returns a value, so it cannot use ASSERT: a failed query is recorded as a test failure and an
  // empty list is handed back.
  std::vector<model::RequestLog> All(const std::string& filter = "all") {
    auto all = store_->GetAllRequests(filter);
    EXPECT_TRUE(all.has_value()) << all.error().message();
    return all ? *all : std::vector<model::RequestLog>{};
  }

  // Declared before store_ and therefore destroyed after it: the store flushes its queue and
  // closes its files while the directory object still exists.
  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<StorageService> store_;
};

TEST_F(StoreTest, RecordsOfTheSameSecondComeNewestInsertionFirst) {
  // Ids that sort against insertion order, so that no accidental key order can pass.
  for (const char* id : {"c", "a", "b"}) Save(Record(id, "2024-05-01T10:00:00Z"));
  // The timestamps tie, so insertion order c, a, b reversed gives b, a, c. Sorting by id would
  // give a, b, c or c, b, a, and neither matches.
  std::vector<std::string> want{"b", "a", "c"};
  EXPECT_EQ(IDs(All()), want);
  auto page = store_->ListRequests("all", 1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(page->rows), want);
  // A limit of 2 cuts through the three tied rows, so the tie must be settled before the page is
  // cut.
  auto filtered = store_->ListRequests("opus", 1, 2);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(IDs(filtered->rows), (std::vector<std::string>{"b", "a"}));
}

// A read of derived data waits a short bound for the records written before it; past the
// bound (here the file's write lock is held elsewhere) it answers with what is there and says
// how many record writes it is behind.
TEST_F(StoreTest, ReadsOfDerivedDataWaitForItOrSayHowFarBehindTheyAre) {
  // Saved without the helper's flush, so that the wait inside SettledSessions is what brings the
  // record in.
  ASSERT_TRUE(store_->SaveRequest(Record("a", Minute(1))).has_value());
  DerivedReads read = store_->SettledSessions();
  ASSERT_NE(read.queries, nullptr);
  EXPECT_EQ(read.pending, 0) << "a fresh write is waited for";

  auto other = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // Takes the file's single write lock, so the store cannot commit the next record until the
  // rollback. In WAL mode readers are not blocked by it.
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(store_->SaveRequest(Record("b", Minute(2))).has_value());
  // The one write behind is record "b", still held by the recorder; the facts of "a" were already
  // written when the first read answered.
  EXPECT_EQ(store_->SettledSessions().pending, 1);
  ASSERT_TRUE((*other)->Exec("ROLLBACK").has_value());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       read.pending != 0 && std::chrono::steady_clock::now() < until;) {
    read = store_->SettledSessions();
  }
  EXPECT_EQ(read.pending, 0);
}

TEST_F(StoreTest, EmptyTable) {
  EXPECT_TRUE(All().empty());
  auto page = store_->GetRequests(1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->rows.empty());
  EXPECT_EQ(page->total, 0);
  auto listed = store_->ListRequests("all", 1, 10);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->rows.empty());
  EXPECT_EQ(listed->total, 0);
  // The fallback of -1 tells a failed clear apart from one that deleted nothing.
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 0);
  EXPECT_EQ(store_->GetConfig().DBPath, config_.DBPath);
  EXPECT_TRUE(store_->EnsureDirectoryExists().has_value());
}

TEST_F(StoreTest, RecordReadBackEqualsWhatWasSavedWithBodyKeysSorted) {
  model::RequestLog saved = Record("abc123", "2024-05-01T10:00:00+02:00");
  saved.Body =
      R"({"model":"m","messages":[{"role":"user","content":"a <b> & c"}],"max_tokens":1024})";
  saved.UserAgent = "";
  saved.OriginalModel = "";
  Save(saved);

  auto got = store_->GetRequestByID("abc123");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two layers are checked: the outer result says that the query worked, the inner optional that a
  // row was found.
  ASSERT_TRUE(got->has_value());
  const model::RequestLog& r = **got;
  EXPECT_EQ(r.RequestID, "abc123");
  EXPECT_EQ(r.Timestamp, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Endpoint, "/v1/messages");
  EXPECT_EQ(r.Headers, saved.Headers);
  EXPECT_EQ(
      r.Body,
      R"({"max_tokens":1024,"messages":[{"content":"a \u003cb\u003e \u0026 c","role":"user"}],"model":"m"})");
  // The body names model "m" while the record's field says claude-3-opus: the field is what is
  // stored and served, not the name in the body.
  EXPECT_EQ(r.Model, "claude-3-opus");
  EXPECT_EQ(r.OriginalModel, "");
  EXPECT_EQ(r.UserAgent, "");
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_FALSE(r.Response.has_value());
  EXPECT_FALSE(r.PromptGrade.has_value());

  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].Body, r.Body);
  // A lookup by id needs the whole id; this prefix of "abc123" finds nothing, and that is an empty
  // optional, not an error.
  EXPECT_FALSE(store_->GetRequestByID("abc12")->has_value());
}

TEST_F(StoreTest, FreshRowHoldsTextsAndNullOnlyForGradeAndResponse) {
  model::RequestLog r = Record("x1", Minute(1));
  r.UserAgent = "";
  // Empty texts must not turn into NULL on the way in: a row with a NULL user agent or model does
  // not decode, as the test of unreadable rows shows.
  r.Model = r.OriginalModel = r.RoutedModel = "";
  Save(r);
  auto conn = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(conn.has_value());
  // typeof is asked for because it separates an empty text from NULL. Result columns count from 0,
  // so the four texts are 0 to 3, the grade 4, the response 5 and the headers 6.
  auto stmt = (*conn)->Prepare(
      "SELECT typeof(user_agent), typeof(model), typeof(original_model), typeof(routed_model), "
      "typeof(prompt_grade), typeof(response), headers FROM requests");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->Step().value_or(false));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stmt->Text(i), "text") << i;
  EXPECT_EQ(stmt->Text(4), "null");
  EXPECT_EQ(stmt->Text(5), "null");
  EXPECT_EQ(stmt->Text(6), R"({"Anthropic-Version":["2023-06-01"],"X-Api-Key":["[REDACTED]"]})");
}

TEST_F(StoreTest, TimestampsReadBackAsRFC3339) {
  // Offsets and fractions of a second are served as stored. A time with a space and no zone is
  // served as UTC, and text that is no time becomes the zero time 0001-01-01T00:00:00Z instead of
  // making the row unreadable.
  const struct {
    std::string stored;
    std::string served;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.25-05:30", "2024-05-01T08:00:00.25-05:30"},
      {"2024-05-01 08:00:00", "2024-05-01T08:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
  };
  int n = 0;
  for (const auto& c : cases) Save(Record("t" + std::to_string(n++), c.stored));
  // Counts from 0 again, so that each case reads the id it was saved under in the first loop.
  n = 0;
  for (const auto& c : cases) {
    auto got = store_->GetRequestByID("t" + std::to_string(n++));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->Timestamp, c.served) << c.stored;
  }
}

TEST_F(StoreTest, ModelFilterRules) {
  // The position in this array gives both the id and the minute, so m7 is newer than m0. "x_y" and
  // "xay" differ just where the underscore stands, and the empty model can only turn up when there
  // is no filter.
  const std::string models[] = {"claude-3-opus", "Claude-Sonnet", "gpt-4o", "small",
                                "x_y",           "xay",           "",       "Élan"};
  int n = 0;
  for (const auto& m : models) {
    Save(Record("m" + std::to_string(n), Minute(n), m));
    ++n;
  }
  // Routed elsewhere: found by the requested model only.
  model::RequestLog routed = Record("routed", Minute(50), "claude-haiku");
  routed.RoutedModel = "gpt-4o-mini";
  Save(routed);

  // The filter is a pattern looked for anywhere in the model. "c%e" finds "claude-3-opus" through
  // its "claude", and "ALL" finds "small". "ÉLAN" finds "Élan" because the É is the same and the
  // other letters fold; "élan" does not, as é and É count as different letters.
  const struct {
    std::string filter;
    std::vector<std::string> ids;  // newest first
  } cases[] = {
      {"all", {"routed", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {"", {"routed", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {"ALL", {"m3"}},  // only "all" in lower case means no filter
      {"CLAUDE", {"routed", "m1", "m0"}},
      {"sonnet", {"m1"}},
      {"gpt", {"m2"}},
      {"x_y", {"m5", "m4"}},  // _ matches any one character
      {"c%e", {"routed", "m1", "m0"}},
      {"nothing", {}},
      {"LAN", {"m7"}},
      {"élan", {}},  // letter case is folded for ASCII only
      {"ÉLAN", {"m7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(All(c.filter)), c.ids) << c.filter;
    auto page = store_->ListRequests(c.filter, 1, 100);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(IDs(page->rows), c.ids) << c.filter;
    // The total counts the matches of the filter, not the table; a limit of 100 holds all nine
    // rows, so it equals the rows returned.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.ids.size())) << c.filter;
  }
}

TEST_F(StoreTest, PagesAreComputedInSQLWithTheFilteredTotal) {
  SaveMany(25);
  // Page 3 of 10 starts at offset (3 - 1) * 10 = 20 and gets the 5 rows left of 25. Page 3 of 20
  // starts at 40, past the end: no rows, yet the total is still 25. The kMax cases must end the
  // same way as any page past the end.
  const struct {
    int64_t page, limit;
    int first, count;  // first index from the newest
  } cases[] = {
      {1, 10, 0, 10},      {2, 10, 10, 10},  {3, 10, 20, 5},  {4, 10, 0, 0},      {3, 20, 0, 0},
      {1, 1000000, 0, 25}, {kMax, 10, 0, 0}, {3, kMax, 0, 0}, {kMax, kMax, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = store_->ListRequests("all", c.page, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, 25);
    std::vector<std::string> want;
    // The newest row is r24, so the page at offset 20 expects r4 down to r0: 24 - 20 - 0 = 4 for
    // the first.
    for (int i = 0; i < c.count; ++i) want.push_back("r" + std::to_string(24 - c.first - i));
    EXPECT_EQ(IDs(page->rows), want) << c.page << "/" << c.limit;
  }
  auto filtered = store_->ListRequests("OPUS", 2, 20);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->total, 25);
  // All 25 models contain "opus", so page 2 of 20 holds the remaining 5.
  EXPECT_EQ(filtered->rows.size(), 5u);
  EXPECT_EQ(store_->ListRequests("gpt", 1, 10)->total, 0);
}

TEST_F(StoreTest, GetRequestsPagesTheWholeTable) {
  SaveMany(25);
  // Page 2 of 3 skips r24, r23 and r22 and starts at r21. Unlike a page past the end, a page below
  // 1, down to the smallest int64_t, serves the first page.
  const struct {
    int64_t page, limit;
    std::vector<std::string> ids;
  } cases[] = {
      {2, 3, {"r21", "r20", "r19"}},
      {0, 2, {"r24", "r23"}},  // offset -2 counts as 0
      {1, -1, {}},             // no limit: checked by size below
      {kMax, kMax, {}},        // offset beyond the table, no overflow
      {std::numeric_limits<int64_t>::min(), 2, {"r24", "r23"}},
  };
  for (const auto& c : cases) {
    auto page = store_->GetRequests(c.page, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, 25);
    if (c.limit < 0) {
      EXPECT_EQ(page->rows.size(), 25u);
    } else {
      EXPECT_EQ(IDs(page->rows), c.ids) << c.page << "/" << c.limit;
    }
  }
}

TEST_F(StoreTest, UnreadableRowsAreSkippedInListingsAndReportedByID) {
  SaveMany(2);
  // Planted with raw SQL, since SaveRequest refuses a body that is not JSON. The rows are from
  // February and so newer than r0 and r1. The first four have a flaw in the headers, body, agent
  // or model, which makes the whole row unreadable; in the last two the flaw is in the response
  // and grade, which only leaves those fields empty.
  Exec(R"(INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent,
            content_type, model, original_model, routed_model, response, prompt_grade) VALUES
      ('badheaders', '2024-02-01T00:00:00Z', 'POST', '/v1/messages', 'not json', '{}', '', '', 'm', '', '', NULL, NULL),
      ('badbody', '2024-02-01T00:00:01Z', 'POST', '/v1/messages', '{}', '{"a":', '', '', 'm', '', '', NULL, NULL),
      ('nullagent', '2024-02-01T00:00:02Z', 'POST', '/v1/messages', '{}', '{}', NULL, '', 'm', '', '', NULL, NULL),
      ('nullmodel', '2024-02-01T00:00:03Z', 'POST', '/v1/messages', '{}', '{}', '', '', NULL, '', '', NULL, NULL),
      ('badresponse', '2024-02-01T00:00:04Z', 'POST', '/v1/messages', '{}', '{}', '', '', 'm', '', '', 'garbage', '{"score":"x"}'),
      ('nullresponse', '2024-02-01T00:00:05Z', 'POST', '/v1/messages', '{}', 'null', '', '', 'm', '', '', 'null', 'null'))");

  const std::vector<std::string> readable = {"nullresponse", "badresponse", "r1", "r0"};
  EXPECT_EQ(IDs(All()), readable);
  auto page = store_->ListRequests("all", 1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(page->rows), readable);
  EXPECT_EQ(page->total, 8);  // the count in SQL includes the rows that do not decode
  auto summaries = store_->ListRequestSummaries("all", 1, 10);
  ASSERT_TRUE(summaries.has_value());
  ASSERT_EQ(summaries->rows.size(), readable.size());
  for (size_t i = 0; i < readable.size(); ++i) EXPECT_EQ(summaries->rows[i].id, readable[i]);

  auto bad = store_->GetRequestByID("badresponse");
  ASSERT_TRUE(bad.has_value() && bad->has_value());
  EXPECT_FALSE((*bad)->Response.has_value());
  EXPECT_FALSE((*bad)->PromptGrade.has_value());
  EXPECT_EQ((*bad)->Body, "{}");
  auto nulls = store_->GetRequestByID("nullresponse");
  ASSERT_TRUE(nulls.has_value() && nulls->has_value());
  EXPECT_FALSE((*nulls)->Response.has_value());
  EXPECT_EQ((*nulls)->Body, "");  // written as null again

  const struct {
    std::string id, error_prefix;
  } errors[] = {
      {"badheaders", "failed to unmarshal headers: "},
      {"badbody", "failed to unmarshal body: "},
      {"nullagent", "failed to query request: "},
  };
  // What a listing skips, a lookup by id reports. An id also ends with itself, so the short lookup
  // accepts it whole. Only the prefix is compared; the size check makes sure that a cause follows
  // it.
  for (const auto& e : errors) {
    auto short_id = store_->GetRequestByShortID(e.id);
    ASSERT_FALSE(short_id.has_value()) << e.id;
    EXPECT_TRUE(short_id.error().message().starts_with(e.error_prefix))
        << short_id.error().message();
    EXPECT_GT(short_id.error().message().size(), e.error_prefix.size());
    auto by_id = store_->GetRequestByID(e.id);
    ASSERT_FALSE(by_id.has_value()) << e.id;
    EXPECT_TRUE(by_id.error().message().starts_with(e.error_prefix));
  }
}

TEST_F(StoreTest, ResponseAndGradeUpdates) {
  model::RequestLog r = Record("upd", Minute(1));
  Save(r);
  r.Response.emplace();
  r.Response->StatusCode = 200;
  r.Response->Body = R"({ "id": "msg_1", "usage": {"input_tokens": 3} })";
  r.Response->ResponseTime = 42;
  r.Response->CompletedAt = "2024-01-01T00:01:01Z";
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  // Updates are applied in the order they were queued, so the second one ends up in the row.
  r.Response->StatusCode = 529;  // a later call replaces the earlier response
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());

  model::PromptGrade grade;
  grade.Score = 4;
  grade.MaxScore = 5;
  grade.Criteria["clarity"] = {3, "ok"};
  ASSERT_TRUE(store_->UpdateRequestWithGrading("upd", grade).has_value());
  // A grade is queued and not waited for, and a response is waited for only up to a bound, so the
  // read below needs the flush.
  Settle();

  auto got = store_->GetRequestByID("upd");
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE((*got)->Response.has_value());
  EXPECT_EQ((*got)->Response->StatusCode, 529);
  EXPECT_EQ((*got)->Response->ResponseTime, 42);
  EXPECT_EQ((*got)->Response->Body, R"({"id":"msg_1","usage":{"input_tokens":3}})");  // compacted
  ASSERT_TRUE((*got)->PromptGrade.has_value());
  EXPECT_EQ((*got)->PromptGrade->Criteria.at("clarity").Feedback, "ok");

  // An unknown id is a success that changes nothing.
  model::RequestLog unknown = Record("nope", Minute(2));
  // The row is looked for only when the write runs, after the call has queued it; an update that
  // matches no row is not an error there either.
  unknown.Response.emplace();
  EXPECT_TRUE(store_->UpdateRequestWithResponse(unknown).has_value());
  Settle();
  EXPECT_EQ(IDs(All()), std::vector<std::string>{"upd"});
}

TEST_F(StoreTest, WriteErrors) {
  // Encoding fails at once; a write the database refuses is dropped by the writer, counted
  // and kept as the last error, and the writes queued beside it still land.
  Save(Record("dup", Minute(1)));
  model::RequestLog bad = Record("badjson", Minute(3));
  // The body is encoded before anything is queued, so this error reaches the caller and does not
  // count among the dropped writes below.
  bad.Body = "{not json";
  auto saved = store_->SaveRequest(bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("failed to marshal body: "));

  // Reusing the id still reports success, because the constraint is checked only when the writer
  // commits. The first "dup" stays, and "next", queued right behind it, is not lost with the
  // refused row.
  ASSERT_TRUE(store_->SaveRequest(Record("dup", Minute(2))).has_value());
  ASSERT_TRUE(store_->SaveRequest(Record("next", Minute(4))).has_value());
  Settle();
  EXPECT_EQ(IDs(All()), (std::vector<std::string>{"next", "dup"}));
  RecordingStats stats = store_->Recording();
  // Counts the second "dup" alone. A flush succeeds although a write was dropped: it waits for the
  // queue to be worked off, not for each write to land.
  EXPECT_EQ(stats.dropped, 1);
  EXPECT_EQ(stats.queued, 0);
  EXPECT_EQ(stats.last_error, "failed to record: UNIQUE constraint failed: requests.id");

  Exec("DROP TABLE requests");
  auto cleared = store_->ClearRequests();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(), "failed to clear requests: no such table: requests");
  auto listed = store_->GetAllRequests("all");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "failed to query requests: no such table: requests");
  auto page = store_->ListRequests("all", 1, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "failed to get total count: no such table: requests");
  // Queued like any other update, so the caller sees success; the missing table shows up only in
  // the counters, where the newer error replaces the earlier one.
  EXPECT_TRUE(store_->UpdateRequestWithResponse(Record("next", Minute(4))).has_value());
  Settle();
  EXPECT_EQ(store_->Recording().dropped, 2);
  EXPECT_EQ(store_->Recording().last_error, "failed to record: no such table: requests");
}

TEST_F(StoreTest, ClearReportsDeletedRows) {
  SaveMany(3);
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 3);
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 0);
}

TEST_F(StoreTest, LargeRecordsAreStoredWhole) {
  // Requests with images run to megabytes; each statement commits them at once.
  model::RequestLog r = Record("large", Minute(1));
  std::string text(5 << 20, 'i');
  // One key per object, no spaces and nothing to escape: the stored form equals this text, so it
  // can be compared with r.Body directly. The content is 5 << 20 = 5,242,880 bytes.
  r.Body = R"({"messages":[{"content":")" + text + R"("}]})";
  Save(r);
  r.Response.emplace();
  r.Response->BodyText = text;
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  Settle();
  auto found = store_->GetRequestByID("large");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->Body, r.Body);
  ASSERT_TRUE((*found)->Response.has_value());
  EXPECT_EQ((*found)->Response->BodyText, text);
}

// Reads the raw bytes of a file. One that cannot be opened gives an empty text, so callers must
// rule that out before they take a failed search as proof of absence.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(StoreTest, ClearedRecordsLeaveNoTraceInTheDatabaseFile) {
  // Bodies and answers long enough for overflow pages, which the response update frees.
  model::RequestLog r = Record("secret", Minute(1));
  r.Body = R"({"messages":[{"content":")" + std::string(20000, 'q') + R"(needle-body"}]})";
  Save(r);
  r.Response.emplace();
  r.Response->BodyText = std::string(9000, 'a') + "needle-answer";
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  // The flush in this save also settles the response update queued before it, so the answer has
  // been written to the database before the clear removes it.
  Save(Record("kept-then-cleared", Minute(2)));
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 2);
  store_.reset();  // the last connection copies the log into the file and removes it

  std::string file = FileText(config_.DBPath);
  // Without this check a missing file would pass both searches below.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find("needle-"), std::string::npos);
  // A short run of the filler is searched for as well, as part of a freed page could survive
  // without the marker at its end.
  EXPECT_EQ(file.find("qqqqqqqq"), std::string::npos);
}

TEST_F(StoreTest, ShortIDFindsTheNewestRowEndingWithIt) {
  Save(Record("aaaa0000deadbeef", Minute(1)));
  Save(Record("bbbb1111deadbeef", Minute(2)));
  Save(Record("cccc2222cafebabe", Minute(3)));
  auto found = store_->GetRequestByShortID("deadbeef");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Both "deadbeef" rows match; the one from minute 2 is newer than the one from minute 1.
  EXPECT_EQ(found->second, "bbbb1111deadbeef");
  EXPECT_EQ(found->first.RequestID, "bbbb1111deadbeef");
  // The stored id is in lower case, so the match ignores letter case.
  EXPECT_EQ(store_->GetRequestByShortID("CAFEBABE")->second, "cccc2222cafebabe");

  // These digits stand in the middle of the first id, and only the end of an id counts.
  auto missing = store_->GetRequestByShortID("0000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "request with ID 0000 not found");
}

TEST(StoreOpenTest, MissingDirectoryFailsWhenTablesAreCreated) {
  testing::TempDir dir;
  config::StorageConfig config;
  config.DBPath = dir.path() + "/no/such/dir/requests.db";
  auto store = NewSQLiteStorageService(config);
  ASSERT_FALSE(store.has_value());
  // The first writer connection is opened by the step that prepares the tables, so the failure to
  // open the file carries that step's prefix.
  EXPECT_EQ(store.error().message(), "failed to create tables: unable to open database file");
}

// Gives 0 when the file cannot be examined, so a missing file fails the comparison with 0600. The
// mask drops the file type and keeps the permission bits together with setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, NewDatabaseFilesAreOwnerOnly) {
  Save(Record("one", Minute(1)));  // the WAL and its index exist while connections are open
  EXPECT_EQ(ModeOf(config_.DBPath), 0600);
  EXPECT_EQ(ModeOf(config_.DBPath + "-wal"), 0600);
  EXPECT_EQ(ModeOf(config_.DBPath + "-shm"), 0600);
}

TEST(StoreOpenTest, ExistingDatabaseKeepsItsModeAndRows) {
  testing::TempDir dir;
  config::StorageConfig config;
  config.DBPath = dir.path() + "/old.db";
  {
    // A database written by an earlier version: the original schema without the listing index.
    auto conn = sqlite::Connection::Open(config.DBPath, sqlite::Connection::Mode::kReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec(
        "CREATE TABLE requests (id TEXT PRIMARY KEY, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"
        " method TEXT NOT NULL, endpoint TEXT NOT NULL, headers TEXT NOT NULL, body TEXT NOT NULL,"
        " user_agent TEXT, content_type TEXT, prompt_grade TEXT, response TEXT, model TEXT,"
        " original_model TEXT, routed_model TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent,"
        " content_type, model, original_model, routed_model) VALUES ('old', "
        "'2023-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', '{}', '', '', 'm', '', '')"));
  }
  // Wider than the 0600 given to new files, so a store that forced its own mode on an existing
  // file would be noticed. The connection above is closed by the end of its block before the store
  // opens.
  ASSERT_EQ(::chmod(config.DBPath.c_str(), 0644), 0);
  auto store = NewSQLiteStorageService(config);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(ModeOf(config.DBPath), 0644);
  auto page = (*store)->ListRequests("m", 1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(page->rows), std::vector<std::string>{"old"});
}

TEST_F(StoreTest, FilteredPageIsFoundFromTheIndexAlone) {
  auto conn = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(conn.has_value());
  // EXPLAIN QUERY PLAN describes the query without running it, so the table may be empty and no
  // parameters need values.
  auto stmt = (*conn)->Prepare("EXPLAIN QUERY PLAN " + sqlite::kFilteredPageRowIDs);
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
  std::string plan;
  while (stmt->Step().value_or(false)) plan += std::string(stmt->Text(3).value_or("")) + "\n";
  // Covering means that the filter and the order are worked out from index entries alone; the rows
  // themselves, with bodies that can run to megabytes, are not read to find the page. Column 3 of
  // each plan row holds the description.
  EXPECT_NE(plan.find("USING COVERING INDEX idx_timestamp_model"), std::string::npos) << plan;
  // Only rows of the same second are sorted among themselves (newest insertion first); the
  // page never needs a sort of the whole table.
  EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan;
}

TEST_F(StoreTest, ConcurrentWritersAndReadersSeeNoBusyError) {
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop goes on changing it; the rest can
    // be captured by reference, as the threads are joined before these variables go out of scope.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        model::RequestLog r = Record("w" + std::to_string(w) + "-" + std::to_string(i), Minute(i));
        // Catches only errors returned to the caller. A write the database refuses later does not
        // show here; the row count at the end covers that.
        if (!store_->SaveRequest(r)) failures++;
        r.Response.emplace();
        if (!store_->UpdateRequestWithResponse(r)) failures++;
      }
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&] {
      while (writing) {
        if (!store_->ListRequests("all", 1, 10)) failures++;
        if (!store_->ListRequestSummaries("claude", 2, 5)) failures++;
        if (!store_->GetAllRequests("opus")) failures++;
      }
    });
  }
  // The writers are joined before the flag is cleared, so the readers overlap them to the end. The
  // flag must be cleared before the second join, or the readers would loop forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  Settle();
  auto page = store_->ListRequests("all", 1, 1);
  ASSERT_TRUE(page.has_value());
  // 4 writers with 40 records each make 160 distinct ids, from w0-0 to w3-39; a lower total means
  // that the recorder dropped a write.
  EXPECT_EQ(page->total, kWriters * kPerWriter);
}

}  // namespace
}  // namespace tapwise::store
