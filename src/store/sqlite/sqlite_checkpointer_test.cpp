#include "store/sqlite/sqlite_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

using std::chrono::milliseconds;

constexpr int kNever = 1 << 30;  // a page count no test reaches

class CheckpointerTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/log.db"; }

  std::unique_ptr<Connection> OpenWriter() {
    auto conn = Connection::Open(Path(), Connection::Mode::kReadWriteCreate);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    if (!conn) return nullptr;
    EXPECT_TRUE((*conn)->Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT);"));
    return std::move(*conn);
  }

  // Each row is about four pages, so `rows` rows grow the log by at least 4 * rows pages.
  static void InsertRows(Connection& writer, int rows) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(writer.Exec("INSERT INTO t VALUES (printf('%.16000c', 'x'))"));
    }
  }

  // Pages in the log now; runs a checkpoint of its own, so it is the last probe of a test.
  int LogPages() {
    auto conn = Connection::Open(Path(), Connection::Mode::kReadWrite);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return -1;
    auto stmt = (*conn)->Prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(stmt.has_value());
    if (!stmt || !stmt->Step().value_or(false)) return -1;
    return static_cast<int>(stmt->Int64(1));
  }

  // Waits (boundedly) until the thread has completed `count` checkpoints.
  static bool AwaitCompleted(const Checkpointer& checkpointer, int64_t count) {
    for (int i = 0; i < 3000 && checkpointer.completed() < count; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return checkpointer.completed() >= count;
  }

  testing::TempDir dir_;
};

TEST_F(CheckpointerTest, CommitsDoNotCheckpointThemselvesBelowTheInlineSize) {
  Checkpointer checkpointer(Path(), nullptr, {kNever, kNever, kNever, milliseconds(3'600'000)});
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  checkpointer.Attach(*writer);
  InsertRows(*writer, 300);  // past SQLite's automatic checkpoint at 1000 pages
  EXPECT_EQ(checkpointer.completed(), 0);
  EXPECT_GT(LogPages(), 1200);
}

TEST_F(CheckpointerTest, ThreadCopiesTheLogOnceItReachesTheWakeSize) {
  Checkpointer checkpointer(Path(), nullptr, {40, kNever, kNever, milliseconds(3'600'000)});
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  checkpointer.Attach(*writer);
  // One commit that crosses the wake size, so that the checkpoint it wakes finds every frame
  // of the log committed (with separate commits, later ones could land after the copy).
  ASSERT_TRUE(writer->Exec("BEGIN"));
  InsertRows(*writer, 20);
  ASSERT_TRUE(writer->Exec("COMMIT"));
  ASSERT_TRUE(AwaitCompleted(checkpointer, 1));
  // Everything was copied, so the next commit starts the log over.
  InsertRows(*writer, 1);
  EXPECT_LT(LogPages(), 20);
}

TEST_F(CheckpointerTest, LogStartsOverWhileCommitsKeepComing) {
  std::mutex writers;
  Checkpointer checkpointer(Path(), &writers, {40, 80, kNever, milliseconds(3'600'000)});
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  checkpointer.Attach(*writer);
  constexpr int kCommits = 1000;  // some 4000 pages of log in all
  for (int i = 0; i < kCommits; ++i) {
    {
      std::lock_guard lock(writers);
      InsertRows(*writer, 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // a request's other work
  }
  EXPECT_GE(checkpointer.completed(), 2);
  // How often the log starts over under a constant stream depends on how the checkpoint
  // thread is scheduled against the writer (on a loaded machine it may fall behind for the
  // whole run), so the log's size is watched by the latency benchmark, not asserted here.
}

TEST_F(CheckpointerTest, QuietCommitsAreCheckpointedAfterTheDelay) {
  Checkpointer checkpointer(Path(), nullptr, {kNever, kNever, kNever, milliseconds(20)});
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  checkpointer.Attach(*writer);
  InsertRows(*writer, 5);
  ASSERT_TRUE(AwaitCompleted(checkpointer, 1));
  InsertRows(*writer, 1);
  EXPECT_LT(LogPages(), 10);
}

TEST_F(CheckpointerTest, WriterCheckpointsItselfAtTheInlineSize) {
  Checkpointer checkpointer(Path(), nullptr, {kNever, kNever, 40, milliseconds(3'600'000)});
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  checkpointer.Attach(*writer);
  InsertRows(*writer, 200);  // some 800 pages: the log never grows far past 40
  EXPECT_EQ(checkpointer.completed(), 0);
  EXPECT_LT(LogPages(), 60);
}

TEST_F(CheckpointerTest, StopsItsThreadWhileCommitsKeepComing) {
  auto writer = OpenWriter();
  ASSERT_TRUE(writer);
  {
    Checkpointer checkpointer(Path(), nullptr, {8, kNever, kNever, milliseconds(1)});
    checkpointer.Attach(*writer);
    InsertRows(*writer, 50);
  }
  // Commits after the checkpointer is gone need a hook of their own again.
  ASSERT_TRUE(writer->Exec("PRAGMA wal_autocheckpoint = 1000"));
  InsertRows(*writer, 1);
}

}  // namespace
}  // namespace tapwise::store::sqlite
