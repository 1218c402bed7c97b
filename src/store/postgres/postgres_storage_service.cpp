#include "store/postgres/postgres_storage_service.h"

#include <utility>

#include "base/logger.h"
#include "store/interrupted_requests.h"
#include "store/postgres/postgres_facts.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_record_backend.h"
#include "store/postgres/postgres_schema.h"
#include "store/postgres/postgres_session_queries.h"
#include "store/postgres/postgres_sql.h"
#include "store/record_op_encoding.h"
#include "store/schema_version.h"
#include "store/storage_service.h"

namespace tapwise::store {

namespace {

// Idle connections kept: enough for the page's parallel reads and the writer.
constexpr size_t kIdleConnections = 8;
// How long clearing waits for the records queued before it.
constexpr auto kClearFlushWait = std::chrono::seconds(2);

// Retention on the shared server: the configured user's records only, as clearing does.
class PostgresPruneTarget final : public PruneTarget {
 public:
  explicit PostgresPruneTarget(PostgresStorageService& store) : store_(store) {}

  base::Result<int64_t> DeleteOlderThan(const std::string& before, int64_t limit) override {
    return store_.DeleteBatch({.before = before}, limit);
  }
  base::Result<int64_t> DeleteOldest(int64_t limit) override {
    return store_.DeleteBatch({}, limit);
  }
  base::Result<HistorySize> Size() override { return store_.Size(); }
  // The server's autovacuum reuses the space.
  void GiveSpaceBack() override {}

 private:
  PostgresStorageService& store_;
};

}  // namespace

base::Result<std::unique_ptr<StorageService>> NewPostgresStorageService(
    const config::StorageConfig& config, std::shared_ptr<const config::PriceTable> prices) {
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  auto pool = std::make_unique<postgres::ConnectionPool>(config.DatabaseURL, kIdleConnections);
  {
    auto conn = pool->Acquire();
    if (!conn) return base::Fail(conn.error(), "failed to connect to PostgreSQL");
    if (auto st = postgres::MigrateSchema(**conn, config.DatabaseURL, kSchemaVersion); !st)
      return base::Fail(st.error(), "failed to migrate schema");
  }
  auto service = std::make_unique<PostgresStorageService>(std::move(pool), config, prices);
  if (auto filled = service->BackfillFacts(); !filled)
    return base::Fail(filled.error(), "failed to backfill request facts");
  if (auto marked = service->MarkInterrupted(); !marked) {
    return base::Fail(marked.error(), "failed to mark interrupted requests");
  } else {
    LogInterrupted(*marked);
  }
  if (auto derived = service->DeriveAgain(); !derived)
    return base::Fail(derived.error(), "failed to derive stored records again");
  return std::unique_ptr<StorageService>(std::move(service));
}

PostgresStorageService::PostgresStorageService(std::unique_ptr<postgres::ConnectionPool> pool,
                                               const config::StorageConfig& config,
                                               std::shared_ptr<const config::PriceTable> prices)
    : config_(config),
      pool_(std::move(pool)),
      prices_(std::move(prices)),
      writer_(std::make_unique<RecordWriter>(
          WithRetention(postgres::NewPostgresRecordBackend(*pool_, prices_, config.Instance),
                        RetentionOf(config), std::make_unique<PostgresPruneTarget>(*this)),
          WriterOptions(config))),
      sessions_(std::make_unique<postgres::PostgresSessionQueries>(*pool_)) {}

DerivedReads PostgresStorageService::SettledSessions() {
  // Reads see what was just recorded, as the history listing does.
  const bool settled = SettleBeforeRead();
  return {sessions_.get(), settled ? 0 : writer_->PendingDerived()};
}

base::Result<int64_t> PostgresStorageService::FillFacts(const postgres::Rows& ids,
                                                        const std::string& what) {
  const int64_t total = ids.size();
  constexpr int64_t kBatch = 500;
  for (int64_t done = 0; done < total;) {
    auto conn = pool_->Acquire();
    if (!conn) return std::unexpected(conn.error());
    if (auto st = (*conn)->Exec(postgres::kBegin); !st) return std::unexpected(st.error());
    for (const int64_t end = std::min(total, done + kBatch); done < end; ++done) {
      auto record = GetRequestByID(std::string(ids.Text(static_cast<int>(done), 0).value_or("")));
      // A row that does not decode as a request keeps no facts; the rest go on.
      if (!record || !*record) continue;
      if (auto st = postgres::RecordRequestFacts(**conn, **record); !st) continue;
      (void)postgres::RecordAnswerFacts(**conn, **record, *prices_);
    }
    if (auto st = (*conn)->Exec(postgres::kCommit); !st) return std::unexpected(st.error());
    base::Logger::Startup().Log("⏳ " + what + ": " + std::to_string(done) + " of " +
                                std::to_string(total) + " stored requests");
  }
  return total;
}

base::Result<int64_t> PostgresStorageService::BackfillFacts() {
  auto ids = Query(postgres::kRowsWithoutFacts, {}, false);
  if (!ids) return std::unexpected(ids.error());
  return FillFacts(*ids, "Request facts filled in");
}

base::Result<int64_t> PostgresStorageService::DeriveAgain() {
  auto rows = Query(postgres::kRowsPastWatermark, {std::string_view(config_.Instance)}, false);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return 0;
  auto filled = FillFacts(*rows, "Derived data written again");
  if (!filled) return filled;
  const int64_t last_seq = rows->Int64(static_cast<int>(rows->size() - 1), 1);
  auto marked =
      Query(postgres::kSetDerivedWatermark, {std::string_view(config_.Instance), last_seq}, false);
  if (!marked) return std::unexpected(marked.error());
  return filled;
}

base::Result<int64_t> PostgresStorageService::MarkInterrupted() {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto st = (*conn)->Exec(postgres::kBegin); !st) return std::unexpected(st.error());
  const std::string record = InterruptedResponseJSON();
  auto facts = (*conn)->Query(postgres::kMarkInterruptedFacts, {config_.Instance});
  base::Result<postgres::Rows> rows =
      facts ? (*conn)->Query(postgres::kMarkInterrupted, {config_.Instance, record})
            : std::unexpected(facts.error());
  if (!rows) {
    (void)(*conn)->Exec("ROLLBACK");
    return std::unexpected(rows.error());
  }
  if (auto st = (*conn)->Exec(postgres::kCommit); !st) return std::unexpected(st.error());
  return rows->Affected();
}

PostgresStorageService::~PostgresStorageService() {
  writer_.reset();  // flushes first: the pool must outlive it
}

RecordingStats PostgresStorageService::Recording() const { return writer_->Stats(); }

bool PostgresStorageService::SettleBeforeRead() {
  // While the server is away the reader goes ahead at once (and meets the same failure).
  if (writer_->retrying()) return false;
  return writer_->Flush(std::chrono::steady_clock::now() + kReadSettleWait);
}

bool PostgresStorageService::Flush(std::chrono::steady_clock::time_point deadline) {
  return writer_->Flush(deadline);
}

base::Status PostgresStorageService::EnsureDirectoryExists() { return {}; }

const config::StorageConfig& PostgresStorageService::GetConfig() const { return config_; }

base::Result<postgres::Rows> PostgresStorageService::Query(
    const std::string& sql, const std::vector<postgres::Param>& params, bool may_retry) {
  for (int attempt = 0;; ++attempt) {
    auto conn = pool_->Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto rows = (*conn)->Query(sql, params);
    // A pooled connection whose server went away fails its next statement; a fresh one
    // reaches the server again if it is back.
    if (rows || (*conn)->Healthy() || !may_retry || attempt > 0) return rows;
  }
}

// Writes

base::Result<std::string> PostgresStorageService::SaveRequest(const model::RequestLog& request) {
  auto op = InsertOp(request, config_);
  if (!op) return std::unexpected(op.error());
  writer_->Enqueue(std::move(*op));
  return request.RequestID;
}

base::Status PostgresStorageService::UpdateRequestWithResponse(const model::RequestLog& request) {
  auto op = ResponseOp(request, config_);
  if (!op) return std::unexpected(op.error());
  // The same short wait as the SQLite store's: normally the answer is on file when the
  // client has it; while the server is away, the client is not kept waiting for it.
  op->awaited = true;
  uint64_t ticket = writer_->Enqueue(std::move(*op));
  writer_->WaitCommitted(ticket,
                         std::chrono::steady_clock::now() +
                             std::chrono::nanoseconds(std::max<int64_t>(config_.CommitWait, 0)));
  return {};
}

base::Status PostgresStorageService::UpdateRequestWithGrading(const std::string& requestID,
                                                              const model::PromptGrade& grade) {
  auto op = GradeOp(requestID, grade);
  if (!op) return std::unexpected(op.error());
  writer_->Enqueue(std::move(*op));
  return {};
}

base::Result<int64_t> PostgresStorageService::ClearRequests() {
  // What was recorded before the clear goes with it.
  writer_->Flush(std::chrono::steady_clock::now() + kClearFlushWait);
  // The server is shared by the team: a member clears their own records only.
  auto rows = Query(postgres::kDeleteOfUser, {config_.User}, true);
  if (!rows) return base::Fail(rows.error(), "failed to clear requests");
  return rows->Affected();
}

base::Result<int64_t> PostgresStorageService::DeleteBatch(const DeleteScope& scope, int64_t limit) {
  auto ids = Query(postgres::kSelectDeleteBatch,
                   {std::string_view(config_.User), std::string_view(scope.before),
                    std::string_view(scope.session), limit},
                   true);
  if (!ids) return base::Fail(ids.error(), "failed to delete requests");
  if (ids->size() == 0) return 0;
  std::string batch;
  for (int i = 0; i < ids->size(); ++i) {
    if (i > 0) batch += '\n';
    batch += ids->Text(i, 0).value_or("");
  }
  // A row deleted takes the rows built on it along (the schema's cascade): those outside the
  // batch get their bodies back whole first.
  auto dependents = Query(postgres::kDependentBodies, {std::string_view(batch)}, true);
  if (!dependents) return base::Fail(dependents.error(), "failed to delete requests");
  for (int i = 0; i < dependents->size(); ++i) {
    const std::string id(dependents->Text(i, 0).value_or(""));
    auto body = GetRequestBody(id);
    if (!body) return base::Fail(body.error(), "failed to delete requests");
    if (!*body) continue;
    auto kept =
        Query(postgres::kBodyWhole, {std::string_view((*body)->bytes), std::string_view(id)}, true);
    if (!kept) return base::Fail(kept.error(), "failed to delete requests");
  }
  auto rows = Query(postgres::kDeleteBatch, {std::string_view(batch)}, true);
  if (!rows) return base::Fail(rows.error(), "failed to delete requests");
  return rows->Affected();
}

base::Result<HistorySize> PostgresStorageService::Size() {
  auto rows = Query(postgres::kHistorySize, {}, true);
  if (!rows) return base::Fail(rows.error(), "failed to measure the history");
  return HistorySize{rows->Int64(0, 0), rows->Int64(0, 1)};
}

base::Result<int64_t> PostgresStorageService::DeleteRequests(const DeleteScope& scope) {
  if (scope.empty()) return 0;
  writer_->Flush(std::chrono::steady_clock::now() + kClearFlushWait);
  // A batch at a time, so that no statement holds the team's tables for long.
  constexpr int64_t kBatch = 500;
  int64_t deleted = 0;
  for (;;) {
    auto batch = DeleteBatch(scope, kBatch);
    if (!batch) return batch;
    deleted += *batch;
    if (*batch < kBatch) return deleted;
  }
}

}  // namespace tapwise::store
