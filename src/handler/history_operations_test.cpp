// Deleting a part of the history, exporting it, and the prompt-cache diff, against a real
// SQLite store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/history_handlers.h"
#include "json/parse.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace tapwise::handler {
namespace {

using Operation = void (HistoryHandlers::*)(http::ResponseWriter&, http::Request&);

// One exchange for Save to record. Each test names only the fields it cares about, in the order
// declared here, as designated initializers require; the defaults stand for a 200 answer with a
// JSON body and no stream.
struct Sent {
  std::string id;
  std::string timestamp;
  std::string session;
  std::string body;  // the exact bytes; a default body naming the session when empty
  int status = 200;
  std::string response_body = R"({"usage":{"input_tokens":1,"output_tokens":1}})";
  std::vector<std::string> chunks;  // a stream's data lines
  std::string failure;
};

class HistoryOperationsTest : public ::testing::Test {
 protected:
  // Runs before every test on a fresh fixture, so each test has a database of its own. The store
  // must exist before the handlers, which are built on a reference to it. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    // The records below write their times in UTC, as the proxy does where that is the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    config_.DBPath = dir_.path() + "/requests.db";
    // Save sets no user, so this is the one the export's user filter is tried against:
    // "alice@laptop" finds all the records and "bob" none.
    config_.User = "alice@laptop";
    auto store = store::NewSQLiteStorageService(config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    config::PriceTable prices;
    // The dollar figure in the diff test rests on the input price: 1,204 tokens at 3 per million,
    // times 1.25 for a cache write, is 0.004515, shown as $0.0045.
    prices.models["claude-test"] = config::ModelPrice{.input = 3, .output = 15};
    handlers_ = std::make_unique<HistoryHandlers>(
        *store_, std::make_shared<const config::PriceTable>(prices));
  }

  // Stores a record in two steps, first the request alone and then the same record with its
  // response filled in. An ASSERT that fails here leaves only this method; the calling test goes
  // on.
  void Save(const Sent& s) {
    model::RequestLog r;
    r.RequestID = s.id;
    r.Timestamp = s.timestamp;
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Model = "claude-test";
    r.Headers["Host"] = {"localhost:3001"};
    r.Headers["X-Claude-Code-Session-Id"] = {s.session};
    // The default body has the id as its user text, which gives the searches for "r1" and "r2"
    // something to find.
    r.Body = s.body.empty() ? R"({"model":"claude-test","messages":[{"role":"user","content":")" +
                                  s.id + R"("}]})"
                            : s.body;
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
    // Response is empty until this call, and the fields below can be set only once it holds a
    // value.
    r.Response.emplace();
    r.Response->StatusCode = s.status;
    // The HAR test depends on these two times: 15 until the first byte is its wait, and the
    // remaining 40 - 15 = 25 is its receive.
    r.Response->ResponseTime = 40;
    r.Response->FirstByteTime = 15;
    // Chunks alone decide the kind of answer. With any present the record is a stream and
    // response_body is left out.
    r.Response->IsStreaming = !s.chunks.empty();
    r.Response->StreamingChunks = s.chunks;
    if (s.chunks.empty()) r.Response->Body = s.response_body;
    r.Response->Failure = s.failure;
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
    // The tests read the store straight after saving, so each record is flushed before Save
    // returns, with ten seconds as the limit.
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  // r0..r(n-1), a second apart from 2024-01-01T00:00:00Z; even ones in session s0, odd in s1.
  void SaveMany(int n) {
    // The index is written as the seconds of the timestamp, so n must not go above 60. With n = 6,
    // r0, r2 and r4 fall in s0, and r1, r3 and r5 in s1.
    for (int i = 0; i < n; ++i) {
      char ts[32];
      snprintf(ts, sizeof ts, "2024-01-01T00:00:%02dZ", i);
      Save({.id = "r" + std::to_string(i), .timestamp = ts, .session = i % 2 ? "s1" : "s0"});
    }
  }

  // Calls a handler directly through its member pointer, with no router between, and returns what
  // it wrote.
  http::ResponseRecorder Call(Operation op, std::string_view method, std::string_view target,
                              const std::string& id = "") {
    http::Request r = http::NewRequest(method, target);
    // Nothing here takes the id out of the target's path, so a test of a handler that needs it
    // must pass it separately as well.
    if (!id.empty()) r.path_vars["id"] = id;
    http::ResponseRecorder w;
    ((*handlers_).*op)(w, r);
    return w;
  }

  // The ids left in the history, newest first.
  std::vector<std::string> Left() {
    // A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value, and gives an empty list. One page of 1000 is ample for the few records of
    // the tests that call this.
    std::vector<std::string> ids;
    auto page = store_->ListRequestSummaries("all", 1, 1000);
    EXPECT_TRUE(page.has_value());
    if (page) {
      for (const auto& s : page->rows) ids.push_back(s.id);
    }
    return ids;
  }

  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<store::StorageService> store_;
  std::unique_ptr<HistoryHandlers> handlers_;
};

// Keeps the order given, so expected lists are written newest first: {3, 1} becomes "r3", "r1".
std::vector<std::string> Ids(std::initializer_list<int> numbers) {
  std::vector<std::string> ids;
  for (int n : numbers) ids.push_back("r" + std::to_string(n));
  return ids;
}

// The cases run in turn on one history, so each `left` builds on the deletions before it and the
// order of the rows matters. `before` is exclusive: 00:00:02 takes r0 and r1 but leaves r2.
// 02:00:04+02:00 is 00:00:04Z and takes r2 and r3, with its plus sign escaped as %2B because a
// bare one may be read as a space. Session s1 then has only r5 to lose.
TEST_F(HistoryOperationsTest, DeleteTakesOnlyTheParametersItKnows) {
  const struct {
    std::string query;
    int status;
    std::string body;  // the whole reply
    std::vector<std::string> left;
  } cases[] = {
      {"?page=2", 400, "{\"error\":\"unknown parameter: page\"}\n", Ids({5, 4, 3, 2, 1, 0})},
      {"?before=2024-01-01T00:00:03Z&all=true", 400, "{\"error\":\"unknown parameter: all\"}\n",
       Ids({5, 4, 3, 2, 1, 0})},
      {"?before=yesterday", 400, "{\"error\":\"before must be an RFC 3339 time\"}\n",
       Ids({5, 4, 3, 2, 1, 0})},
      {"?session=", 400, "{\"error\":\"before or session must not be empty\"}\n",
       Ids({5, 4, 3, 2, 1, 0})},
      {"?session=nobody", 200, "{\"deleted\":0,\"message\":\"Deleted 0 requests\"}\n",
       Ids({5, 4, 3, 2, 1, 0})},
      {"?before=2024-01-01T00:00:02Z", 200, "{\"deleted\":2,\"message\":\"Deleted 2 requests\"}\n",
       Ids({5, 4, 3, 2})},
      // The same instant in another zone.
      {"?before=2024-01-01T02:00:04%2B02:00", 200,
       "{\"deleted\":2,\"message\":\"Deleted 2 requests\"}\n", Ids({5, 4})},
      {"?session=s1", 200, "{\"deleted\":1,\"message\":\"Deleted 1 requests\"}\n", Ids({4})},
  };
  SaveMany(6);
  for (const auto& c : cases) {
    auto w = Call(&HistoryHandlers::DeleteRequests, "DELETE", "/api/requests" + c.query);
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_EQ(w.body(), c.body) << c.query;
    // Checked after refusals too: a valid `before` next to an unknown parameter must delete
    // nothing, not just answer 400.
    EXPECT_EQ(Left(), c.left) << c.query;
  }
}

// Deleting before 00:00:03 removes r0, r1 and r2, which touches both sessions but empties neither,
// so both must still be listed with smaller sums.
TEST_F(HistoryOperationsTest, DeleteKeepsTheSessionSumsRight) {
  SaveMany(6);
  auto before = store_->Sessions()->ListSessions({});
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->total, 2);
  Call(&HistoryHandlers::DeleteRequests, "DELETE", "/api/requests?before=2024-01-01T00:00:03Z");
  auto after = store_->Sessions()->ListSessions({});
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->rows.size(), 2u);
  for (const auto& s : after->rows) {
    EXPECT_EQ(s.requests, s.id == "s0" ? 1 : 2) << s.id;  // r4 in s0; r3, r5 in s1
    // Save's default answer reports one input token, so a session's token sum must equal the
    // number of its requests.
    EXPECT_EQ(s.tokens.input, s.requests) << s.id;
  }
  auto text = store_->SettledSearch().queries->FindRequests({.q = "r1"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->total, 0);  // its search entry went with it
}

// The records of a JSON-lines export, by id, in order.
std::vector<std::string> ExportedIds(const std::string& body) {
  // Splits at newlines and parses each line by itself, relying on a newline after every record,
  // the last included. A line that does not parse, or has no requestId, adds no id, so the
  // caller's comparison shows the gap.
  std::vector<std::string> ids;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    auto v = json::Parse(body.substr(at, end - at));
    EXPECT_TRUE(v.has_value()) << body.substr(at, end - at);
    if (v && v->FindString("requestId")) ids.push_back(*v->FindString("requestId"));
    at = end + 1;
  }
  return ids;
}

TEST_F(HistoryOperationsTest, JSONLinesExportOfEachFilter) {
  SaveMany(5);
  // The only record with an error status, and the newest, so it leads every list that it belongs
  // to.
  Save({.id = "bad", .timestamp = "2024-01-01T00:00:30Z", .session = "s9", .status = 529});
  // Each row adds its filters to format=jsonl. `since` includes its instant and `until` does not:
  // since 00:00:03 keeps r3, while until 00:00:02 stops at r1. "TEST" matches claude-test, so the
  // model filter ignores case and accepts a part of the name.
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"bad", "r4", "r3", "r2", "r1", "r0"}},
      {"&session=s1", Ids({3, 1})},
      {"&status=error", {"bad"}},
      {"&status=ok&since=2024-01-01T00:00:03Z", Ids({4, 3})},
      {"&until=2024-01-01T00:00:02Z", Ids({1, 0})},
      {"&q=r2", Ids({2})},
      {"&model=TEST&user=alice%40laptop&agent=", {"bad", "r4", "r3", "r2", "r1", "r0"}},
      {"&user=bob", {}},
      {"&id=r2", Ids({2})},
      {"&id=nothing", {}},
  };
  // A filter that matches nothing is still a 200 with the same content type and no lines, not a
  // 404.
  for (const auto& c : cases) {
    auto w = Call(&HistoryHandlers::Export, "GET", "/api/export?format=jsonl" + c.query);
    EXPECT_EQ(w.status(), 200) << c.query;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/x-ndjson") << c.query;
    EXPECT_EQ(ExportedIds(w.body()), c.ids) << c.query;
  }
  // In turn: no format, an unsupported format, a time that cannot be read and an unknown status.
  // Each must be refused rather than ignored, or the caller would get more records than were asked
  // for.
  for (const char* bad :
       {"/api/export", "/api/export?format=csv", "/api/export?format=har&since=tomorrow",
        "/api/export?format=jsonl&status=meh"}) {
    EXPECT_EQ(Call(&HistoryHandlers::Export, "GET", bad).status(), 400) << bad;
  }
}

TEST_F(HistoryOperationsTest, AnExportLargerThanItsPagesHasEveryRecordOnce) {
  constexpr int kRecords = 2100;  // past two pages of the export's reads
  for (int i = 0; i < kRecords; ++i) {
    char ts[32];
    // One record a second, carried into minutes: the last, i = 2099, gets 00:34:59. Distinct times
    // make the expected order certain.
    snprintf(ts, sizeof ts, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
    // Goes straight to the store instead of through Save, so that one flush after the loop serves
    // all 2100 records. These records have no response.
    model::RequestLog r;
    r.RequestID = "p" + std::to_string(i);
    r.Timestamp = ts;
    r.Body = R"({"messages":[]})";
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
  }
  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto ids = ExportedIds(Call(&HistoryHandlers::Export, "GET", "/api/export?format=jsonl").body());
  ASSERT_EQ(ids.size(), static_cast<size_t>(kRecords));
  // The two ends are checked before the sort below, which destroys the export's newest-first
  // order.
  EXPECT_EQ(ids.front(), "p" + std::to_string(kRecords - 1));
  EXPECT_EQ(ids.back(), "p0");
  std::sort(ids.begin(), ids.end());
  // After sorting, equal ids are neighbours, and unique returns the end only when there are none.
  // Together with the count above, this shows that no record was skipped or repeated at a page
  // boundary.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(HistoryOperationsTest, HARExportOfAStreamAnErrorAndAPlainAnswer) {
  // The two spaces after the first comma are deliberate: parsing and writing the body anew would
  // lose them, and the comparison of postData below would fail.
  const std::string exact =
      "{\"model\":\"claude-test\",  \"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
  Save({.id = "plain", .timestamp = "2024-01-01T00:00:01Z", .session = "h", .body = exact});
  Save({.id = "stream",
        .timestamp = "2024-01-01T00:00:02Z",
        .session = "h",
        .chunks = {R"(data: {"type":"message_start"})", R"(data: {"type":"message_stop"})"}});
  Save({.id = "failed",
        .timestamp = "2024-01-01T00:00:03Z",
        .session = "h",
        .status = 502,
        .failure = R"({"reason":"forward","error":{"type":"api_error","message":"refused"}})"});
  auto w = Call(&HistoryHandlers::Export, "GET", "/api/export?format=har&session=h");
  ASSERT_EQ(w.status(), 200);
  auto har = json::Parse(w.body());
  ASSERT_TRUE(har.has_value()) << w.body();
  const json::Value* log = har->Find("log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(*log->FindString("version"), "1.2");
  const auto& entries = log->Find("entries")->as_array();
  ASSERT_EQ(entries.size(), 3u);
  // Looks entries up by id so the checks do not depend on their order. The pointers lead into
  // `har`, which must stay alive and unchanged while they are used.
  std::map<std::string, const json::Value*> by_id;
  for (const auto& e : entries) by_id[*e.FindString("_tapwiseId")] = &e;

  const json::Value& plain = *by_id.at("plain");
  // The address is put together from the recorded Host header and the endpoint.
  EXPECT_EQ(*plain.Find("request")->FindString("url"), "http://localhost:3001/v1/messages");
  EXPECT_EQ(*plain.Find("request")->Find("postData")->FindString("text"), exact);
  EXPECT_EQ(plain.Find("timings")->Find("wait")->as_number(), 15);
  EXPECT_EQ(plain.Find("timings")->Find("receive")->as_number(), 25);
  EXPECT_EQ(plain.Find("time")->as_number(), 40);

  const json::Value& stream = *by_id.at("stream");
  // Each recorded data line gets back the blank line that ends a server-sent event. The MIME type
  // must come out right although Save records no response headers.
  EXPECT_EQ(*stream.Find("response")->Find("content")->FindString("text"),
            "data: {\"type\":\"message_start\"}\n\ndata: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(*stream.Find("response")->Find("content")->FindString("mimeType"), "text/event-stream");

  const json::Value& failed = *by_id.at("failed");
  EXPECT_EQ(failed.Find("response")->Find("status")->as_number(), 502);
  // Save stores only the number 502, so the export has to supply the reason phrase itself.
  EXPECT_EQ(*failed.Find("response")->FindString("statusText"), "Bad Gateway");
  // The recorded failure is JSON text and must appear in the export as an object with members, not
  // as a quoted string.
  EXPECT_EQ(*failed.Find("response")->Find("_error")->FindString("reason"), "forward");
}

// One session grows step by step: t2 adds turns to t1, t3 changes the system prompt, t4 repeats
// t3, then come a replay and t6. By default each diff is against an earlier request, so the times
// and the order of saving matter.
TEST_F(HistoryOperationsTest, DiffOfTheRequestBeforeInTheSession) {
  const std::string system1 = R"("system":[{"type":"text","text":"You are terse."}])";
  const std::string system2 = R"("system":[{"type":"text","text":"You are verbose."}])";
  // Puts the members in a fixed order, system before messages, so that byte offsets can be worked
  // out from a body built again below.
  auto body = [](const std::string& system, const std::string& messages) {
    return R"({"model":"claude-test",)" + system + R"(,"messages":[)" + messages + "]}";
  };
  // Differs from m1_plain only in the cache_control mark; the text is the same.
  const std::string m1_marked =
      R"({"role":"user","content":[{"type":"text","text":"one","cache_control":{"type":"ephemeral"}}]})";
  const std::string m1_plain = R"({"role":"user","content":[{"type":"text","text":"one"}]})";
  const std::string a1 = R"({"role":"assistant","content":"1"})";
  const std::string m2 = R"({"role":"user","content":"two"})";
  Save({.id = "t1",
        .timestamp = "2024-01-01T00:00:01Z",
        .session = "d",
        .body = body(system1, m1_marked),
        .response_body = R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":900}})"});
  // Reads the 900 tokens that t1 wrote to the cache, as a request whose prefix is unchanged would.
  Save(
      {.id = "t2",
       .timestamp = "2024-01-01T00:00:02Z",
       .session = "d",
       .body = body(system1, m1_plain + "," + a1 + "," + m2),
       .response_body =
           R"({"usage":{"input_tokens":5,"cache_read_input_tokens":900,"cache_creation_input_tokens":20}})"});
  // Reports no cache read and 1204 tokens written, which is how a broken cache shows in the usage.
  Save({.id = "t3",
        .timestamp = "2024-01-01T00:00:03Z",
        .session = "d",
        .body = body(system2, m1_plain + "," + a1 + "," + m2),
        .response_body = R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":1204}})"});
  Save({.id = "t4",
        .timestamp = "2024-01-01T00:00:04Z",
        .session = "d",
        .body = body(system2, m1_plain + "," + a1 + "," + m2)});

  // Takes the id both in the target and by itself, for the reason given at Call. Gives a null
  // value when the reply does not parse.
  auto diff = [&](const std::string& target, const std::string& id) {
    auto w = Call(&HistoryHandlers::Diff, "GET", target, id);
    EXPECT_EQ(w.status(), 200) << w.body();
    auto v = json::Parse(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : json::Value();
  };
  // Appended turns, and a moved cache_control mark that breaks nothing.
  auto appended = diff("/api/requests/t2/diff", "t2");
  EXPECT_EQ(*appended.FindString("against"), "t1");
  // The two are a1 and m2; the first message is in both requests and is not counted.
  EXPECT_EQ(appended.Find("appended")->Find("messages")->as_number(), 2);
  // The lost mark is reported as a change, but brokenAt stays null because the content it was
  // attached to is the same.
  ASSERT_EQ(appended.Find("changed")->as_array().size(), 1u);
  EXPECT_EQ(*appended.Find("changed")->as_array()[0].FindString("kind"), "cache_control");
  EXPECT_TRUE(appended.Find("brokenAt")->is_null());
  EXPECT_FALSE(appended.Find("cacheBroken")->as_bool());

  // The system prompt changed: the cache broke at its first block.
  auto broken = diff("/api/requests/t3/diff", "t3");
  const json::Value* at = broken.Find("brokenAt");
  ASSERT_TRUE(at && at->is_object()) << broken.Find("changed");
  EXPECT_EQ(*at->FindString("part"), "system");
  // Index counts from zero, while the summary below counts from one and calls the same place
  // "system block 1".
  EXPECT_EQ(at->Find("index")->as_number(), 0);
  EXPECT_EQ(broken.Find("appended")->Find("messages")->as_number(), 0);
  // Rebuilds t2's body to find the expected offsets. The bodies of t2 and t3 agree up to "terse"
  // against "verbose", so the first difference is at that word, while `offset` points to the start
  // of the block that holds it.
  const std::string t2 = body(system1, m1_plain + "," + a1 + "," + m2);
  EXPECT_EQ(broken.Find("firstDifference")->as_number(), static_cast<double>(t2.find("terse")));
  EXPECT_EQ(at->Find("offset")->as_number(), static_cast<double>(t2.find("{\"type\":\"text\"")));
  EXPECT_TRUE(broken.Find("cacheBroken")->as_bool());
  EXPECT_EQ(broken.Find("rewrittenTokens")->as_number(), 1204);
  EXPECT_EQ(*broken.FindString("summary"),
            "system block 1 changed: 1,204 tokens rewritten at cache-write price, ≈ $0.0045");
  // The usage of the earlier request is reported too: t2 had read 900 tokens, which t3 no longer
  // did.
  EXPECT_EQ(broken.Find("cache")->Find("against")->Find("cache_read_input_tokens")->as_number(),
            900);

  // Identical bodies, and a comparison named by the caller.
  auto same = diff("/api/requests/t4/diff", "t4");
  EXPECT_TRUE(same.Find("identical")->as_bool());
  EXPECT_TRUE(same.Find("firstDifference")->is_null());
  EXPECT_TRUE(same.Find("changed")->as_array().empty());
  // Without `against`, t4 is compared with t3 and is identical; naming t1 overrides that choice
  // and brings the system change back.
  auto named = diff("/api/requests/t4/diff?against=t1", "t4");
  EXPECT_EQ(*named.FindString("against"), "t1");
  EXPECT_EQ(*named.Find("brokenAt")->FindString("part"), "system");

  // A replay is compared with its original, and a request after it with the client's turn
  // before it, past the replay.
  model::RequestLog replay;
  replay.RequestID = "t3-replay";
  replay.Timestamp = "2024-01-01T00:00:05Z";
  replay.Headers["X-Claude-Code-Session-Id"] = {"d"};
  replay.Body = body(system1, m1_plain + "," + a1 + "," + m2);
  replay.ReplayOf = "t3";
  ASSERT_TRUE(store_->SaveRequest(replay).has_value());
  Save({.id = "t6",
        .timestamp = "2024-01-01T00:00:06Z",
        .session = "d",
        .body = body(system2, m1_plain + "," + a1 + "," + m2)});
  EXPECT_EQ(*diff("/api/requests/t3-replay/diff", "t3-replay").FindString("against"), "t3");
  EXPECT_EQ(*diff("/api/requests/t6/diff", "t6").FindString("against"), "t4");

  // t1 is the first of its session and has nothing to be compared with; an unknown `against` gives
  // the same status.
  EXPECT_EQ(Call(&HistoryHandlers::Diff, "GET", "/api/requests/t1/diff", "t1").status(), 404);
  EXPECT_EQ(Call(&HistoryHandlers::Diff, "GET", "/api/requests/t1/diff?against=zz", "t1").status(),
            404);
}

}  // namespace
}  // namespace tapwise::handler
