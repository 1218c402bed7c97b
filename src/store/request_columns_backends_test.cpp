// The column table of the requests: the SQL each engine makes of a table, the reading of a
// row, and, on both engines, a scratch column added by one migration step and one entry.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/facts_columns.h"
#include "store/open_storage.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_sql.h"
#include "store/record_rows.h"
#include "store/request_columns.h"
#include "store/sqlite/sqlite_columns.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

// A small table with each kind of column: a text, an integer that may be NULL, one only
// read, a boolean and an integer only written.
struct Pair {
  std::string_view name;
  // A size of 0 stands for no size: the size column binds it as NULL, so the two cannot be told
  // apart once written.
  int64_t size = 0;
};
struct PairRow {
  std::string_view name;
  std::optional<std::string_view> size;
  std::string_view note;
};
// The order of the entries is the order of the columns and placeholders in the statements made
// from the table. An entry whose writer is nullptr is left out of inserts and assignments, one
// whose reader is nullptr is left out of selects: note is not written, flag and written_at are not
// read back.
constexpr std::array<Column<Pair, PairRow>, 5> kPairColumns{{
    {"name", ColumnType::kText, Nulls::kRefused,
     [](const Pair& p) -> ColumnValue { return p.name; },
     [](PairRow& r, std::optional<std::string_view> t) { r.name = *t; }},
    {"size", ColumnType::kInteger, Nulls::kRead,
     [](const Pair& p) -> ColumnValue {
       if (p.size == 0) return std::monostate();
       return p.size;
     },
     [](PairRow& r, std::optional<std::string_view> t) { r.size = t; }},
    {"note", ColumnType::kText, Nulls::kRead, nullptr,
     [](PairRow& r, std::optional<std::string_view> t) { r.note = t.value_or("-"); }},
    {"flag", ColumnType::kBoolean, Nulls::kRead,
     [](const Pair& p) -> ColumnValue { return int64_t{p.size > 1 ? 1 : 0}; }, nullptr},
    {"written_at", ColumnType::kInteger, Nulls::kRead,
     [](const Pair&) -> ColumnValue { return int64_t{7}; }, nullptr},
}};
// An expression names a column and gives the SQL that takes the place of its parameter. Here
// written_at is in the table, so the 7 its writer gives is not bound. kKey names a column that the
// table lacks, which is put in front instead.
constexpr ColumnExpression kNow[] = {{"written_at", "now()"}};
constexpr ColumnExpression kKey[] = {{"rowid", "7"}};

TEST(ColumnTableTest, EachEngineNumbersItsPlaceholdersOverTheWrittenColumns) {
  EXPECT_EQ(sqlite::InsertSQL("pairs", kPairColumns),
            "INSERT INTO pairs (\"name\", \"size\", \"flag\", \"written_at\")\nVALUES (?, ?, ?, "
            "?)");
  // A leading column takes its SQL before the table's placeholders.
  EXPECT_EQ(sqlite::InsertSQL("pairs", kPairColumns, kKey),
            "INSERT INTO pairs (\"rowid\", \"name\", \"size\", \"flag\", \"written_at\")\nVALUES "
            "(7, ?, ?, ?, ?)");
  // The expression takes its place in every row; the parameters count on over the rows, and
  // a boolean is compared with 1.
  EXPECT_EQ(postgres::InsertSQL("pairs", kPairColumns, 2, kNow),
            "INSERT INTO pairs (\"name\", \"size\", \"flag\", \"written_at\")\nVALUES ($1, $2, "
            "($3 = 1), now()), ($4, $5, ($6 = 1), now())");
  // AddRow has to get the same expressions as InsertSQL. With kNow each row binds three values, so
  // two rows fill $1 to $6; without it a row would bind four and the values would shift against
  // the placeholders.
  std::vector<postgres::Param> params;
  postgres::AddRow(params, kPairColumns, Pair{"a", 3}, kNow);
  postgres::AddRow(params, kPairColumns, Pair{"b", 0}, kNow);
  EXPECT_EQ(params,
            (std::vector<postgres::Param>{std::string_view("a"), int64_t{3}, int64_t{1},
                                          std::string_view("b"), std::monostate(), int64_t{0}}));
  EXPECT_EQ(sqlite::AssignmentList(kPairColumns),
            "\"name\" = ?, \"size\" = ?, \"flag\" = ?, \"written_at\" = ?");
  // Numbering starts at 3, which leaves $1 and $2 to the rest of the statement. No expression is
  // given, so written_at takes a parameter of its own, $6.
  EXPECT_EQ(postgres::AssignmentList(kPairColumns, 3),
            "\"name\" = $3, \"size\" = $4, \"flag\" = ($5 = 1), \"written_at\" = $6");
  EXPECT_EQ(ExcludedList(kPairColumns),
            "\"name\" = excluded.\"name\", \"size\" = excluded.\"size\", \"flag\" = "
            "excluded.\"flag\", \"written_at\" = excluded.\"written_at\"");
  EXPECT_EQ(WrittenCount(kPairColumns), 4);

  EXPECT_EQ(SelectList(kPairColumns, "p."), "p.\"name\", p.\"size\", p.\"note\"");
  EXPECT_EQ(SelectedCount(kPairColumns), 3);
  // The index counts the selected columns alone. written_at is in the table but has no reader, so
  // it has no place in the list and gives -1.
  EXPECT_EQ(SelectedIndex(kPairColumns, "note"), 2);
  EXPECT_EQ(SelectedIndex(kPairColumns, "written_at"), -1);
}

TEST(ColumnTableTest, ARowIsReadByItsColumnsNullsWhereTheyMayBe) {
  struct Case {
    std::vector<std::optional<std::string_view>> texts;  // as selected, NULL as nullopt
    std::string error;                                   // "" when the row reads
  };
  const Case cases[] = {
      {{"a", "3", "x"}, ""},
      {{"a", std::nullopt, std::nullopt}, ""},
      {{std::nullopt, "3", "x"}, "column name is NULL, not a text"},
  };
  for (const Case& c : cases) {
    auto row = ReadRow(kPairColumns, [&c](int i) { return c.texts[static_cast<size_t>(i)]; });
    if (!c.error.empty()) {
      // A NULL has to be refused before the column's reader runs, since the reader of name
      // dereferences the text without a check.
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->name, *c.texts[0]);
    EXPECT_EQ(row->size, c.texts[1]);
    EXPECT_EQ(row->note, c.texts[2].value_or("-"));
  }
}

// The requests' table with one more column, as a new column would be added: the row type
// that also holds it, and the entry.
struct ScratchTexts : RecordTexts {
  std::optional<std::string_view> body_bytes;
};
// The entry goes last, and both Write and Read use this one table, so the insert, the select and
// the reading of a row agree on where body_bytes stands.
constexpr auto kScratchColumns =
    Concat(RequestColumns<ScratchTexts>(),
           std::array{Column<RequestInsert, ScratchTexts>{
               "body_bytes", ColumnType::kInteger, Nulls::kRead,
               [](const RequestInsert& in) -> ColumnValue {
                 // This is the length of the whole body, not of the stored part: the second
                 // request below stores one byte and still gives 20 here.
                 return static_cast<int64_t>(in.row.BodyText().size());
               },
               request_columns::Put<ScratchTexts, &ScratchTexts::body_bytes>}});
// The migration step that goes with it, the same text on both engines.
const std::string kScratchStep = "ALTER TABLE requests ADD COLUMN body_bytes bigint";

// A read row, copied out of the engine's result.
struct ReadBack {
  std::string id, timestamp, body, body_base, body_prefix, user_name, replay_of, body_bytes;
  std::optional<std::string> response, prompt_grade;
};

ReadBack Copy(const ScratchTexts& t) {
  auto copy = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  // The values follow the order of ReadBack's members. Eight of them are plain strings, so two
  // swapped here would still compile and only show as wrong values.
  return {std::string(t.id),          std::string(t.timestamp),
          std::string(t.body),        std::string(t.body_base),
          std::string(t.body_prefix), std::string(t.user_name),
          std::string(t.replay_of),   std::string(t.body_bytes.value_or("NULL")),
          copy(t.response),           copy(t.prompt_grade)};
}

// The rows are ordered by id so that req-1 is at index 0 and req-2 at index 1 on both engines. The
// column list comes from the same table that ReadColumns is given, so the two stay in step.
const std::string kSelectScratch =
    "SELECT " + SelectList(kScratchColumns) + " FROM requests ORDER BY id";

class RequestColumnsTest : public ::testing::TestWithParam<Backend> {
 protected:
  RequestColumnsTest() : history_(GetParam()) {}

  // Opening the storage brings the schema up to date. The opened store is local and gone when
  // SetUp returns, so the tests work on the tables through connections of their own. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    auto opened = OpenStorage(history_.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }

  // Writes the rows with the engine's own writing of a column table, in one statement on
  // PostgreSQL as its writer batches them.
  void Write(std::span<const RequestInsert> rows) {
    if (GetParam() == Backend::kSQLite) {
      auto conn =
          sqlite::Connection::Open(history_.config().DBPath, sqlite::Connection::Mode::kReadWrite);
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      for (const RequestInsert& row : rows) {
        auto stmt = (*conn)->Prepare(sqlite::InsertSQL("requests", kScratchColumns));
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
        ASSERT_TRUE(sqlite::BindColumns(*stmt, kScratchColumns, row).has_value());
        auto run = stmt->Run();
        ASSERT_TRUE(run.has_value()) << run.error().message();
      }
      return;
    }
    auto conn = postgres::Connection::Open(history_.config().DatabaseURL);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    std::vector<postgres::Param> params;
    for (const RequestInsert& row : rows) {
      postgres::AddRow(params, kScratchColumns, row, postgres::kRequestExpressions);
    }
    // The row count and the expressions must match the AddRow calls above, or placeholders and
    // parameters differ in number.
    auto done = (*conn)->Query(postgres::InsertSQL("requests", kScratchColumns, rows.size(),
                                                   postgres::kRequestExpressions),
                               params);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // Every row, read with the engine's own reading of a column table.
  std::vector<ReadBack> Read() {
    // A function that returns a value cannot use the ASSERT macros, which return nothing. After a
    // failed EXPECT it goes on, hence the checks of conn, stmt and rows before their use.
    std::vector<ReadBack> out;
    if (GetParam() == Backend::kSQLite) {
      auto conn =
          sqlite::Connection::Open(history_.config().DBPath, sqlite::Connection::Mode::kReadWrite);
      EXPECT_TRUE(conn.has_value()) << conn.error().message();
      if (!conn) return out;
      auto stmt = (*conn)->Prepare(kSelectScratch);
      EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
      // An error in Step ends the loop as the last row does; a result cut short shows in the
      // caller's count of rows.
      while (stmt && stmt->Step().value_or(false)) {
        auto row = sqlite::ReadColumns(*stmt, kScratchColumns);
        EXPECT_TRUE(row.has_value()) << row.error().message();
        if (row) out.push_back(Copy(*row));
      }
      return out;
    }
    auto conn = postgres::Connection::Open(history_.config().DatabaseURL);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    if (!conn) return out;
    auto rows = (*conn)->Query(kSelectScratch);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (int i = 0; rows && i < rows->size(); ++i) {
      auto row = postgres::ReadColumns(*rows, i, kScratchColumns);
      EXPECT_TRUE(row.has_value()) << row.error().message();
      if (row) out.push_back(Copy(*row));
    }
    return out;
  }

  BackendHistory history_;
};

INSTANTIATE_TEST_SUITE_P(Engines, RequestColumnsTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

// A column as a column table declares it.
struct Declared {
  std::string table;
  std::string name;
  ColumnType type;
};

template <class Table>
void Declare(std::vector<Declared>& out, const std::string& table_name, const Table& table) {
  for (const auto& column : table)
    out.push_back({table_name, std::string(column.name), column.type});
}

// Each column of the tables is one the migrated schema has, of the type it binds: a column
// entry without its migration step shows here, not at the first write.
TEST_P(RequestColumnsTest, TheSchemaHasEveryColumnOfTheTables) {
  std::vector<Declared> columns;
  Declare(columns, "requests", kRequestColumns);
  // SQLite's facts are declared by one table, PostgreSQL's by two that are both parts of
  // request_facts.
  if (GetParam() == Backend::kSQLite) {
    Declare(columns, "request_facts", sqlite::kAnsweredFactsRow);
  } else {
    Declare(columns, "request_facts", kRequestFactsColumns);
    Declare(columns, "request_facts", kAnswerFactsColumns);
  }
  for (const Declared& c : columns) {
    const std::string where = c.table + "." + c.name;
    if (GetParam() == Backend::kSQLite) {
      const std::string type = history_.Query("SELECT type FROM pragma_table_info('" + c.table +
                                              "') WHERE name = '" + c.name + "'");
      EXPECT_FALSE(type.empty()) << where;
      // SQLite has no boolean type of its own, so booleans are kept in INTEGER columns. A text
      // column is checked only for being there.
      if (c.type == ColumnType::kInteger || c.type == ColumnType::kBoolean) {
        EXPECT_EQ(type, "INTEGER") << where;
      } else if (c.type == ColumnType::kReal) {
        EXPECT_EQ(type, "REAL") << where;
      }
      continue;
    }
    // These are the names information_schema gives the types, spelled out as in double precision.
    // at() throws on a type that is not in the map, so a new ColumnType needs an entry here.
    static const std::map<ColumnType, std::string> kTypes = {
        {ColumnType::kText, "text"},
        {ColumnType::kInteger, "bigint"},
        {ColumnType::kReal, "double precision"},
        {ColumnType::kBoolean, "boolean"}};
    EXPECT_EQ(history_.Query("SELECT data_type FROM information_schema.columns WHERE "
                             "table_name = '" +
                             c.table + "' AND column_name = '" + c.name + "'"),
              kTypes.at(c.type))
        << where;
  }
}

TEST_P(RequestColumnsTest, AScratchColumnIsWrittenAndReadWithNoOtherChange) {
  // The step has to run before Write, whose insert names body_bytes. SQLite takes a declared type
  // whose name contains INT as an integer one, so bigint does for both engines.
  history_.Exec(kScratchStep);
  RequestRow first{.id = "req-1",
                   .timestamp = "2024-05-01T10:00:00Z",
                   .method = "POST",
                   .endpoint = "/v1/messages",
                   .headers = R"({"Content-Type":["application/json"]})",
                   .body = std::make_shared<const std::string>(R"({"model":"m","n":1})"),
                   .user_agent = "cli/1.0",
                   .content_type = "application/json",
                   .model = "m",
                   .original_model = "m",
                   .routed_model = "m",
                   .user_name = "alice@laptop",
                   .instance = "laptop:3001"};
  // The copy shares the first request's body, so the body is replaced below by a new string and
  // the first one keeps its own.
  RequestRow second = first;
  second.id = "req-2";
  second.body = std::make_shared<const std::string>(R"({"model":"m","n":12})");
  second.replay_of = "req-1";
  // The second body stored after the first: `{"model":"m","n":1` + `2` + `}`.
  const StoredBody whole{.tail = *first.body};
  // Put back together, the body is the first 18 bytes of req-1's, the tail of 1 byte and the last
  // byte of req-1's: 18 + 1 + 1 = 20 bytes, one more than the first body's 19.
  const StoredBody after{.base = "req-1", .prefix = 18, .suffix = 1, .tail = "2"};
  RecordOp answer;
  answer.kind = RecordOp::Kind::kSetResponse;
  answer.json = R"({"statusCode":200})";
  // The first row carries its answer into the insert; the second has none, so its response stays
  // NULL.
  const RequestInsert rows[] = {{first, whole, 1, &answer}, {second, after, 2, nullptr}};
  Write(rows);

  const std::vector<ReadBack> read = Read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "req-1");
  EXPECT_EQ(read[0].timestamp, "2024-05-01T10:00:00Z");
  EXPECT_EQ(read[0].body, *first.body);
  EXPECT_EQ(read[0].body_base, "");
  EXPECT_EQ(read[0].user_name, "alice@laptop");
  EXPECT_EQ(read[0].response, answer.json);
  EXPECT_EQ(read[0].prompt_grade, std::nullopt);
  EXPECT_EQ(read[0].body_bytes, std::to_string(first.body->size()));
  EXPECT_EQ(read[1].body, "2");
  EXPECT_EQ(read[1].body_base, "req-1");
  EXPECT_EQ(read[1].body_prefix, "18");
  EXPECT_EQ(read[1].replay_of, "req-1");
  EXPECT_EQ(read[1].response, std::nullopt);
  EXPECT_EQ(read[1].body_bytes, std::to_string(second.body->size()));

  // The store itself reads the rows as before, the second body put back together.
  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto record = opened->store->GetRequestByID("req-2");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->Body, *second.body);
  EXPECT_EQ((*record)->ReplayOf, "req-1");
  EXPECT_EQ((*record)->User, "alice@laptop");
}

}  // namespace
}  // namespace tapwise::store
