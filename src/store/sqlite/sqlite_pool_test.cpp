/*
 * Runs the connection pool against real SQLite databases, on disk or in memory. The tests write
 * through a writer lease and read back through readers or the same connection, checking WAL mode,
 * snapshots, cached statements and error texts. A writer lease holds the pool's mutex, so a test
 * ends the block around it before the same thread asks for the writer again.
 */
#include "store/sqlite/sqlite_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/pool.db"; }

  // Gives the first column of the first row. It checks with EXPECT, as ASSERT cannot be used in a
  // function that returns a value, and returns "" after a failure. NULL comes back as "<null>",
  // which tells it from empty text.
  std::string QueryText(Connection& conn, const std::string& sql) {
    auto stmt = conn.Prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message());
    if (!stmt) return "";
    auto row = stmt->Step();
    EXPECT_TRUE(row.has_value() && *row);
    if (!row || !*row) return "";
    return std::string(stmt->Text(0).value_or("<null>"));
  }

  testing::TempDir dir_;
};

TEST_F(PoolTest, WriterCreatesDatabaseInWalModeAndReadersSeeItsCommits) {
  ConnectionPool pool(Path());
  {
    auto writer = pool.Writer();
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    ASSERT_TRUE((*writer)->Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');"));
  }
  auto reader = pool.Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // The pool sets no journal mode on a reader: WAL is found in the file, where the writer stored
  // it.
  EXPECT_EQ(QueryText(**reader, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(**reader, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(QueryText(**reader, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(QueryText(**reader, "SELECT v FROM t"), "one");
}

TEST_F(PoolTest, ReadersAreSeparateConnectionsAndRunBesideAnOpenWrite) {
  ConnectionPool pool(Path());
  {
    auto writer = pool.Writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('before');"));
  }
  auto first = pool.Reader();
  auto second = pool.Reader();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(&**first, &**second);

  // A write transaction left open does not block the readers (WAL), who see the last commit.
  auto writer = pool.Writer();
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->Exec("BEGIN; UPDATE t SET v = 'after';"));
  EXPECT_EQ(QueryText(**first, "SELECT v FROM t"), "before");
  EXPECT_EQ(QueryText(**second, "SELECT v FROM t"), "before");
  ASSERT_TRUE((*writer)->Exec("COMMIT"));
  // The same connection now sees the commit, because its earlier SELECT is finished and holds no
  // snapshot.
  EXPECT_EQ(QueryText(**first, "SELECT v FROM t"), "after");
}

TEST_F(PoolTest, ReaderDoesNotCreateAMissingDatabase) {
  ConnectionPool pool(Path());
  auto reader = pool.Reader();
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), "unable to open database file");
}

TEST_F(PoolTest, InMemoryDatabaseIsReadThroughTheWriter) {
  ConnectionPool pool(":memory:");
  {
    auto writer = pool.Writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"));
  }
  // This takes the writer's mutex, so the lease above must be gone by now. The row is still there
  // only because the pool kept that connection open: closing it would drop the database.
  auto reader = pool.Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ(QueryText(**reader, "SELECT v FROM t"), "kept");
}

TEST_F(PoolTest, CachedStatementComesBackResetWithoutBindings) {
  ConnectionPool pool(Path());
  auto writer = pool.Writer();
  ASSERT_TRUE(writer.has_value());
  {
    auto stmt = (*writer)->Prepare("SELECT ?");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->BindText(1, "bound"));
    ASSERT_TRUE(stmt->Step().value_or(false));
    EXPECT_EQ(stmt->Text(0), "bound");
  }
  // The SQL text is the same as above, so the cached statement can serve it. A parameter without a
  // binding reads as NULL; a leftover one would give "bound".
  auto again = (*writer)->Prepare("SELECT ?");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->Step().value_or(false));
  EXPECT_TRUE(again->IsNull(0));
}

TEST_F(PoolTest, ErrorsCarrySQLiteMessages) {
  ConnectionPool pool(Path());
  auto writer = pool.Writer();
  ASSERT_TRUE(writer.has_value());
  auto stmt = (*writer)->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().message(), "no such table: missing");

  ASSERT_TRUE((*writer)->Exec("CREATE TABLE k (id TEXT PRIMARY KEY); INSERT INTO k VALUES ('a');"));
  auto insert = (*writer)->Prepare("INSERT INTO k VALUES (?)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->BindText(1, "a"));
  // Unlike the missing table, which fails in Prepare, the duplicate 'a' only shows when the
  // statement runs.
  auto run = insert->Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "UNIQUE constraint failed: k.id");
}

}  // namespace
}  // namespace tapwise::store::sqlite
