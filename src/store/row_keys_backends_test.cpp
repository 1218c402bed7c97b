// Row keys on both engines: whatever deletes the rows that held the highest keys (a full
// clear, a partial delete, pruning of everything old), with or without a restart between,
// the rows recorded next get keys past every key given before, and no export mark, record
// write number, derived data or body chain of a deleted row attaches to them. A history of
// the version before the keys is taken over with its facts and Agent calls unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/open_storage.h"
#include "store/schema_version.h"
#include "store/session_queries.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// A request of `session` whose newest user text is `words`, after a long history that every
// request here shares (so that a body would build on an earlier one if it could).
model::RequestLog Request(const std::string& id, const std::string& session,
                          const std::string& words, int second) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp =
      "2025-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {session}}};
  r.Body = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":")" +
           std::string(2000, 'h') + R"("},{"role":"assistant","content":"ok"},)" +
           R"({"role":"user","content":")" + words + R"("}]})";
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.ContentType = "application/json";
  return r;
}

model::RequestLog Answered(model::RequestLog r, const std::string& text) {
  model::ResponseLog answer;
  answer.StatusCode = 200;
  answer.Body = R"({"id":"msg_)" + r.RequestID + R"(","content":[{"type":"text","text":")" + text +
                R"("}],"usage":{"input_tokens":10,"output_tokens":2}})";
  answer.ResponseTime = 20;
  r.Response = answer;
  return r;
}

struct Deletion {
  const char* name;
  std::function<base::Result<int64_t>(StorageService&)> run;
  bool restart;  // the store is opened again before the next records
};

const Deletion kDeletions[] = {
    {"clear", [](StorageService& s) { return s.ClearRequests(); }, false},
    {"clear, then restart", [](StorageService& s) { return s.ClearRequests(); }, true},
    {"delete the session of the last rows",
     [](StorageService& s) { return s.DeleteRequests({.session = "s-old"}); }, false},
    {"delete the session of the last rows, then restart",
     [](StorageService& s) { return s.DeleteRequests({.session = "s-old"}); }, true},
    {"prune everything older than now",
     [](StorageService& s) { return s.DeleteRequests({.before = "2099-01-01T00:00:00Z"}); }, true},
};

class RowKeysTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A fresh, empty history.
  void Start() {
    store_.reset();
    history_ = std::make_unique<BackendHistory>(GetParam());
    Open();
  }

  void Open() {
    store_.reset();
    store_ = OpenPriced(*history_);
    ASSERT_NE(store_, nullptr);
  }

  void Save(const model::RequestLog& r) {
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  }

  std::vector<KeyedRecord> Records() {
    EXPECT_TRUE(store_->Flush(std::chrono::steady_clock::now() + kWait));
    auto all = store_->RecordsAfter(0, 1000);
    EXPECT_TRUE(all.has_value()) << all.error().message();
    return all ? *all : std::vector<KeyedRecord>{};
  }

  int64_t LastRecordSeq() {
    return std::stoll(history_->Query("SELECT max(record_seq) FROM requests"));
  }

  std::unique_ptr<BackendHistory> history_;
  std::unique_ptr<StorageService> store_;
};

TEST_P(RowKeysTest, KeysOfDeletedRowsAreNeverGivenAgain) {
  for (const Deletion& deletion : kDeletions) {
    SCOPED_TRACE(deletion.name);
    Start();
    Save(Answered(Request("keep", "s-keep", "first words", 1), "kept answer"));
    Save(Answered(Request("old1", "s-old", "oldword one", 2), "oldanswer"));
    Save(Answered(Request("old2", "s-old", "oldword two", 3), "oldanswer"));
    const std::vector<KeyedRecord> before = Records();
    ASSERT_EQ(before.size(), 3u);
    // A search waits for the full-text index, which is written on threads of its own.
    SessionQueries* q = store_->SettledSearch().queries;
    for (const char* word : {"oldword", "oldanswer"}) {
      auto hits = q->FindRequests({.q = word});
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      ASSERT_EQ(hits->total, 2) << word;
    }
    const int64_t highest = before.back().key;
    const int64_t last_seq = LastRecordSeq();
    ASSERT_TRUE(store_->MoveExportMark("otlp", 0, highest).value_or(false));

    auto deleted = deletion.run(*store_);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    ASSERT_GE(*deleted, 2);
    if (deletion.restart) Open();

    const model::RequestLog fresh = Request("new1", "s-new", "newword", 4);
    Save(Answered(fresh, "newanswer"));
    Save(Request("new2", "s-new", "waiting words", 5));  // its answer never comes

    // The export mark still stands, and the new rows lie past it.
    EXPECT_EQ(store_->ExportMark("otlp").value_or(-1), highest);
    std::vector<std::string> past_mark;
    for (const KeyedRecord& r : Records()) {
      if (r.key > highest) past_mark.push_back(r.record.RequestID);
    }
    EXPECT_EQ(past_mark, (std::vector<std::string>{"new1", "new2"}));
    EXPECT_GT(LastRecordSeq(), last_seq);

    // Their derived data is their own: no facts, session or search words of the rows that
    // held those keys before.
    q = store_->SettledSearch().queries;
    auto facts = q->FactsOf({"new1", "new2", "old2"});
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    ASSERT_EQ(facts->size(), 2u);
    EXPECT_EQ(facts->at("new1").session_id, "s-new");
    EXPECT_EQ(facts->at("new1").output_tokens, 2);
    EXPECT_EQ(facts->at("new2").session_id, "s-new");
    for (const char* word : {"oldword", "oldanswer"}) {
      auto hits = q->FindRequests({.q = word});
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      EXPECT_EQ(hits->total, 0) << word;
    }
    auto hits = q->FindRequests({.q = "newanswer"});
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    EXPECT_EQ(hits->rows, (std::vector<std::string>{"new1"}));
    auto session = q->SessionRequests("s-old");
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_TRUE(session->empty());

    // A body builds only on a row still there, and reads back as sent.
    auto body = store_->GetRequestBody("new1");
    ASSERT_TRUE(body.has_value() && body->has_value());
    EXPECT_EQ((*body)->bytes, fresh.Body);
    EXPECT_EQ(history_->Query("SELECT count(*) FROM requests WHERE body_base IS NOT NULL AND "
                              "body_base NOT IN (SELECT id FROM requests)"),
              "0");
  }
}

// The values of `expr` over `from`, sorted and joined by ';', in one query on either engine.
std::string Dump(Backend backend, const std::string& expr, const std::string& from) {
  return backend == Backend::kSQLite ? "SELECT group_concat(v, ';') FROM (SELECT " + expr +
                                           " AS v FROM " + from + " ORDER BY 1)"
                                     : "SELECT string_agg(v, ';' ORDER BY v) FROM (SELECT " + expr +
                                           " AS v FROM " + from + ") d";
}

TEST_P(RowKeysTest, APreviousVersionsFactsAndAgentCallsStayWithTheirRequests) {
  history_ = std::make_unique<BackendHistory>(GetParam());
  history_->MigrateTo(11);  // before the keys that only grow
  const bool sqlite = GetParam() == Backend::kSQLite;
  const std::string key = sqlite ? "rowid" : "seq";
  struct Row {
    const char *id, *time, *session, *agent, *parent_call;
  };
  // A main request whose answer made an Agent call, the subagent it started, a row deleted
  // since (a gap in the keys), and another session.
  const Row rows[] = {{"p", "2024-05-01T09:00:00Z", "s1", "main", ""},
                      {"c", "2024-05-01T09:00:05Z", "s1", "Scanner", "toolu_1"},
                      {"gone", "2024-05-01T09:00:06Z", "s1", "main", ""},
                      {"b", "2024-05-02T10:00:00Z", "s2", "main", ""}};
  for (const Row& r : rows) {
    const std::string id = r.id;
    history_->Exec(
        "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, user_agent, "
        "content_type, model, original_model, routed_model, user_name, instance, response) "
        "VALUES ('" +
        id + "', '" + r.time +
        "', 'POST', '/v1/messages', '{}', '{}', 'cli', 'application/json', 'm', 'm', 'm', "
        "'alice@laptop', 'laptop:3001', '{\"statusCode\":200,\"responseTime\":40}')");
    const std::string parent = *r.parent_call ? "'" + std::string(r.parent_call) + "'" : "NULL";
    history_->Exec("INSERT INTO request_facts (" + std::string(sqlite ? "request_rowid" : "seq") +
                   ", id, \"timestamp\", model, session_id, agent, parent_tool_use_id, "
                   "status_code, total_ms, input_tokens) SELECT " +
                   key + ", id, \"timestamp\", 'm', '" + r.session + "', '" + r.agent + "', " +
                   parent + ", 200, 40, 100 FROM requests WHERE id = '" + id + "'");
  }
  history_->Exec(
      "INSERT INTO agent_calls (" + std::string(sqlite ? "request_rowid" : "request_id") +
      ", session_id, tool_use_id, subagent_type, prompt_hash) SELECT " + (sqlite ? "rowid" : "id") +
      ", 's1', 'toolu_1', 'Scanner', 'h' FROM requests WHERE id = 'p'");
  history_->Exec("DELETE FROM requests WHERE id = 'gone'");
  // An export that had passed rows an earlier clear took.
  history_->Exec(std::string("CREATE TABLE IF NOT EXISTS export_marks (name TEXT PRIMARY KEY, "
                             "mark BIGINT NOT NULL);") +
                 (sqlite ? "" : "\n") +
                 "INSERT INTO export_marks (name, mark) VALUES ('laptop:3001 otlp', 9), "
                 "('otlp', 9)");
  const std::string facts_of_keys = Dump(
      GetParam(), "f.id || '|' || r.id || '|' || f.session_id || '|' || f.agent",
      "request_facts f JOIN requests r ON r." + key + " = f." + (sqlite ? "request_rowid" : "seq"));
  const std::string facts_before = history_->Query(facts_of_keys);
  ASSERT_EQ(facts_before, "b|b|s2|main;c|c|s1|Scanner;p|p|s1|main");
  const std::string calls_before =
      history_->Query(Dump(GetParam(), "r.id || '|' || a.tool_use_id",
                           std::string("agent_calls a JOIN requests r ON ") +
                               (sqlite ? "r.rowid = a.request_rowid" : "r.id = a.request_id")));
  ASSERT_EQ(calls_before, "p|toolu_1");

  Open();
  EXPECT_EQ(
      history_->Query(sqlite ? "PRAGMA user_version" : "SELECT max(version) FROM tapwise_schema"),
      std::to_string(kSchemaVersion));
  EXPECT_EQ(history_->Query(facts_of_keys), facts_before);
  EXPECT_EQ(
      history_->Query(Dump(GetParam(), "r.id || '|' || a.tool_use_id",
                           std::string("agent_calls a JOIN requests r ON ") +
                               (sqlite ? "r.rowid = a.request_rowid" : "r.seq = a.request_seq"))),
      calls_before);

  // Read through the store, the Agent call, the subagent's parent and the sums are as they
  // were.
  SessionQueries& q = *store_->Sessions();
  auto session = q.SessionRequests("s1");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  ASSERT_EQ(session->size(), 2u);
  EXPECT_EQ((*session)[0].id, "p");
  ASSERT_EQ((*session)[0].agent_calls.size(), 1u);
  EXPECT_EQ((*session)[0].agent_calls[0].first, "toolu_1");
  std::map<std::string, std::string> parents;
  for (const KeyedRecord& r : Records()) parents[r.record.RequestID] = r.parent_id;
  EXPECT_EQ(parents, (std::map<std::string, std::string>{{"b", ""}, {"c", "p"}, {"p", ""}}));
  auto sessions = q.ListSessions({});
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->rows.size(), 2u);
  EXPECT_EQ(sessions->rows[1].id, "s1");
  EXPECT_EQ(sessions->rows[1].requests, 2);

  // A delete takes the facts and Agent calls by their key; a new row's key is past the mark.
  ASSERT_TRUE(store_->DeleteRequests({.session = "s1"}).has_value());
  EXPECT_EQ(history_->Query("SELECT count(*) FROM request_facts"), "1");
  EXPECT_EQ(history_->Query("SELECT count(*) FROM agent_calls"), "0");
  Save(Answered(Request("n", "s3", "after the step", 7), "fine"));
  const std::vector<KeyedRecord> after = Records();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.back().record.RequestID, "n");
  if (sqlite) {
    EXPECT_GT(after.back().key, 9);
  }
}

// The file is rebuilt (VACUUM) when it switches to incremental vacuum at start and after a
// clear. SQLite promises to keep the rowids only of tables with an INTEGER PRIMARY KEY, which
// `requests` has not (its key is the text id); the facts and the exports rely on the rebuild
// keeping them all the same, gaps included.
TEST(SQLiteRowKeysTest, ARebuildOfTheFileKeepsEveryKey) {
  BackendHistory history(Backend::kSQLite);
  auto store = OpenPriced(history);
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(store->SaveRequest(Request(id, i % 2 ? "s-odd" : "s-even", "words", i)));
  }
  ASSERT_TRUE(store->DeleteRequests({.session = "s-odd"}).has_value());
  const std::string keys = "SELECT group_concat(rowid || '=' || id) FROM requests";
  const std::string facts =
      "SELECT group_concat(request_rowid || '=' || id) FROM (SELECT * FROM request_facts ORDER "
      "BY request_rowid)";
  ASSERT_TRUE(store->Flush(std::chrono::steady_clock::now() + kWait));
  ASSERT_EQ(history.Query(keys), "1=r0,3=r2,5=r4");
  ASSERT_EQ(history.Query(facts), "1=r0,3=r2,5=r4");
  store.reset();
  history.Exec("VACUUM");
  EXPECT_EQ(history.Query(keys), "1=r0,3=r2,5=r4");
  EXPECT_EQ(history.Query(facts), "1=r0,3=r2,5=r4");
}

// A program stopped between a commit of records and the one of their derived data leaves
// the watermark behind them; rows deleted then (here by another program) take the highest
// record write numbers with them, and those are not given again either.
TEST(SQLiteRowKeysTest, RecordNumbersOfRowsDeletedBeforeTheirDerivedDataStayTaken) {
  BackendHistory history(Backend::kSQLite);
  auto store = OpenPriced(history);
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->SaveRequest(Request("r" + std::to_string(i), "s", "words", i)));
  }
  ASSERT_TRUE(store->Flush(std::chrono::steady_clock::now() + kWait));
  store.reset();
  const std::string last = history.Query("SELECT max(record_seq) FROM requests");
  ASSERT_EQ(last, "3");
  history.Exec("DELETE FROM requests");
  {
    auto facts = sqlite::Connection::Open(sqlite::FactsFilePath(history.config().DBPath),
                                          sqlite::Connection::Mode::kReadWrite);
    ASSERT_TRUE(facts) << facts.error().message();
    ASSERT_TRUE((*facts)->Exec("UPDATE derived_state SET seq = 0"));
  }

  store = OpenPriced(history);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->SaveRequest(Request("n", "s", "words", 5)));
  ASSERT_TRUE(store->Flush(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(history.Query("SELECT record_seq FROM requests WHERE id = 'n'"), "4");
  EXPECT_EQ(history.Query("SELECT rowid FROM requests WHERE id = 'n'"), "4");
}

INSTANTIATE_TEST_SUITE_P(Engines, RowKeysTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace tapwise::store
