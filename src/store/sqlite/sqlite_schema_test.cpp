/*
 * Runs the migrations against real database files in temporary directories and checks what they
 * leave behind, both through MigrateSchema directly and through the storage service that calls on
 * it when it opens a file. Open gives a raw connection to prepare or inspect a file, and Texts
 * turns a query into a list of strings that can be compared whole. Where a file is prepared by
 * hand first, its connection lives in an inner block, so it is closed before the store opens the
 * same path.
 */
#include "store/sqlite/sqlite_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

// The error text is streamed only when the expectation fails, so error() is not asked of an open
// connection. A failed open is recorded and gives null.
std::unique_ptr<Connection> Open(const std::string& path) {
  auto conn = Connection::Open(path, Connection::Mode::kReadWriteCreate);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// The first column of each row, in the order of the query, with the word NULL for a null value. A
// statement that does not prepare fails the test and gives an empty list; a failing step ends the
// list as the last row does.
std::vector<std::string> Texts(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.Prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
  if (!stmt) return out;
  while (stmt->Step().value_or(false)) out.emplace_back(stmt->Text(0).value_or("NULL"));
  return out;
}

// LatestSchemaVersion takes the version of the last entry, which is the highest one only while the
// list is in order. After the loop the counter is one past the last version: with 13 entries it
// ends at 14, and 13 is compared.
TEST(SchemaTest, VersionsAreNumberedOneByOne) {
  int expected = 1;
  for (const Migration& m : Migrations()) EXPECT_EQ(m.version, expected++);
  EXPECT_EQ(LatestSchemaVersion(), expected - 1);
}

TEST(SchemaTest, ANewFileGetsEveryMigration) {
  testing::TempDir dir;
  auto conn = Open(dir.path() + "/new.db");
  // The path given here only serves the message about a newer file, so a bare name is enough.
  ASSERT_TRUE(MigrateSchema(*conn, "new.db").has_value());
  EXPECT_EQ(SchemaVersion(*conn).value_or(-1), LatestSchemaVersion());
  // The list is exact: a migration that adds an index of such a name to the history has to add it
  // here too.
  EXPECT_EQ(Texts(*conn,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                  "'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_body_base", "idx_endpoint", "idx_model",
                                      "idx_requests_record_seq", "idx_timestamp",
                                      "idx_timestamp_model", "idx_user_timestamp"}));
  EXPECT_EQ(Texts(*conn,
                  "SELECT name FROM sqlite_master WHERE name IN ('request_facts', "
                  "'agent_calls', 'session_totals', 'derived_watermark')"),
            std::vector<std::string>{})
      << "the facts live in a file of their own";
}

// The facts' file holds the facts as the history held them up to version 12, column for
// column (a history of that version has them copied over as they are), with the same indexes
// and triggers.
TEST(SchemaTest, TheFactsFileHasTheLayoutTheHistoryHadForThem) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/requests.db";
  auto old = Open(dir.path() + "/old.db");
  // Versions equal positions in the list, so the first 12 entries end just before version 13,
  // which moves the facts out of the history.
  ASSERT_TRUE(MigrateSchema(*old, "old.db", Migrations().first(12)).has_value());
  {
    auto history = Open(path);
    ASSERT_TRUE(MigrateHistory(*history, path).has_value());
  }
  auto facts = OpenFactsFile(path);
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  // One string for each column, made of its name, type, null rule, default and key position, then
  // one for each table, index and trigger. COALESCE is needed because a column without a default
  // would otherwise turn the whole string into NULL, and "notnull" is quoted because it is also an
  // SQL keyword.
  auto layout = [](Connection& conn) {
    std::vector<std::string> out;
    for (const char* table : {"request_facts", "agent_calls", "session_totals"}) {
      for (const std::string& column : Texts(
               conn, std::string("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                 "COALESCE(dflt_value, '') || ' ' || pk FROM pragma_table_info('") +
                         table + "')")) {
        out.push_back(std::string(table) + ": " + column);
      }
    }
    // Sorting by the built text makes the comparison independent of the order in which the objects
    // were created.
    for (const std::string& object :
         Texts(conn,
               "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master WHERE "
               "tbl_name IN ('request_facts', 'agent_calls', 'session_totals') ORDER BY 1")) {
      out.push_back(object);
    }
    return out;
  };
  EXPECT_EQ(layout(**facts), layout(*old));
}

TEST(SchemaTest, AFileInTheLayoutFromBeforeVersionsIsMigratedInPlace) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/old.db";
  {
    auto conn = Open(path);
    // No user_version is set, so the file counts as version 0. The table and idx_timestamp are
    // already there, and version 1 has to pass over them and still add the other indexes.
    ASSERT_TRUE(conn->Exec(
        "CREATE TABLE requests (id TEXT PRIMARY KEY, timestamp DATETIME DEFAULT "
        "CURRENT_TIMESTAMP, method TEXT NOT NULL, endpoint TEXT NOT NULL, headers TEXT NOT NULL,"
        " body TEXT NOT NULL, user_agent TEXT, content_type TEXT, prompt_grade TEXT, response "
        "TEXT, model TEXT, original_model TEXT, routed_model TEXT, created_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP);"
        "CREATE INDEX idx_timestamp ON requests(timestamp DESC);"
        "INSERT INTO requests (id, method, endpoint, headers, body, user_agent, content_type, "
        "model, original_model, routed_model) VALUES ('kept', 'POST', '/v1/messages', '{}', "
        "'{}', '', '', 'm', '', '');"));
  }
  config::StorageConfig config;
  config.DBPath = path;
  {
    auto store = NewSQLiteStorageService(config);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto page = (*store)->ListRequests("all", 1, 10);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0].RequestID, "kept");
  }
  auto conn = Open(path);
  EXPECT_EQ(SchemaVersion(*conn).value_or(-1), LatestSchemaVersion());
  // The hand-made file had no such index, so finding it shows that the statements of version 1 ran
  // and the number was not merely raised.
  EXPECT_EQ(Texts(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_timestamp_model'"),
            std::vector<std::string>{"1"});
}

TEST(SchemaTest, AFileFromANewerProgramIsRefusedUnchanged) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/newer.db";
  // Counted from the latest version, so that the file stays newer when migrations are added: 16
  // while the latest is 13.
  const int newer = LatestSchemaVersion() + 3;
  {
    auto conn = Open(path);
    ASSERT_TRUE(
        conn->Exec("CREATE TABLE future (x); PRAGMA user_version = " + std::to_string(newer)));
  }
  config::StorageConfig config;
  config.DBPath = path;
  auto store = NewSQLiteStorageService(config);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            "failed to create tables: the database at " + path + " has schema version " +
                std::to_string(newer) + ", newer than version " +
                std::to_string(LatestSchemaVersion()) +
                " that this program knows; use the newer program or another storage.db_path");
  auto conn = Open(path);
  EXPECT_EQ(SchemaVersion(*conn).value_or(-1), newer);
  // The hand-made file has only the table future, so a requests table here would mean that a
  // migration ran before the refusal.
  EXPECT_EQ(Texts(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'requests'"),
            std::vector<std::string>{"0"});
}

TEST(SchemaTest, AppendedMigrationsRunOnceInOrderAndAFailedOneChangesNothing) {
  testing::TempDir dir;
  auto conn = Open(dir.path() + "/m.db");
  const Migration first[] = {{1, "CREATE TABLE t (a)"}};
  // The first entry is repeated as it stands. CREATE TABLE t has no IF NOT EXISTS, so running it a
  // second time would fail, and success shows that it was skipped.
  const Migration more[] = {{1, "CREATE TABLE t (a)"},
                            {2, "ALTER TABLE t ADD COLUMN b TEXT; CREATE INDEX t_b ON t(b)"},
                            {3, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7"}};
  ASSERT_TRUE(MigrateSchema(*conn, "m.db", first).has_value());
  // The row is older than columns b and c, so reading it later shows what the added columns give
  // to existing rows: NULL for b, printed as -, and the default 7 for c.
  ASSERT_TRUE(conn->Exec("INSERT INTO t (a) VALUES ('row')").has_value());
  ASSERT_TRUE(MigrateSchema(*conn, "m.db", more).has_value());
  ASSERT_TRUE(MigrateSchema(*conn, "m.db", more).has_value());  // nothing left to run
  EXPECT_EQ(SchemaVersion(*conn).value_or(-1), 3);
  EXPECT_EQ(Texts(*conn, "SELECT a || '/' || IFNULL(b, '-') || '/' || c FROM t"),
            std::vector<std::string>{"row/-/7"});

  // The file is at version 3, and "-" is no valid SQL, so entries 2 and 3 would fail if they were
  // run. In entry 4 the first statement succeeds and the second fails, which leaves a column d for
  // the rollback to undo.
  const Migration broken[] = {{1, "CREATE TABLE t (a)"},
                              {2, "-"},
                              {3, "-"},
                              {4, "ALTER TABLE t ADD COLUMN d; ALTER TABLE missing ADD COLUMN e"}};
  auto failed = MigrateSchema(*conn, "m.db", broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "migration to schema version 4: no such table: missing");
  EXPECT_EQ(SchemaVersion(*conn).value_or(-1), 3);
  EXPECT_EQ(Texts(*conn, "SELECT COUNT(*) FROM pragma_table_info('t') WHERE name = 'd'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tapwise::store::sqlite
