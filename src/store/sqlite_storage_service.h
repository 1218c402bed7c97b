// The request store over SQLite: one table `requests` in the file named by
// StorageConfig::DBPath, used through a small connection pool in WAL mode.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "config/pricing.h"
#include "store/session_queries.h"
#include "store/storage_service.h"

namespace tapwise::store {

namespace sqlite {
class ConnectionPool;
}

// Opens (creating when missing, owner-only 0600) the database and creates the table and its
// indexes. Errors: "failed to open database: ..." and "failed to create tables: ..."; a
// path in a missing directory fails with the latter.
// Request facts (session, agent, tokens, cost, search text) are kept beside the rows; rows
// stored before them get theirs at opening, with progress printed through the start-up
// logger. Costs use `prices` (none known when null).
base::Result<std::unique_ptr<StorageService>> NewSQLiteStorageService(
    const config::StorageConfig& config,
    std::shared_ptr<const config::PriceTable> prices = nullptr);

// Thread-safe. Reads use reader connections of their own; writes are single statements on
// the one writer connection, each committed on its own.
class sqliteStorageService final : public StorageService {
 public:
  sqliteStorageService(std::unique_ptr<sqlite::ConnectionPool> db,
                       const config::StorageConfig& config,
                       std::shared_ptr<const config::PriceTable> prices = nullptr);
  ~sqliteStorageService() override;

  base::Result<int64_t> ClearRequests() override;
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

  base::Result<Page<model::RequestLog>> ListRequests(const std::string& modelFilter, int64_t page,
                                                     int64_t limit) override;
  base::Result<Page<RequestSummary>> ListRequestSummaries(const std::string& modelFilter,
                                                          int64_t page, int64_t limit) override;
  base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string& id) override;
  SessionQueries* Sessions() override;

  // Closes the idle connections; nothing calls it (the process ends without closing).
  base::Status Close();
  // Runs the schema text and the extra listing index.
  base::Status createTables();

 private:
  template <class F>
  void RecordFacts(F&& record);

  std::unique_ptr<sqlite::ConnectionPool> db;
  config::StorageConfig config;  // a copy: the section is read-only after start-up
  std::shared_ptr<const config::PriceTable> prices_;
  std::unique_ptr<SessionQueries> sessions_;
};

}  // namespace tapwise::store
