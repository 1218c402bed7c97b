// The request store over a shared PostgreSQL server (team mode): the same table layout,
// answers and order as the SQLite store, with each record naming its user and instance.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "config/pricing.h"
#include "store/body_codec.h"
#include "store/postgres/postgres_pool.h"
#include "store/record_writer.h"
#include "store/retention.h"
#include "store/storage_service.h"

namespace tapwise::store {

// Connects to config.DatabaseURL and brings the schema to the current version. Errors:
// "failed to connect to PostgreSQL: ..." (the URL shown without its password) and "failed
// to migrate schema: ..." (a newer schema included). Rows stored before the request facts
// existed get theirs, with progress in the start-up log.
base::Result<std::unique_ptr<StorageService>> NewPostgresStorageService(
    const config::StorageConfig& config,
    std::shared_ptr<const config::PriceTable> prices = nullptr);

// Thread-safe. Writes go through the recorder's writer (record_writer.h) into
// postgres_record_backend.h, so they never wait for the server: while it is unreachable or
// restarting, records wait in the writer's bounded queue and are committed once it is back.
// Reads borrow a pooled connection each; a read that meets a connection the server dropped
// (a restart) is tried once more on a new one.
class PostgresStorageService final : public StorageService {
 public:
  PostgresStorageService(std::unique_ptr<postgres::ConnectionPool> pool,
                         const config::StorageConfig& config,
                         std::shared_ptr<const config::PriceTable> prices);
  // Flushes the queue (at most a few seconds) before closing.
  ~PostgresStorageService() override;

  base::Result<int64_t> ClearRequests() override;
  base::Result<int64_t> DeleteRequests(const DeleteScope& scope) override;
  base::Status EnsureDirectoryExists() override;
  base::Result<std::vector<model::RequestLog>> GetAllRequests(
      const std::string& modelFilter) override;
  const config::StorageConfig& GetConfig() const override;
  base::Result<std::pair<model::RequestLog, std::string>> GetRequestByShortID(
      const std::string& shortID) override;
  base::Result<Page<model::RequestLog>> GetRequests(int64_t page, int64_t limit) override;
  base::Result<std::string> SaveRequest(const model::RequestLog& request) override;
  base::Status UpdateRequestWithGrading(const std::string& requestID,
                                        const model::PromptGrade& grade) override;
  base::Status UpdateRequestWithResponse(const model::RequestLog& request) override;
  base::Result<Page<model::RequestLog>> ListRequests(const HistoryFilter& filter, int64_t page,
                                                     int64_t limit) override;
  base::Result<Page<RequestSummary>> ListRequestSummaries(const HistoryFilter& filter, int64_t page,
                                                          int64_t limit) override;
  base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string& id) override;
  base::Result<std::optional<RawBody>> GetRequestBody(const std::string& id) override;

  base::Result<std::vector<KeyedRecord>> RecordsAfter(int64_t after, int64_t limit) override;
  base::Result<int64_t> CountRecordsAfter(int64_t after) override;
  base::Result<int64_t> ExportMark(const std::string& name) override;
  base::Result<bool> MoveExportMark(const std::string& name, int64_t from, int64_t to) override;
  DerivedReads SettledSessions() override;
  const config::PriceTable* Prices() const override { return prices_.get(); }
  // Facts for every stored request that has none, oldest first; returns how many.
  base::Result<int64_t> BackfillFacts();
  // Marks this instance's requests without a response as interrupted (interrupted_requests.h);
  // how many were marked.
  base::Result<int64_t> MarkInterrupted();
  // The derived data of this instance's records past its watermark, written again from the
  // stored rows (what a process that ended first left undone), and the watermark past them.
  base::Result<int64_t> DeriveAgain();

  RecordingStats Recording() const override;
  bool Flush(std::chrono::steady_clock::time_point deadline) override;

  // One batch of a delete of the configured user's records: at most `limit` of the oldest
  // in `scope`, or of all of them when the scope is empty. The number deleted.
  base::Result<int64_t> DeleteBatch(const DeleteScope& scope, int64_t limit);
  // What the live records of every user take on the server.
  base::Result<HistorySize> Size();

 private:
  // Lets the writes queued so far land first, as the SQLite store's reads do.
  // True when everything written before the call is on file with its derived data.
  bool SettleBeforeRead();
  // Reads the rows a stored body builds on, on pooled connections.
  ChainReader Chains();
  // The facts of the rows whose ids are the first column of `ids`, in transactions of some
  // hundred rows, with `what` in the progress lines.
  base::Result<int64_t> FillFacts(const postgres::Rows& ids, const std::string& what);
  // Runs one statement on a pooled connection.
  base::Result<postgres::Rows> Query(const std::string& sql,
                                     const std::vector<postgres::Param>& params, bool may_retry);

  config::StorageConfig config_;  // a copy: the section is read-only after start-up
  std::unique_ptr<postgres::ConnectionPool> pool_;
  std::shared_ptr<const config::PriceTable> prices_;
  std::unique_ptr<RecordWriter> writer_;  // declared after pool_: stopped before it goes
  std::unique_ptr<SessionQueries> sessions_;
};

}  // namespace tapwise::store
