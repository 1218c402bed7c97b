/*
 * Tests the listing, delete, by-id and raw-body operations of HistoryHandlers by calling the
 * methods directly, with no server or router between. HistoryTest runs them on a SQLite store in a
 * temporary directory: SaveMany writes records and waits in Settle for the queued writes, then Get
 * and Listed read them back. The failure tests use FakeStore in place of that store and LogCapture
 * to read the log, since the store's own error text goes to the log while the client gets a fixed
 * message.
 */
#include "handler/history_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "json/parse.h"
#include "model/request_log.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace tapwise::handler {
namespace {

// A store whose every operation fails, and which records the listing arguments it was given.
class FakeStore final : public store::StorageService {
 public:
  // Written by the two listing overrides before they fail, so that a test can read what the
  // handler made of the query.
  std::string filter;
  std::string user;
  int64_t page = 0, limit = 0;

  base::Result<int64_t> ClearRequests() override { return base::Fail("disk I/O error"); }
  base::Result<int64_t> DeleteRequests(const store::DeleteScope&) override {
    return base::Fail("disk I/O error");
  }
  base::Status EnsureDirectoryExists() override { return {}; }
  base::Result<std::vector<model::RequestLog>> GetAllRequests(const std::string&) override {
    // The operations that answer "unused" are not expected to be reached by these tests. If a
    // handler came to call one, this word would turn up in the log in place of the expected cause.
    return base::Fail("unused");
  }
  const config::StorageConfig& GetConfig() const override { return config_; }
  base::Result<std::pair<model::RequestLog, std::string>> GetRequestByShortID(
      const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<store::Page<model::RequestLog>> GetRequests(int64_t, int64_t) override {
    return base::Fail("unused");
  }
  base::Result<std::string> SaveRequest(const model::RequestLog&) override {
    return base::Fail("unused");
  }
  base::Status UpdateRequestWithGrading(const std::string&, const model::PromptGrade&) override {
    return base::Fail("unused");
  }
  base::Status UpdateRequestWithResponse(const model::RequestLog&) override {
    return base::Fail("unused");
  }
  // The handler lists whole records through StreamRequests, which this class does not override.
  // The failure test relies on the inherited version coming here with the same filter and paging.
  base::Result<store::Page<model::RequestLog>> ListRequests(const store::HistoryFilter& f,
                                                            int64_t p, int64_t l) override {
    filter = f.model, user = f.user, page = p, limit = l;
    return base::Fail("failed to query requests: database is locked");
  }
  // Reached in the same way from StreamRequestSummaries. Its message differs from that of
  // ListRequests, so the logged cause also shows which of the two listings the handler chose.
  base::Result<store::Page<store::RequestSummary>> ListRequestSummaries(
      const store::HistoryFilter& f, int64_t p, int64_t l) override {
    filter = f.model, user = f.user, page = p, limit = l;
    return base::Fail("failed to get total count: database is locked");
  }
  base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string&) override {
    return base::Fail("failed to query request: database is locked");
  }
  base::Result<std::optional<store::RawBody>> GetRequestBody(const std::string&) override {
    return base::Fail("failed to query request: database is locked");
  }

 private:
  config::StorageConfig config_;
};

// Captures the standard logger's lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the object must stay where it was built. Lines
    // are joined with nothing added between them; the newlines that the tests look for are part of
    // what the logger passes in.
    base::Logger::Standard().SetSink([this](std::string_view line) { lines_ += line; });
  }
  // Takes the sink away before lines_ is destroyed; a later log line would otherwise write to a
  // dead string.
  ~LogCapture() { base::Logger::Standard().SetSink(nullptr); }
  const std::string& text() const { return lines_; }

 private:
  std::string lines_;
};

using Operation = void (HistoryHandlers::*)(http::ResponseWriter&, http::Request&);

// Runs one operation on a fresh HistoryHandlers, with an empty price table and no replay sender,
// and returns the recorded answer. State that must last between calls therefore has to be in the
// store.
http::ResponseRecorder Call(Operation op, store::StorageService& store, std::string_view method,
                            std::string_view target, const std::string& id = "") {
  HistoryHandlers handlers(store, std::make_shared<const config::PriceTable>());
  http::Request r = http::NewRequest(method, target);
  // No router runs here, so the id in the target's path is not read. The handlers see only this
  // path variable; with an empty id it is left unset, as on a route that has none.
  if (!id.empty()) r.path_vars["id"] = id;
  http::ResponseRecorder w;
  (handlers.*op)(w, r);
  return w;
}

constexpr Operation GetRequests = &HistoryHandlers::GetRequests;
constexpr Operation DeleteRequests = &HistoryHandlers::DeleteRequests;
constexpr Operation GetRequestByID = &HistoryHandlers::GetRequestByID;
// Inside this unnamed namespace the constant hides the free function GetRequestBody that the
// header declares in the enclosing namespace, so Call gets the member function.
constexpr Operation GetRequestBody = &HistoryHandlers::GetRequestBody;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DBPath = dir_.path() + "/requests.db";
    // The saved records set no user of their own; the summary test expects this one on them.
    config_.User = "alice@laptop";
    auto store = store::NewSQLiteStorageService(config_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // store_.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // r0..r(n-1), r(n-1) newest; every fifth one asked for gpt-4o, the rest for Claude.
  void SaveMany(int n) {
    // The index sets both the id and the time, so a higher number is a newer record: i = 75 is
    // stamped 00:01:15. Minutes come from i / 60, which stays a valid time up to i = 3599.
    for (int i = 0; i < n; ++i) {
      model::RequestLog r;
      r.RequestID = "r" + std::to_string(i);
      char ts[32];
      snprintf(ts, sizeof ts, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
      r.Timestamp = ts;
      r.Method = "POST";
      r.Endpoint = "/v1/messages";
      // With n = 25 the multiples of five, r0, r5, r10, r15 and r20, are gpt-4o, and the other 20
      // are Claude-3-Opus.
      r.Model = i % 5 == 0 ? "gpt-4o" : "Claude-3-Opus";
      // For i = 0 the pieces join to
      // {"model":"gpt-4o","messages":[{"role":"user","content":"q0"}]}. The model comes first here
      // on purpose of no handler; RecordsInTheirJSONForm expects the members in another order when
      // read back.
      r.Body = R"({"model":")" + r.Model + R"(","messages":[{"role":"user","content":"q)" +
               std::to_string(i) + R"("}]})";
      ASSERT_TRUE(store_->SaveRequest(r).has_value());
    }
    Settle();
  }

  // Waits until the queued writes are committed.
  void Settle() {
    // Saves and response updates are queued, so a test that reads straight after writing could
    // miss them. The test fails if they are not committed within ten seconds.
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  http::ResponseRecorder Get(std::string_view target) {
    return Call(GetRequests, *store_, "GET", target);
  }

  // The ids of a list reply and its total; fails the test when the reply is malformed.
  std::pair<std::vector<std::string>, int64_t> Listed(const http::ResponseRecorder& w) {
    // A function that returns a value cannot use the ASSERT macros. The checks are EXPECTs, and
    // those that guard a pointer or a type are repeated as plain conditions that return an empty
    // result.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_TRUE(w.body().ends_with("}\n")) << w.body();
    auto v = json::Parse(w.body());
    EXPECT_TRUE(v.has_value() && v->is_object()) << w.body();
    if (!v || !v->is_object()) return {};
    const json::Value* requests = v->Find("requests");
    const json::Value* total = v->Find("total");
    EXPECT_TRUE(requests && requests->is_array()) << w.body();
    EXPECT_TRUE(total && total->is_number()) << w.body();
    if (!requests || !requests->is_array() || !total || !total->is_number()) return {};
    std::vector<std::string> ids;
    for (const auto& r : requests->as_array()) {
      // Whole records name their id requestId and summaries name it id, so one helper reads both.
      // An entry with neither becomes "?", which makes the comparison of ids fail instead of
      // dereferencing null.
      const std::string* id = r.FindString("requestId");
      if (!id) id = r.FindString("id");
      ids.push_back(id ? *id : "?");
    }
    return {ids, static_cast<int64_t>(total->as_number())};
  }

  // Ids from the newest: Newest(first, count) with first counted from the newest of n.
  static std::vector<std::string> Newest(int n, int first, int count) {
    // Newest(25, 3, 3) starts at 25 - 1 - 3 = 21 and gives r21, r20, r19. A count of 0 gives the
    // empty list expected of a page past the end.
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back("r" + std::to_string(n - 1 - first - i));
    return ids;
  }

  // Members are destroyed in reverse order, so store_ goes before the directory that holds its
  // database file.
  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<store::StorageService> store_;
};

TEST_F(HistoryTest, PagingParameters) {
  SaveMany(25);
  // first is how many of the newest records the page skips, and count how many it holds: limit 3
  // with page 2 skips 3. A malformed number falls back to the default, but a page too large for 64
  // bits must give an empty page, not page 1. In the rows with the largest limit, (page - 1) *
  // limit does not fit in 64 bits, and a wrapped offset could bring records back.
  const struct {
    std::string query;
    int first, count;
  } cases[] = {
      {"", 0, 10},
      {"?page=0", 0, 10},
      {"?page=-3", 0, 10},
      {"?page=abc", 0, 10},
      {"?page=", 0, 10},
      {"?page=-9223372036854775808", 0, 10},
      {"?limit=0", 0, 10},
      {"?limit=-1", 0, 10},
      {"?limit=ten", 0, 10},
      {"?limit=%2B3&page=%2B2", 3, 3},
      {"?limit=+3", 0, 10},  // a + in a query is a blank: malformed
      {"?limit=1.5", 0, 10},
      {"?page=2&limit=10", 10, 10},
      {"?page=2&limit=20", 20, 5},
      {"?page=3&limit=20", 0, 0},  // starts past the end
      {"?page=3&limit=10", 20, 5},
      {"?page=4&limit=10", 0, 0},
      {"?limit=1000000", 0, 25},
      {"?limit=9223372036854775807&page=3", 0, 0},
      {"?page=12345678901234567890", 0, 0},
      {"?page=9223372036854775807&limit=9223372036854775807", 0, 0},
      {"?model=all", 0, 10},
      {"?model=", 0, 10},
  };
  for (const auto& c : cases) {
    auto [ids, total] = Listed(Get("/api/requests" + c.query));
    EXPECT_EQ(ids, Newest(25, c.first, c.count)) << c.query;
    // The total counts the matching records, not the rows of the page, so it stays 25 even where
    // the page is empty.
    EXPECT_EQ(total, 25) << c.query;
  }
}

// The filter matches part of the model name in any letter case. The gpt-4o records from the newest
// are r20, r15, r10, r5 and r0, so page 2 of two holds r10 and r5, and the total is 5 rather than
// 25.
TEST_F(HistoryTest, ModelFilterGivesTheFilteredTotal) {
  SaveMany(25);
  auto [gpt, gpt_total] = Listed(Get("/api/requests?model=GPT&limit=2&page=2"));
  EXPECT_EQ(gpt, (std::vector<std::string>{"r10", "r5"}));
  EXPECT_EQ(gpt_total, 5);
  auto [claude, claude_total] = Listed(Get("/api/requests?model=claude-3&limit=3"));
  EXPECT_EQ(claude, (std::vector<std::string>{"r24", "r23", "r22"}));
  EXPECT_EQ(claude_total, 20);
  auto [none, none_total] = Listed(Get("/api/requests?model=mistral"));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_total, 0);
}

// Compares the whole text, because a client that loops over requests needs an array and not null
// when there are no rows.
TEST_F(HistoryTest, EmptyHistoryIsAnEmptyArray) {
  auto w = Get("/api/requests");
  EXPECT_EQ(w.body(), "{\"requests\":[],\"total\":0}\n");
  EXPECT_EQ(Get("/api/requests?summary=true").body(), "{\"requests\":[],\"total\":0}\n");
}

TEST_F(HistoryTest, RecordsInTheirJSONForm) {
  SaveMany(1);
  auto w = Get("/api/requests");
  auto record = store_->GetRequestByID("r0");
  ASSERT_TRUE(record.has_value() && record->has_value());
  // The record is encoded by itself and compared byte for byte with the listing, so the listing
  // may add only the wrapper, the total and the closing newline.
  auto encoded = model::EncodeRequestLog(**record);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(w.body(), "{\"requests\":[" + *encoded + "],\"total\":1}\n");
  // The body was saved with model before messages and role before content. In the record's JSON
  // the keys come back sorted.
  EXPECT_NE(
      encoded->find(R"("body":{"messages":[{"content":"q0","role":"user"}],"model":"gpt-4o"})"),
      std::string::npos)
      << *encoded;
}

TEST_F(HistoryTest, SummaryEntries) {
  SaveMany(3);
  model::RequestLog r;
  // The update finds its record by this id. The other request fields are left blank, yet the
  // summary below must still show the model and preview saved earlier, so an update may not
  // overwrite them.
  r.RequestID = "r2";
  r.Response.emplace();
  r.Response->StatusCode = 200;
  r.Response->ResponseTime = 87;
  // The summary's inputTokens and outputTokens are expected to be read from this usage object.
  r.Response->Body = R"({"usage":{"input_tokens":11,"output_tokens":4}})";
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  model::RequestLog failed;
  failed.RequestID = "r1";
  failed.Response.emplace();
  failed.Response->StatusCode = 500;
  // The first argument is what the summary gives as failureReason. This response has no usage and
  // no time set, so its token counts are null while its responseTime is 0.
  failed.Response->Failure = model::FailureJSON("forward", model::APIErrorObject("refused"));
  ASSERT_TRUE(store_->UpdateRequestWithResponse(failed).has_value());
  Settle();

  auto w = Get("/api/requests?summary=true&limit=2");
  EXPECT_EQ(w.status(), 200);
  // The exact text fixes the order of the members and shows that a plain summary has no snippet
  // and no facts members. The total is 3 although limit=2 cuts the page to two.
  EXPECT_EQ(w.body(),
            R"({"requests":[)"
            R"({"id":"r2","timestamp":"2024-01-01T00:00:02Z","model":"Claude-3-Opus",)"
            R"("originalModel":"","routedModel":"","userAgent":"","statusCode":200,)"
            R"("responseTime":87,"isStreaming":false,"inputTokens":11,"outputTokens":4,)"
            R"("preview":"q2","user":"alice@laptop","failureReason":null},)"
            R"({"id":"r1","timestamp":"2024-01-01T00:00:01Z","model":"Claude-3-Opus",)"
            R"("originalModel":"","routedModel":"","userAgent":"","statusCode":500,)"
            R"("responseTime":0,"isStreaming":false,"inputTokens":null,"outputTokens":null,)"
            R"("preview":"q1","user":"alice@laptop","failureReason":"forward"}],"total":3})"
            "\n");
  // Any other value of summary gives whole records.
  auto [ids, total] = Listed(Get("/api/requests?summary=yes&limit=1"));
  EXPECT_EQ(ids, std::vector<std::string>{"r2"});
  EXPECT_NE(Get("/api/requests?summary=yes&limit=1").body().find("\"requestId\""),
            std::string::npos);
}

TEST_F(HistoryTest, RequestByID) {
  SaveMany(2);
  auto found = Call(GetRequestByID, *store_, "GET", "/api/requests/r1", "r1");
  EXPECT_EQ(found.status(), 200);
  EXPECT_EQ(found.headers().Get("Content-Type"), "application/json");
  auto v = json::Parse(found.body());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->FindString("requestId"), "r1");
  EXPECT_TRUE(found.body().ends_with("}\n"));

  // Only r0 and r1 were saved, so r9 is a well-formed id with no record: a 404, not a store
  // failure.
  auto missing = Call(GetRequestByID, *store_, "GET", "/api/requests/r9", "r9");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(missing.body(), "{\"error\":\"Request not found\"}\n");
}

// The body as sent, not the record's re-encoded JSON, with the type it came with; the page's
// origin never runs it.
TEST_F(HistoryTest, RawBodyIsTheBytesAsSentWithTheirContentType) {
  struct Case {
    const char* id;
    std::string body;
    std::string content_type;
    std::string served_type;
  };
  const Case cases[] = {
      {"json", R"({"model":"m",  "messages":[{"role":"user","content":"\u00e9 é"}]})",
       "application/json", "application/json"},
      {"html", R"({"messages":"<script>alert(1)</script>"})", "text/html", "text/html"},
      {"untyped", R"({"z":1,"a":2})", "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    model::RequestLog r;
    r.RequestID = c.id;
    r.Timestamp = "2024-01-01T00:00:00Z";
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Body = c.body;
    r.ContentType = c.content_type;
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
  }
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The x in the target stands for nothing; c.id is what selects the record.
    auto w = Call(GetRequestBody, *store_, "GET", "/api/requests/x/raw", c.id);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.served_type);
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "sandbox; default-src 'none'");
  }
  auto missing = Call(GetRequestBody, *store_, "GET", "/api/requests/r9/raw", "r9");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"Request not found\"}\n");
}

// With no query the handler takes the path that clears the whole history. A second clear finds
// nothing and still succeeds with a count of 0, so repeating the call is no error.
TEST_F(HistoryTest, ClearReply) {
  SaveMany(4);
  auto w = Call(DeleteRequests, *store_, "DELETE", "/api/requests");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"deleted\":4,\"message\":\"Request history cleared\"}\n");
  EXPECT_EQ(Get("/api/requests").body(), "{\"requests\":[],\"total\":0}\n");
  EXPECT_EQ(Call(DeleteRequests, *store_, "DELETE", "/api/requests").body(),
            "{\"deleted\":0,\"message\":\"Request history cleared\"}\n");
}

// Covers the values handed to the store as well as the failure. Missing or out-of-range paging
// arrives as page 1 and limit 10, a missing model or user as "all", and %40 as @. The model keeps
// the caller's letter case, so ignoring case is left to the store.
TEST(HistoryFailureTest, ListingPassesDefaultsAndReportsFailuresAsPlainText) {
  const struct {
    std::string target, filter, user;
    int64_t page, limit;
    std::string cause;
  } cases[] = {
      {"/api/requests", "all", "all", 1, 10, "failed to query requests: database is locked"},
      {"/api/requests?model=OpUs&page=7&limit=3", "OpUs", "all", 7, 3,
       "failed to query requests: database is locked"},
      {"/api/requests?summary=true&page=-1&limit=0&user=bob%40box", "all", "bob@box", 1, 10,
       "failed to get total count: database is locked"},
      {"/api/requests?user=alice%40laptop&model=sonnet", "sonnet", "alice@laptop", 1, 10,
       "failed to query requests: database is locked"},
  };
  for (const auto& c : cases) {
    // A new store and a new capture for each case, so that values or log lines left by the case
    // before cannot satisfy these checks.
    FakeStore store;
    LogCapture log;
    auto w = Call(GetRequests, store, "GET", c.target);
    EXPECT_EQ(store.filter, c.filter) << c.target;
    EXPECT_EQ(store.user, c.user) << c.target;
    EXPECT_EQ(store.page, c.page) << c.target;
    EXPECT_EQ(store.limit, c.limit) << c.target;
    // The store fails before the first row, so nothing has been sent and the status can still be
    // 500. After a row has gone out, the handler can only log the error.
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), "Failed to get requests\n");
    EXPECT_NE(log.text().find("Error getting requests: " + c.cause + "\n"), std::string::npos)
        << log.text();
  }
}

// Unlike the listing, these operations answer failures with a JSON error object. The store's cause
// appears only in the log.
TEST(HistoryFailureTest, ClearAndByIDFailuresAnswerJSONErrors) {
  FakeStore store;
  // One capture spans the three calls, so its text adds up. The log prefixes differ, which lets
  // each search find the line of its own call.
  LogCapture log;
  auto cleared = Call(DeleteRequests, store, "DELETE", "/api/requests");
  EXPECT_EQ(cleared.status(), 500);
  EXPECT_EQ(cleared.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(cleared.body(), "{\"error\":\"Error clearing request history\"}\n");
  EXPECT_NE(log.text().find("Error clearing requests: disk I/O error\n"), std::string::npos);

  auto one = Call(GetRequestByID, store, "GET", "/api/requests/x", "x");
  EXPECT_EQ(one.status(), 500);
  EXPECT_EQ(one.body(), "{\"error\":\"Failed to get request\"}\n");
  EXPECT_NE(log.text().find("Error getting request: failed to query request: database is locked"),
            std::string::npos);

  auto raw = Call(GetRequestBody, store, "GET", "/api/requests/x/raw", "x");
  EXPECT_EQ(raw.status(), 500);
  EXPECT_EQ(raw.body(), "{\"error\":\"Failed to get request\"}\n");
  EXPECT_NE(log.text().find("Error getting request body: failed to query request"),
            std::string::npos);
}

}  // namespace
}  // namespace tapwise::handler
