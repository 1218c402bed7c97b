// The request store over SQLite: one table `requests` in the file named by
// StorageConfig::DBPath, in WAL mode. Writes go through the recorder's writer thread
// (record_writer.h), which commits them in batches on the one writer connection; reads use
// pooled reader connections of their own.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "config/pricing.h"
#include "store/record_writer.h"
#include "store/session_queries.h"
#include "store/storage_service.h"

namespace tapwise::store {

namespace sqlite {
class ConnectionPool;
class FactsWriter;
class SearchIndex;
}  // namespace sqlite

// Opens (creating when missing, owner-only 0600) the database and brings its schema to the
// latest version (sqlite_schema.h). Errors: "failed to open database: ..." and "failed to
// create tables: ..." (a path in a missing directory fails with the latter); a file with a
// newer schema version is refused with a message that says so. Request facts (session,
// agent, tokens, cost) are kept beside the rows; rows stored before them get theirs when the
// file is opened, with progress printed through the start-up logger. The full-text index is
// the file `<db_path>-search` beside it (sqlite_search_index.h), made anew when missing or
// unreadable. Costs use `prices` (none known when null).
base::Result<std::unique_ptr<StorageService>> NewSQLiteStorageService(
    const config::StorageConfig& config,
    std::shared_ptr<const config::PriceTable> prices = nullptr);

// Thread-safe.
class sqliteStorageService final : public StorageService {
 public:
  // `db` has its schema migrated, and `index` is the full-text index of its rows.
  sqliteStorageService(std::unique_ptr<sqlite::ConnectionPool> db,
                       std::unique_ptr<sqlite::SearchIndex> index,
                       std::unique_ptr<sqlite::FactsWriter> facts,
                       const config::StorageConfig& config,
                       std::shared_ptr<const config::PriceTable> prices = nullptr);
  // Flushes the queue (at most a few seconds) before closing.
  ~sqliteStorageService() override;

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
  base::Result<int64_t> StreamRequests(const HistoryFilter& filter, int64_t page, int64_t limit,
                                       const RowSink<model::RequestLog>& row) override;
  base::Result<int64_t> StreamRequestSummaries(const HistoryFilter& filter, int64_t page,
                                               int64_t limit,
                                               const RowSink<RequestSummary>& row) override;

  base::Result<std::vector<KeyedRecord>> RecordsAfter(int64_t after, int64_t limit) override;
  base::Result<int64_t> CountRecordsAfter(int64_t after) override;
  base::Result<int64_t> ExportMark(const std::string& name) override;
  base::Result<bool> MoveExportMark(const std::string& name, int64_t from, int64_t to) override;
  RecordingStats Recording() const override;
  DerivedReads SettledSessions() override;
  DerivedReads SettledSearch() override;
  const config::PriceTable* Prices() const override { return prices_.get(); }
  bool Flush(std::chrono::steady_clock::time_point deadline) override;

  // Closes the idle connections.
  base::Status Close();

 private:
  // Lets the writes queued so far land first, waiting at most kReadSettleWait.
  // True when everything written before the call is on file with its derived data.
  bool SettleBeforeRead();
  // Records queued or committed whose derived data is not written yet.
  int64_t PendingDerived() const;

  config::StorageConfig config;  // a copy: the section is read-only after start-up
  std::shared_ptr<const config::PriceTable> prices_;
  std::unique_ptr<sqlite::ConnectionPool> db;
  std::unique_ptr<sqlite::SearchIndex> index_;  // handed the texts by facts_
  std::unique_ptr<sqlite::FactsWriter> facts_;  // handed the committed batches by the writer
  std::unique_ptr<RecordWriter> writer;  // declared after db, index_ and facts_: stopped first
  std::unique_ptr<SessionQueries> sessions_;
};

}  // namespace tapwise::store
