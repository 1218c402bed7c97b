/*
 * Tests gathered log writes from the reader's side. The fixture creates a WAL database through
 * Connection, and a second connection on SQLite's default VFS then reads the same files, so it
 * finds a commit only if the frames reached the log. The cases cover large and small commits,
 * frames spilled or rolled back in mid-transaction, and a process that ends with a transaction
 * open.
 */
#include "store/sqlite/sqlite_wal_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "store/sqlite/sqlite_connection.h"
#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

// A connection through SQLite's own default VFS, which knows nothing of gathered writes.
class PlainConnection {
 public:
  // Without SQLITE_OPEN_CREATE a missing database is not created, so the fixture must have made it
  // first.
  explicit PlainConnection(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~PlainConnection() { sqlite3_close(db_); }

  // Gives the first column of the first row. A failed prepare comes back as text, so the
  // comparison in the test prints SQLite's message; no row gives an empty string.
  std::string Query(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db_);
    }
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    // Ends the read transaction, so that the next Query sees later commits. The text was copied
    // into out before this frees it.
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class WalVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nullptr stands for the default VFS, with which these tests would pass without gathering
    // anything.
    ASSERT_NE(WalGatheringVfsName(), nullptr);
    auto conn = Connection::Open(Path(), Connection::Mode::kReadWriteCreate);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    writer_ = std::move(*conn);
    // With automatic checkpoints off, commits stay in the log, and the reader has to find them
    // there.
    ASSERT_TRUE(
        writer_->Exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                      "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"));
  }

  std::string Path() const { return dir_.path() + "/gather.db"; }

  testing::TempDir dir_;
  std::unique_ptr<Connection> writer_;
};

TEST_F(WalVfsTest, CommitsAreInTheFileWhenTheyReturn) {
  PlainConnection reader(Path());
  for (int round = 1; round <= 3; ++round) {
    // Many pages and overflow chains in one commit, then a small one.
    ASSERT_TRUE(writer_->Exec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO t (v) SELECT printf('%.9000c', 'a') FROM n; COMMIT;"));
    ASSERT_TRUE(writer_->Exec("INSERT INTO t (v) VALUES ('small')"));
    // Each round adds 50 rows and then 1, so the counts are 51, 102 and 153.
    EXPECT_EQ(reader.Query("SELECT count(*) FROM t"), std::to_string(51 * round));
  }
  EXPECT_EQ(reader.Query("PRAGMA integrity_check"), "ok");
}

TEST_F(WalVfsTest, SpilledRolledBackAndRewrittenFramesStayConsistent) {
  // A tiny cache makes SQLite write frames in the middle of a transaction and rewrite pages
  // it already wrote; the rolled-back frames are overwritten by the next commit.
  ASSERT_TRUE(writer_->Exec("PRAGMA cache_size = 8"));
  ASSERT_TRUE(writer_->Exec(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO t (v) SELECT printf('%.3000c', 'b') FROM n; ROLLBACK;"));
  ASSERT_TRUE(writer_->Exec(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO t (v) SELECT printf('%.3000c', 'c') FROM n;"
      "UPDATE t SET v = v || 'x'; UPDATE t SET v = v || 'y'; COMMIT;"));
  PlainConnection reader(Path());
  // Matches only rows that got both updates: 'c' 3000 times, then 'x', then 'y'.
  EXPECT_EQ(reader.Query("SELECT count(*) FROM t WHERE v LIKE 'c%xy'"), "100");
  EXPECT_EQ(reader.Query("PRAGMA integrity_check"), "ok");
}

TEST_F(WalVfsTest, ProcessDyingInsideATransactionLosesOnlyThatTransaction) {
  writer_.reset();  // no connection crosses the fork
  int ack[2];
  ASSERT_EQ(::pipe(ack), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ack[0]);
    // The child leaves through _exit alone, so no destructor closes the connection and writes out
    // gathered frames. Its code tells the failed step: 2 open, 3 insert, 4 acknowledgement.
    auto conn = Connection::Open(Path(), Connection::Mode::kReadWrite);
    if (!conn) ::_exit(2);
    for (int i = 0; i < 20; ++i) {
      if (!(*conn)->Exec("INSERT INTO t (v) VALUES (printf('%.5000c', 'd'))")) ::_exit(3);
      char one = 1;
      if (::write(ack[1], &one, 1) != 1) ::_exit(4);
    }
    // Frames of an open transaction, some written (the cache is small), some still gathered
    // when the process ends.
    (void)(*conn)->Exec(
        "PRAGMA cache_size = 16; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 300) "
        "INSERT INTO t (v) SELECT printf('%.5000c', 'e') FROM n;");
    ::_exit(0);
  }
  ::close(ack[1]);
  // One byte arrives per returned commit. The loop ends when no write end is open, hence the
  // parent's own close before it.
  int acknowledged = 0;
  char byte;
  while (::read(ack[0], &byte, 1) == 1) ++acknowledged;
  ::close(ack[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(acknowledged, 20);

  // The first connection after the child's end recovers the log up to its last commit frame, so
  // none of the 'e' rows count.
  PlainConnection reader(Path());
  EXPECT_EQ(reader.Query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.Query("SELECT count(*) FROM t"), std::to_string(acknowledged));
}

}  // namespace
}  // namespace tapwise::store::sqlite
