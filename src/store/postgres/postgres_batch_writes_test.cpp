// The recorder's batches on PostgreSQL, written in few statements: the rows with the answers
// the batch holds for them, the other answers and grades, and the facts of many operations
// in runs, the last checked against the same operations written one at a time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/postgres/postgres_batch_facts.h"
#include "store/postgres/postgres_facts.h"
#include "store/postgres/postgres_pool.h"
#include "store/postgres/postgres_record_backend.h"
#include "store/postgres/postgres_schema.h"
#include "store/record_op_encoding.h"
#include "store/schema_version.h"
#include "support/postgres_server.h"

namespace tapwise::store::postgres {
namespace {

const std::string kPlainBody =
    R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"refactor the parser"}]})";
// A subagent whose first user text is `prompt`.
std::string SubagentBody(const std::string& prompt) {
  return R"({"model":"claude-haiku-4-5","system":[{"type":"text","text":"cc_is_subagent=true"}],)"
         R"("messages":[{"role":"user","content":")" +
         prompt + R"("}]})";
}
const std::string kTextAnswer =
    R"({"id":"msg_t","model":"claude-haiku-4-5","content":[{"type":"text","text":"done it"}],)"
    R"("usage":{"input_tokens":100,"output_tokens":20}})";
// An answer that hands `prompt` to a subagent of `type`.
std::string AgentCallAnswer(const std::string& tool_use_id, const std::string& type,
                            const std::string& prompt) {
  return R"({"id":"msg_a","model":"claude-haiku-4-5","content":[{"type":"tool_use","id":")" +
         tool_use_id + R"(","name":"Agent","input":{"subagent_type":")" + type + R"(","prompt":")" +
         prompt + R"("}}],"usage":{"input_tokens":50,"output_tokens":5}})";
}
const std::string kOtherAnswer =
    R"({"id":"msg_o","model":"claude-haiku-4-5","content":[{"type":"text","text":"other words"}],)"
    R"("usage":{"input_tokens":7,"output_tokens":3}})";
const std::string kErrorAnswer = R"({"type":"error","error":{"type":"api_error"}})";

class BatchWritesTest : public ::testing::Test {
 protected:
  // A fresh database at the current schema, its records written without derived data.
  struct Database {
    std::string name;
    std::unique_ptr<ConnectionPool> pool;
    std::unique_ptr<RecordBackend> records;
  };

  Database Fresh() {
    auto* server = testing::PostgresServer::Shared();
    if (server == nullptr) return {};
    const std::string url = server->CreateDatabase();
    auto pool = std::make_unique<ConnectionPool>(url, 2);
    auto conn = pool->Acquire();
    EXPECT_TRUE(conn) << conn.error().message();
    auto migrated = MigrateSchema(**conn, url, kSchemaVersion);
    EXPECT_TRUE(migrated) << migrated.error().message();
    auto records = NewPostgresRecordBackend(*pool, nullptr, "laptop:3001", false);
    return {testing::PostgresServer::DatabaseOf(url), std::move(pool), std::move(records)};
  }

  static std::string Query(const Database& db, const std::string& sql) {
    return testing::PostgresServer::Shared()->Query(db.name, sql);
  }

  static void Commit(Database& db, std::vector<RecordOp> ops) {
    auto st = db.records->CommitBatch(ops);
    ASSERT_TRUE(st) << st.error().error.message();
  }

  model::RequestLog Request(const std::string& id, const std::string& body, int second = 0) {
    model::RequestLog r;
    r.RequestID = id;
    r.Timestamp = "2025-03-01T10:00:0" + std::to_string(second) + "Z";
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Headers = {{"X-Claude-Code-Session-Id", {"s1"}}};
    r.Body = body;
    r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
    r.ContentType = "application/json";
    return r;
  }

  RecordOp Insert(const std::string& id, const std::string& body, int second = 0) {
    auto op = InsertOp(Request(id, body, second), config_);
    EXPECT_TRUE(op) << op.error().message();
    return *op;
  }

  RecordOp Answer(const std::string& id, int status, const std::string& body) {
    model::RequestLog r;
    r.RequestID = id;
    r.Response.emplace();
    r.Response->StatusCode = status;
    r.Response->Body = body;
    r.Response->ResponseTime = 40;
    r.Response->FirstByteTime = 20;
    auto op = ResponseOp(r, config_);
    EXPECT_TRUE(op) << op.error().message();
    return *op;
  }

  // A response operation without an answer ("null").
  RecordOp NoAnswer(const std::string& id) {
    model::RequestLog r;
    r.RequestID = id;
    auto op = ResponseOp(r, config_);
    EXPECT_TRUE(op) << op.error().message();
    return *op;
  }

  RecordOp Grade(const std::string& id, const std::string& json) {
    RecordOp op;
    op.kind = RecordOp::Kind::kSetGrade;
    op.id = id;
    op.json = json;
    return op;
  }

  config::StorageConfig config_;
  config::PriceTable prices_;
};

TEST_F(BatchWritesTest, ABatchStoresEachRowWithTheLastAnswerAndGradeItHolds) {
  Database db = Fresh();
  ASSERT_NE(db.records, nullptr);
  Commit(db, {Insert("b", kPlainBody), Insert("d", kPlainBody)});
  const std::string before = Query(db, "SELECT max(record_seq) FROM requests");
  const std::vector<RecordOp> batch = {
      Insert("a", kPlainBody),
      Answer("a", 200, kTextAnswer),
      Answer("b", 500, kErrorAnswer),
      Grade("b", R"({"score":1})"),
      Answer("b", 200, kTextAnswer),
      Grade("a", R"({"score":2})"),
      Insert("c", kPlainBody),
      Grade("b", R"({"score":3})"),
      Insert("c", kPlainBody),
      // Stored before without its answer, sent again with it.
      Insert("d", kPlainBody),
      Answer("d", 200, kTextAnswer),
      Answer("ghost", 200, kTextAnswer),
  };
  Commit(db, batch);
  const std::string stored =
      "SELECT id, response LIKE '%msg_t%', prompt_grade FROM requests ORDER BY id";
  const std::string expected =
      "a|t|{\"score\":2}\n"
      "b|t|{\"score\":3}\n"
      "c||\n"
      "d|t|\n";
  EXPECT_EQ(Query(db, stored), expected);
  // Every write of the batch took a number past those before it, each its own.
  EXPECT_EQ(Query(db, "SELECT count(*) FILTER (WHERE record_seq > " + before +
                          "), count(DISTINCT record_seq) FROM requests"),
            "4|4\n");
  // Sent again, as after a commit whose acknowledgement was lost, it changes nothing.
  Commit(db, batch);
  EXPECT_EQ(Query(db, stored), expected);
}

TEST_F(BatchWritesTest, ABatchOfAnswersWhoseRowsAreNotOnFileCommits) {
  // As when the rows were refused at a full queue: nothing is written, and nothing fails.
  Database db = Fresh();
  ASSERT_NE(db.records, nullptr);
  Commit(db, {Answer("gone", 200, kTextAnswer), Grade("gone", R"({"score":1})")});
  EXPECT_EQ(Query(db, "SELECT count(*) FROM requests"), "0\n");
}

// The tables the facts of a request and its answer end up in, as text.
std::string DerivedTables(const std::string& database) {
  std::string out;
  for (const char* sql :
       {"SELECT f::text FROM request_facts f ORDER BY id",
        "SELECT r.id, a.session_id, a.tool_use_id, a.subagent_type, a.prompt_hash FROM "
        "agent_calls a JOIN requests r ON r.seq = a.request_seq ORDER BY a.seq",
        "SELECT t::text FROM session_totals t ORDER BY 1",
        "SELECT t::text FROM session_users t ORDER BY 1",
        "SELECT t::text FROM request_day_totals t ORDER BY 1",
        "SELECT t::text FROM request_day_latency t ORDER BY 1"}) {
    out += testing::PostgresServer::Shared()->Query(database, sql) + "--\n";
  }
  return out;
}

TEST_F(BatchWritesTest, FactsWrittenTogetherEqualFactsWrittenOneByOne) {
  // Written before: a request answered, one unanswered, one whose answer comes now, one whose
  // Agent call an answer now replaces.
  const std::vector<RecordOp> before = {
      Insert("old", kPlainBody, 1),
      Answer("old", 200, kTextAnswer),
      Insert("kept", kPlainBody, 1),
      Answer("kept", 200, kTextAnswer),
      Insert("late", kPlainBody, 1),
      Insert("caller", kPlainBody, 1),
      Answer("caller", 200, AgentCallAnswer("toolu_0", "Gone", "never"))};
  const std::vector<RecordOp> records = {
      Insert("r1", kPlainBody, 2),
      Insert("r2", kPlainBody, 3),
      Answer("r1", 200, kTextAnswer),
      Answer("late", 200, kTextAnswer),
      Answer("caller", 200, kOtherAnswer),
      // An Agent call, then the subagent it started, matched at once.
      Answer("r2", 200, AgentCallAnswer("toolu_1", "Explorer", "scan it")),
      Insert("sub1", SubagentBody("scan it"), 4),
      // A subagent whose Agent call is recorded after it, matched by its answer.
      Insert("sub2", SubagentBody("dig deeper"), 5),
      Insert("r3", kPlainBody, 6),
      Answer("r3", 200, AgentCallAnswer("toolu_2", "Digger", "dig deeper")),
      Answer("sub2", 200, kTextAnswer),
      Answer("sub1", 200, kTextAnswer),
      // An error, then a second answer that replaces it.
      Insert("r4", kPlainBody, 7),
      Answer("r4", 500, kErrorAnswer),
      Answer("r4", 200, kTextAnswer),
      NoAnswer("r1"),
      // Written again past the watermark: both sides, and the request side alone.
      Insert("old", kPlainBody, 1),
      Answer("old", 200, kOtherAnswer),
      Insert("kept", kPlainBody, 1),
  };
  // A request whose row is not on file gets no facts.
  std::vector<RecordOp> facts_of = records;
  facts_of.insert(facts_of.begin() + 2, Insert("ghost", kPlainBody, 2));

  std::string tables[2];
  for (int together = 0; together < 2; ++together) {
    Database db = Fresh();
    ASSERT_NE(db.records, nullptr);
    Commit(db, before);
    Commit(db, records);
    auto conn = db.pool->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec("BEGIN"));
    for (const RecordOp& op : before) ASSERT_TRUE(RecordFactsOf(**conn, op, prices_));
    ASSERT_TRUE((*conn)->Exec("COMMIT"));
    ASSERT_TRUE((*conn)->Exec("BEGIN"));
    if (together == 1) {
      std::vector<const RecordOp*> ops;
      for (const RecordOp& op : facts_of) ops.push_back(&op);
      auto st = RecordFactsOfBatch(**conn, ops, prices_);
      ASSERT_TRUE(st) << st.error().message();
    } else {
      for (const RecordOp& op : facts_of) (void)RecordFactsOf(**conn, op, prices_);
    }
    ASSERT_TRUE((*conn)->Exec("COMMIT"));
    tables[together] = DerivedTables(db.name);
    if (together == 1) {
      EXPECT_EQ(Query(db,
                      "SELECT id, agent, parent_tool_use_id, status_code FROM request_facts "
                      "WHERE id IN ('sub1', 'sub2', 'r4', 'ghost') ORDER BY id"),
                "r4|main||200\nsub1|Explorer|toolu_1|200\nsub2|Digger|toolu_2|200\n");
      EXPECT_EQ(Query(db, "SELECT requests, errors, input_tokens FROM session_totals"),
                "10|0|714\n");
      EXPECT_EQ(Query(db,
                      "SELECT r.id FROM agent_calls a JOIN requests r ON r.seq = a.request_seq "
                      "ORDER BY a.seq"),
                "r2\nr3\n");
    }
  }
  EXPECT_EQ(tables[1], tables[0]);
}

TEST_F(BatchWritesTest, AFactRefusedInARunCostsThatOperationAlone) {
  Database db = Fresh();
  ASSERT_NE(db.records, nullptr);
  // The server refuses the facts of one request (its preview).
  Query(db, "ALTER TABLE request_facts ADD CONSTRAINT no_poison CHECK (preview <> 'poison')");
  const std::string poison =
      R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"poison"}]})";
  const std::vector<RecordOp> ops = {Insert("a", kPlainBody), Answer("a", 200, kTextAnswer),
                                     Insert("bad", poison),   Answer("bad", 200, kTextAnswer),
                                     Insert("b", kPlainBody), Answer("b", 200, kOtherAnswer)};
  Commit(db, ops);
  auto conn = db.pool->Acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Exec("BEGIN"));
  std::vector<const RecordOp*> pointers;
  for (const RecordOp& op : ops) pointers.push_back(&op);
  auto st = RecordFactsOfBatch(**conn, pointers, prices_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE((*conn)->Exec("COMMIT"));
  EXPECT_EQ(Query(db, "SELECT id, input_tokens FROM request_facts ORDER BY id"), "a|100\nb|7\n");
  EXPECT_EQ(Query(db, "SELECT requests, input_tokens FROM session_totals"), "2|107\n");
}

}  // namespace
}  // namespace tapwise::store::postgres
