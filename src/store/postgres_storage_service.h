// The request store over a shared PostgreSQL server (team mode): the same table layout,
// answers and order as the SQLite store, with each record naming its user and instance.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "store/postgres_pool.h"
#include "store/storage_service.h"

namespace tapwise::store {

// Connects to config.DatabaseURL and brings the schema to the current version. Errors:
// "failed to connect to PostgreSQL: ..." (the URL shown without its password) and "failed
// to migrate schema: ..." (a newer schema included).
base::Result<std::unique_ptr<StorageService>> NewPostgresStorageService(
    const config::StorageConfig& config);

// Thread-safe: each call borrows a pooled connection. A call that meets a connection the
// server dropped (a restart) is retried once on a new connection when that cannot write
// twice (reads, and writes whose connection failed before they were sent).
class PostgresStorageService final : public StorageService {
 public:
  PostgresStorageService(std::unique_ptr<postgres::ConnectionPool> pool,
                         const config::StorageConfig& config);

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
  base::Result<Page<model::RequestLog>> ListRequests(const RequestFilter& filter, int64_t page,
                                                     int64_t limit) override;
  base::Result<Page<RequestSummary>> ListRequestSummaries(const RequestFilter& filter, int64_t page,
                                                          int64_t limit) override;
  base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string& id) override;

 private:
  // Runs one statement on a pooled connection.
  base::Result<postgres::Rows> Query(const std::string& sql,
                                     const std::vector<postgres::Param>& params, bool may_retry);

  std::unique_ptr<postgres::ConnectionPool> pool_;
  config::StorageConfig config_;  // a copy: the section is read-only after start-up
};

}  // namespace tapwise::store
