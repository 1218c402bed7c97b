#include "store/sqlite/sqlite_storage_service.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "store/export_feed_sql.h"
#include "store/interrupted_requests.h"
#include "store/record_op_encoding.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_facts_file_sql.h"
#include "store/sqlite/sqlite_facts_writer.h"
#include "store/sqlite/sqlite_history_delete.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_record_backend.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_index.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_session_queries.h"

namespace tapwise::store {

namespace {

using sqlite::ConnectionPool;

// How long a clear or a delete waits for the full-text index to let go of the entries of the
// rows it deleted, and how long a stop waits for the index to write what it was handed.
constexpr auto kIndexClearWait = std::chrono::seconds(2);
constexpr auto kIndexCloseWait = std::chrono::seconds(2);
// How long clearing waits for the records queued before it.
constexpr auto kClearFlushWait = std::chrono::seconds(2);
// The largest file that is rebuilt at start to switch it to incremental vacuum.
constexpr int64_t kVacuumSwitchLimit = int64_t{256} << 20;
// How long clearing tries to empty the log (the checkpoint thread may be copying it).
constexpr auto kTruncateLogWait = std::chrono::seconds(5);

// Copies the whole log into the file and truncates it to nothing. A checkpoint that another
// connection runs at the same moment makes it return at once, so it is tried again.
void TruncateLog(sqlite::Connection& conn) {
  auto deadline = std::chrono::steady_clock::now() + kTruncateLogWait;
  do {
    auto stmt = conn.Prepare("PRAGMA main.wal_checkpoint(TRUNCATE)");
    if (!stmt) return;
    auto row = stmt->Step();
    if (row && *row && stmt->Int64(0) == 0) return;  // not blocked: done
    stmt->Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
}

// Deletes every row and counts the clear for the full-text index, in one transaction: the
// rows deleted and the history's clears since it was made.
base::Result<std::pair<int64_t, int64_t>> ClearAll(sqlite::Connection& conn) {
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  int64_t deleted = 0;
  int64_t clears = 0;
  auto run = [&]() -> base::Status {
    auto stmt = conn.Prepare(sqlite::kDeleteAll);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->Run(); !st) return st;
    deleted = conn.Changes();
    if (auto st = conn.Exec(sqlite::kCountClear); !st) return st;
    auto count = conn.Prepare(sqlite::kClearCount);
    if (!count) return std::unexpected(count.error());
    auto row = count->Step();
    if (!row) return std::unexpected(row.error());
    clears = *row ? count->Int64(0) : 0;
    count->Reset();
    return conn.Exec("COMMIT");
  };
  if (auto st = run(); !st) {
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return std::pair{deleted, clears};
}

// Marks the requests without a response as interrupted, in one transaction. Each gets a
// record write number past every one given, so that its facts are derived again.
base::Result<int64_t> MarkInterrupted(sqlite::Connection& conn) {
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  int64_t marked = 0;
  auto run = [&]() -> base::Status {
    auto stmt = conn.Prepare(sqlite::kMarkInterrupted);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindText(1, InterruptedResponseJSON()); !st) return st;
    if (auto st = stmt->Run(); !st) return st;
    marked = conn.Changes();
    return conn.Exec("COMMIT");
  };
  if (auto st = run(); !st) {
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return marked;
}

// The history's file brought to the latest schema (on the pool's first writer), then the
// requests the last stop left unanswered marked as interrupted (interrupted_requests.h).
base::Status PrepareHistory(sqlite::ConnectionPool& pool) {
  auto lease = pool.Writer();
  if (!lease) return base::Fail(lease.error(), "failed to create tables");
  auto marked = MarkInterrupted(**lease);
  if (!marked) return base::Fail(marked.error(), "failed to mark interrupted requests");
  LogInterrupted(*marked);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<StorageService>> NewSQLiteStorageService(
    const config::StorageConfig& config, std::shared_ptr<const config::PriceTable> prices) {
  const std::string path = config.DBPath;
  // Every connection has the facts' file attached (the writer for the reads of its deletes
  // and exports), every reader the full-text index's shards too.
  std::vector<ConnectionPool::Attached> attached{
      {sqlite::FactsFilePath(path), std::string(sqlite::kFactsSchemaName), true}};
  for (int k = 0; k < sqlite::kSearchShards; ++k) {
    attached.push_back({sqlite::SearchIndexPath(path, k), sqlite::SearchSchemaName(k)});
  }
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  // Every writer connection the pool opens (the first, and one after the file was deleted or
  // replaced) brings the file to the latest schema first, and makes sure the facts' file is
  // there to be attached.
  auto pool = std::make_unique<ConnectionPool>(
      config.DBPath, 4,
      [path](sqlite::Connection& conn) -> base::Status {
        if (auto switched = sqlite::UseIncrementalVacuum(conn, kVacuumSwitchLimit); !switched) {
          return std::unexpected(switched.error());
        } else if (!*switched) {
          base::Logger::Startup().Log(
              "⚠️ " + path +
              " is too large to switch to incremental vacuum at start: deleted records free "
              "their pages for reuse, but the file does not shrink");
        }
        return sqlite::MigrateHistory(conn, path);
      },
      std::move(attached));
  if (auto st = PrepareHistory(*pool); !st) return std::unexpected(st.error());
  // A reader that opened the index's tables before a clear made them anew cannot open them
  // again: the pool lets such readers go.
  auto index = sqlite::SearchIndex::Open(
      path, {.tables_renewed = [readers = pool.get()] { readers->RenewReaders(); }});
  if (!index) return std::unexpected(index.error());
  // The facts catch up with the rows before the first record is written.
  auto facts = sqlite::FactsWriter::Open(path, prices, index->get(), {});
  if (!facts) return std::unexpected(facts.error());
  return std::unique_ptr<StorageService>(std::make_unique<sqliteStorageService>(
      std::move(pool), std::move(*index), std::move(*facts), config, prices));
}

sqliteStorageService::sqliteStorageService(std::unique_ptr<sqlite::ConnectionPool> db,
                                           std::unique_ptr<sqlite::SearchIndex> index,
                                           std::unique_ptr<sqlite::FactsWriter> facts,
                                           const config::StorageConfig& config,
                                           std::shared_ptr<const config::PriceTable> prices)
    : config(config),
      prices_(prices ? std::move(prices) : std::make_shared<const config::PriceTable>()),
      db(std::move(db)),
      index_(std::move(index)),
      facts_(std::move(facts)),
      writer(std::make_unique<RecordWriter>(
          WithRetention(sqlite::NewSQLiteRecordBackend(*this->db, facts_.get(), index_.get()),
                        RetentionOf(config), sqlite::NewSQLitePruneTarget(*this->db)),
          WriterOptions(config))),
      sessions_(std::make_unique<sqlite::SQLiteSessionQueries>(*this->db)) {}

DerivedReads sqliteStorageService::SettledSessions() {
  // Reads see what was just recorded, as the history listing does.
  const bool settled = SettleBeforeRead();
  return {sessions_.get(), settled ? 0 : PendingDerived()};
}

DerivedReads sqliteStorageService::SettledSearch() {
  // The records' facts first, then the entries of their texts, within one bound.
  const auto deadline = std::chrono::steady_clock::now() + kReadSettleWait;
  const bool recorded = !writer->retrying() && Flush(deadline);
  const bool indexed = index_->WaitIndexed(deadline);
  if (recorded && indexed) return {sessions_.get(), 0};
  return {sessions_.get(), PendingDerived() + index_->Pending()};
}

int64_t sqliteStorageService::PendingDerived() const {
  return writer->PendingDerived() + facts_->Pending();
}

sqliteStorageService::~sqliteStorageService() {
  writer.reset();  // flushes first: the pool must outlive it
  // The facts hand the index its texts: they stop first.
  facts_->Close(std::chrono::steady_clock::now() + kIndexCloseWait);
  index_->Close(std::chrono::steady_clock::now() + kIndexCloseWait);
}

base::Status sqliteStorageService::Close() {
  db->Close();
  return {};
}

base::Status sqliteStorageService::EnsureDirectoryExists() { return {}; }

const config::StorageConfig& sqliteStorageService::GetConfig() const { return config; }

RecordingStats sqliteStorageService::Recording() const { return writer->Stats(); }

bool sqliteStorageService::SettleBeforeRead() {
  // While a commit is being retried (a lock held elsewhere) the reader goes ahead at once.
  if (writer->retrying()) return false;
  return Flush(std::chrono::steady_clock::now() + kReadSettleWait);
}

bool sqliteStorageService::Flush(std::chrono::steady_clock::time_point deadline) {
  // The records first, then their facts, which the records' commits handed over, and the
  // facts of the rows deleted so far (by retention too) taken out.
  if (!writer->Flush(deadline) || !facts_->WaitDerived(deadline)) return false;
  auto reader = db->Reader();
  if (!reader) return false;
  auto last_deleted = (*reader)->Int64Column(sqlite::kLastDeleted);
  if (!last_deleted) return false;
  return last_deleted->empty() || facts_->WaitForgotten(last_deleted->front(), deadline);
}

// Writes

base::Result<std::string> sqliteStorageService::SaveRequest(const model::RequestLog& request) {
  auto op = InsertOp(request, config);
  if (!op) return std::unexpected(op.error());
  // Not awaited: the answer is on its way meanwhile, and its own update waits for both.
  writer->Enqueue(std::move(*op));
  return request.RequestID;
}

base::Status sqliteStorageService::UpdateRequestWithResponse(const model::RequestLog& request) {
  auto op = ResponseOp(request, config);
  if (!op) return std::unexpected(op.error());
  op->awaited = true;
  uint64_t ticket = writer->Enqueue(std::move(*op));
  writer->WaitCommitted(ticket,
                        std::chrono::steady_clock::now() +
                            std::chrono::nanoseconds(std::max<int64_t>(config.CommitWait, 0)));
  return {};
}

base::Status sqliteStorageService::UpdateRequestWithGrading(const std::string& requestID,
                                                            const model::PromptGrade& grade) {
  auto op = GradeOp(requestID, grade);
  if (!op) return std::unexpected(op.error());
  writer->Enqueue(std::move(*op));
  return {};
}

base::Result<int64_t> sqliteStorageService::ClearRequests() {
  // What was recorded before the clear goes with it.
  Flush(std::chrono::steady_clock::now() + kClearFlushWait);
  base::Result<std::pair<int64_t, int64_t>> cleared = std::pair<int64_t, int64_t>{};
  {
    auto lease = db->Writer();
    if (!lease) return base::Fail(lease.error(), "failed to clear requests");
    sqlite::Connection& conn = **lease;
    cleared = ClearAll(conn);
    if (!cleared) return base::Fail(cleared.error(), "failed to clear requests");
    index_->RowsDeleted();
    facts_->RowsDeleted();
    // The exports keep their marks: the rows recorded next get keys past them.
    // The deleted rows still sit in freed pages of the file and in the log. Rebuilding the
    // file writes it anew into the log; copying the log back and truncating it to nothing
    // then leaves the cleared prompts and answers in neither. The history is cleared either
    // way; a failure here (a reader holding an old snapshot) only leaves them in unused
    // space.
    (void)conn.Exec(sqlite::kVacuum);
    TruncateLog(conn);
  }
  // The index builds itself again from what is left (nothing, or what came meanwhile); the
  // writer is let go meanwhile.
  const auto by = std::chrono::steady_clock::now() + kIndexClearWait;
  facts_->WaitCleared(cleared->second, by);
  index_->WaitCleared(cleared->second, by);
  return cleared->first;
}

base::Result<int64_t> sqliteStorageService::DeleteRequests(const DeleteScope& scope) {
  // What was recorded before the delete is in its scope too (a session's rows are found by
  // their facts).
  Flush(std::chrono::steady_clock::now() + kClearFlushWait);
  int64_t deleted = 0;
  base::Result<std::vector<int64_t>> last_deleted = std::vector<int64_t>{};
  for (;;) {
    // The writer connection is taken for one batch at a time: the recorder commits between.
    auto lease = db->Writer();
    if (!lease) return base::Fail(lease.error(), "failed to delete requests");
    auto batch = sqlite::DeleteBatch(**lease, scope, "", sqlite::kDeleteBatchRows);
    if (!batch) return base::Fail(batch.error(), "failed to delete requests");
    deleted += *batch;
    if (*batch < sqlite::kDeleteBatchRows) {
      sqlite::GiveSpaceBack(**lease);
      TruncateLog(**lease);
      last_deleted = (**lease).Int64Column(sqlite::kLastDeleted);
      break;
    }
  }
  // The deleted rows' entries leave the index files too before the answer (the writer is let
  // go meanwhile).
  // The facts and the sums of their sessions go before the answer too.
  if (last_deleted && !last_deleted->empty()) {
    const auto by = std::chrono::steady_clock::now() + kIndexClearWait;
    facts_->WaitForgotten(last_deleted->front(), by);
    index_->WaitForgotten(last_deleted->front(), by);
  }
  return deleted;
}

}  // namespace tapwise::store
