// The SQLite backend and the facts' writer write the same request facts, Agent calls, search
// entries (through the full-text index's own writer) and session sums whether a request and its
// answer share one batch (the answer is then stored with the row and both sides of the facts go in
// at once) or come in batches of their own.
#include "store/sqlite/sqlite_record_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/record_op_encoding.h"
#include "store/sqlite/sqlite_facts.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_facts_file_sql.h"
#include "store/sqlite/sqlite_facts_writer.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_index.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_test_rows.h"
#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

const std::string kParentBody =
    R"({"model":"claude-haiku-4-5","tools":[{"name":"Agent","input_schema":{}}],)"
    R"("messages":[{"role":"user","content":"start the scan"}]})";
const std::string kSubagentBody =
    R"({"model":"claude-haiku-4-5","system":[{"type":"text","text":"cc_is_subagent=true"}],)"
    R"("tools":[{"name":"Read","input_schema":{}}],"messages":[{"role":"user","content":"scan it"}]})";
const std::string kAgentCallAnswer =
    R"({"id":"msg_p","model":"claude-haiku-4-5","stop_reason":"tool_use","content":[)"
    R"({"type":"text","text":"handing over"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"Agent","input":{"subagent_type":"Scanner",)"
    R"("prompt":"scan it"}}],"usage":{"input_tokens":1000,"output_tokens":10,)"
    R"("cache_read_input_tokens":7}})";
const std::string kSubagentAnswer =
    R"({"id":"msg_c","model":"claude-haiku-4-5","stop_reason":"end_turn","content":[)"
    R"({"type":"text","text":"found two files"}],"usage":{"input_tokens":10,"output_tokens":2}})";

model::RequestLog Request(const std::string& id, const std::string& body, int second) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = "2025-01-01T10:00:0" + std::to_string(second) + "Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {"s1"}}};
  r.Body = body;
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.UserAgent = "cli";
  r.ContentType = "application/json";
  r.User = "ann@host";
  r.Instance = "host:3001";
  return r;
}

model::RequestLog Answered(model::RequestLog r, int status, const std::string& body) {
  model::ResponseLog a;
  a.StatusCode = status;
  a.Body = body;
  a.ResponseTime = 40;
  a.FirstByteTime = 20;
  r.Response = std::move(a);
  return r;
}

// Each step is one operation; `cut` after it ends a batch.
struct Step {
  RecordOp op;
  bool cut = false;
};

// The full-text index of the history at `path`, opened as the store opens it.
std::unique_ptr<SearchIndex> OpenIndex(const std::string& path, SearchShard::Options options = {}) {
  auto index = SearchIndex::Open(path, options);
  EXPECT_TRUE(index) << index.error().message();
  return index ? std::move(*index) : nullptr;
}

// The facts' file and every shard of the index, attached as the store's connections attach
// them.
std::vector<ConnectionPool::Attached> Attached(const std::string& path) {
  std::vector<ConnectionPool::Attached> attached{
      {FactsFilePath(path), std::string(kFactsSchemaName), true}};
  for (int k = 0; k < kSearchShards; ++k) {
    attached.push_back({SearchIndexPath(path, k), SearchSchemaName(k)});
  }
  return attached;
}

// The entries of every shard, as one table, and the watermark of the shard furthest behind.
const std::string kEntries =
    "(" + EachShard([](const std::string& schema) {
      return "SELECT s.rowid AS rowid, new_text, answer_text, tool_inputs, i.request_id FROM " +
             schema + ".request_search s JOIN " + schema + ".search_ids i ON i.rowid = s.rowid";
    }) +
    ")";
const std::string kIndexSeq = "(SELECT MIN(seq) FROM (" + EachShard([](const std::string& schema) {
                                return "SELECT seq FROM " + schema + ".search_state";
                              }) +
                              "))";

class BackendFixture {
 public:
  // Without `write_derived` the records alone are written, as by a process killed before
  // their derived data.
  explicit BackendFixture(const std::string& path, bool write_derived = true,
                          SearchShard::Options index_options = {},
                          FactsWriter::Options facts_options = {})
      : pool_(
            path, 1, [path](Connection& conn) { return MigrateHistory(conn, path); },
            Attached(path)) {
    EXPECT_TRUE(pool_.Writer());  // migrated before the index and the facts open
    index_ = OpenIndex(path, index_options);
    if (write_derived) {
      auto facts = FactsWriter::Open(path, Prices(), index_.get(), facts_options);
      EXPECT_TRUE(facts) << facts.error().message();
      if (facts) facts_ = std::move(*facts);
    }
    backend_ = NewSQLiteRecordBackend(pool_, facts_.get(), index_.get());
  }

  static std::shared_ptr<config::PriceTable> Prices() {
    auto prices = std::make_shared<config::PriceTable>();
    prices->models["claude-haiku-4-5"] = config::ModelPrice{.input = 1, .output = 5};
    return prices;
  }

  void Commit(std::vector<RecordOp> ops) {
    auto st = backend_->CommitBatch(ops);
    ASSERT_TRUE(st) << st.error().error.message();
  }
  // The derived data of the committed batches, written by the facts' writer after them; with
  // `indexed`, also the full-text entries, those still waiting for their answers included.
  void CommitDeferred(bool indexed = true) {
    if (facts_ != nullptr) {
      EXPECT_TRUE(facts_->WaitDerived(FactsWriter::Clock::now() + std::chrono::seconds(10)));
    }
    if (indexed) {
      EXPECT_TRUE(index_->WaitIndexed(SearchIndex::Clock::now() + std::chrono::seconds(10)));
    }
  }

  // Read with the index attached as `search`.
  std::vector<std::string> Rows(const std::string& sql) {
    auto conn = pool_.Reader();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? RowsOf(**conn, sql) : std::vector<std::string>{};
  }

  // All that the facts keep, in a form to compare.
  std::vector<std::string> Facts() {
    CommitDeferred();
    std::vector<std::string> all;
    for (const std::string& sql : std::vector<std::string>{
             "SELECT * FROM request_facts ORDER BY request_rowid",
             "SELECT request_rowid, session_id, tool_use_id, subagent_type, prompt_hash FROM "
             "agent_calls ORDER BY request_rowid, tool_use_id",
             "SELECT * FROM " + kEntries + " ORDER BY rowid",
             "SELECT * FROM session_totals ORDER BY session_id",
             "SELECT (SELECT seq FROM derived_state) = (SELECT MAX(record_seq) FROM requests)",
             "SELECT " + kIndexSeq + " = (SELECT MAX(record_seq) FROM requests)",
             "SELECT id, response IS NOT NULL FROM requests ORDER BY rowid"}) {
      auto rows = Rows(sql);
      all.push_back("-- " + sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

 private:
  ConnectionPool pool_;
  std::unique_ptr<SearchIndex> index_;
  std::unique_ptr<FactsWriter> facts_;  // stopped before the index it hands texts to
  std::unique_ptr<RecordBackend> backend_;
};

RecordOp Insert(const model::RequestLog& r) {
  auto op = InsertOp(r, config::StorageConfig{});
  EXPECT_TRUE(op) << op.error().message();
  return op ? *op : RecordOp{};
}

RecordOp Response(const model::RequestLog& r) {
  auto op = ResponseOp(r, config::StorageConfig{});
  EXPECT_TRUE(op) << op.error().message();
  return op ? *op : RecordOp{};
}

// The same operations, cut into batches three ways: one per operation (all derived data
// written after each), one per request with its answer (folded; the derived data after each
// batch, the entries of unanswered requests left waiting), and all in one batch; and once
// more one per operation with an index and a facts' writer that take nothing handed over (each
// hand-over is over its bound), so that every fact and entry is made again from the stored rows.
TEST(SQLiteRecordBackendTest, FactsAreTheSameHoweverTheOperationsAreBatched) {
  const model::RequestLog parent = Request("p", kParentBody, 1);
  const model::RequestLog early_sub = Request("e", kSubagentBody, 2);  // before the Agent call
  const model::RequestLog sub = Request("c", kSubagentBody, 3);
  const model::RequestLog failed = Request("f", kParentBody, 4);
  const std::vector<Step> steps = {
      {Insert(parent)},
      {Insert(early_sub)},
      {Response(Answered(parent, 200, kAgentCallAnswer)), true},
      {Insert(sub)},
      {Response(Answered(sub, 200, kSubagentAnswer))},
      {Response(Answered(early_sub, 200, kSubagentAnswer)), true},
      {Insert(failed)},
      {Response(Answered(failed, 529, R"({"type":"error","error":{"type":"overloaded_error"}})")),
       true},
  };

  testing::TempDir dir;
  std::vector<std::vector<std::string>> results;
  for (const char* cutting : {"each", "folded", "one", "over the bound"}) {
    SCOPED_TRACE(cutting);
    const bool bounded = std::string(cutting) == "over the bound";
    BackendFixture db(dir.path() + "/" + cutting + ".db", true,
                      SearchShard::Options{.max_queued_bytes = bounded ? 0 : size_t{16} << 20},
                      FactsWriter::Options{.max_queued_ops = bounded ? 0 : size_t{65536}});
    std::vector<RecordOp> batch;
    for (const Step& step : steps) {
      batch.push_back(step.op);
      const bool each = std::string(cutting) == "each" || bounded;
      if (each || (std::string(cutting) == "folded" && step.cut)) {
        db.Commit(batch);
        batch.clear();
        db.CommitDeferred(each);
      }
    }
    if (!batch.empty()) db.Commit(batch);
    results.push_back(db.Facts());
  }
  // The facts themselves, once: the subagents are matched, the sums hold both sides.
  const std::vector<std::string>& facts = results[0];
  auto has = [&](const std::string& part) {
    for (const auto& line : facts) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("|Scanner|1|")) << "subagents matched to the Agent call";
  EXPECT_TRUE(has("found two files")) << "the answer's text is searchable";
  EXPECT_TRUE(has("|529|")) << "the failed request's status";
  EXPECT_TRUE(has("toolu_1|Scanner|"));
  EXPECT_EQ(results[1], results[0]) << "folded";
  EXPECT_EQ(results[2], results[0]) << "all in one batch";
  // The time to the first byte travels with the answer's operation but is not in the stored
  // record: facts made from the rows have none.
  auto without_first_byte = [](std::vector<std::string> lines) {
    bool facts_rows = false;
    for (std::string& line : lines) {
      if (line.starts_with("-- ")) {
        facts_rows = line.find("FROM request_facts") != std::string::npos;
        continue;
      }
      if (!facts_rows) continue;
      size_t start = 0;
      for (int field = 0; field < 14; ++field) start = line.find('|', start) + 1;
      line.replace(start, line.find('|', start) - start, "NULL");
    }
    return lines;
  };
  EXPECT_EQ(results[3], without_first_byte(results[0])) << "every fact and entry made again";
}

// An answer that carries no facts and whose stored text does not decode loses its own answer
// facts only: its request's facts, and those of the others in the batch, are written.
TEST(SQLiteRecordBackendTest, AnAnswerThatDoesNotDecodeLosesOnlyItsOwnAnswerFacts) {
  testing::TempDir dir;
  BackendFixture db(dir.path() + "/requests.db");
  const model::RequestLog bad = Request("b", kParentBody, 1);
  const model::RequestLog good = Request("g", kParentBody, 2);
  RecordOp broken = Response(Answered(bad, 200, kAgentCallAnswer));
  broken.json = "{\"statusCode\":";
  broken.answer = nullptr;  // no facts read beside it: they are read from the text
  db.Commit({Insert(bad), broken, Insert(good), Response(Answered(good, 200, kAgentCallAnswer))});
  db.CommitDeferred();

  auto rows = db.Rows("SELECT id, status_code, preview FROM request_facts ORDER BY request_rowid");
  EXPECT_EQ(rows, (std::vector<std::string>{"b|NULL|start the scan|", "g|200|start the scan|"}));
  EXPECT_EQ(db.Rows("SELECT count(*) FROM agent_calls"), std::vector<std::string>{"1|"});
}

// The facts travel with the operations, read on the request's thread: the writer takes them
// as they are and reads nothing from the stored texts (here the stored texts say otherwise).
TEST(SQLiteRecordBackendTest, TheFactsAnOperationCarriesAreTheOnesWritten) {
  testing::TempDir dir;
  BackendFixture db(dir.path() + "/requests.db");
  const model::RequestLog parent = Request("p", kParentBody, 1);
  RecordOp insert = Insert(parent);
  insert.request_facts = std::make_shared<const model::RequestFacts>(
      model::RequestFacts{.session_id = "carried", .last_user_text = "carried words"});
  RecordOp response = Response(Answered(parent, 200, kAgentCallAnswer));
  auto head = std::make_shared<model::ResponseLog>(*response.answer);
  auto facts = std::make_shared<model::AnswerFacts>(*head->Facts);
  facts->message_id = "msg_carried";
  facts->text = "carried answer";
  head->Facts = facts;
  response.answer = head;
  db.Commit({insert});
  db.Commit({response});
  db.CommitDeferred();
  EXPECT_EQ(db.Rows("SELECT f.session_id, f.message_id, s.new_text, s.answer_text FROM "
                    "request_facts f JOIN " +
                    kEntries + " s ON s.rowid = f.request_rowid"),
            std::vector<std::string>{"carried|msg_carried|carried words|carried answer|"});
}

// Derived data left unwritten (records committed, then the process killed) is written again
// from the stored rows at the next opening, and the watermarks move past them: the records
// alone, and a request whose entry waited for an answer that never came.
TEST(SQLiteRecordBackendTest, DerivedDataLeftUnwrittenIsWrittenAtTheNextOpening) {
  testing::TempDir dir;
  const model::RequestLog parent = Request("p", kParentBody, 1);
  const model::RequestLog waiting = Request("w", kParentBody, 2);
  struct Case {
    const char* name;
    bool write_derived;
  };
  for (const Case& c : {Case{"records alone", false}, Case{"entry waiting", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".db";
    {
      BackendFixture db(path, c.write_derived);
      db.Commit({Insert(parent), Response(Answered(parent, 200, kAgentCallAnswer))});
      db.Commit({Insert(waiting)});  // its answer never comes
      db.CommitDeferred(false);
      EXPECT_EQ(db.Rows("SELECT count(*) FROM " + kEntries + " WHERE rowid = 2"),
                std::vector<std::string>{"0|"});
      EXPECT_EQ(db.Rows("SELECT " + kIndexSeq + " < 3"), std::vector<std::string>{"1|"});
    }  // what the backend and the index held is lost with them, as in a crash

    auto index = OpenIndex(path);
    ASSERT_NE(index, nullptr);
    auto facts = FactsWriter::Open(path, BackendFixture::Prices(), index.get(), {});
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_TRUE(index->WaitIndexed(SearchIndex::Clock::now() + std::chrono::seconds(10)));
    auto conn = Connection::Open(path, Connection::Mode::kReadWrite);
    ASSERT_TRUE(conn) << conn.error().message();
    for (const ConnectionPool::Attached& attached : Attached(path)) {
      ASSERT_TRUE((*conn)->Exec("ATTACH DATABASE '" + attached.path + "' AS " + attached.schema));
    }
    EXPECT_EQ(RowsOf(**conn,
                     "SELECT f.id, f.status_code, s.new_text, substr(s.answer_text, 1, 15), '' "
                     "FROM request_facts f LEFT JOIN " +
                         kEntries + " s ON s.rowid = f.request_rowid ORDER BY f.request_rowid"),
              (std::vector<std::string>{"p|200|start the scan|handing over||",
                                        "w|NULL|start the scan|||"}));
    EXPECT_EQ(RowsOf(**conn, "SELECT requests FROM session_totals"),
              std::vector<std::string>{"2|"});
    EXPECT_EQ(RowsOf(**conn,
                     "SELECT seq = (SELECT MAX(record_seq) FROM requests) FROM derived_state "
                     "UNION ALL SELECT " +
                         kIndexSeq + " = (SELECT MAX(record_seq) FROM requests)"),
              (std::vector<std::string>{"1|", "1|"}));
    conn->reset();
    facts->reset();
    auto facts_conn = OpenFactsFile(path);
    ASSERT_TRUE(facts_conn) << facts_conn.error().message();
    auto again = DeriveAgain(**facts_conn, *BackendFixture::Prices(), nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0) << "nothing is past the watermark any more";
  }
}

}  // namespace
}  // namespace tapwise::store::sqlite
