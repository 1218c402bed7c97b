#include "store/postgres_storage_service.h"

#include <utility>

#include "store/postgres_schema.h"
#include "store/postgres_sql.h"
#include "store/schema_version.h"
#include "store/sqlite_record_rows.h"

namespace tapwise::store {

namespace {

// Idle connections kept: enough for the page's parallel reads and the writers.
constexpr size_t kIdleConnections = 8;

}  // namespace

base::Result<std::unique_ptr<StorageService>> NewPostgresStorageService(
    const config::StorageConfig& config) {
  auto pool = std::make_unique<postgres::ConnectionPool>(config.DatabaseURL, kIdleConnections);
  {
    auto conn = pool->Acquire();
    if (!conn) return base::Fail(conn.error(), "failed to connect to PostgreSQL");
    if (auto st = postgres::MigrateSchema(**conn, kSchemaVersion); !st)
      return base::Fail(st.error(), "failed to migrate schema");
  }
  return std::unique_ptr<StorageService>(
      std::make_unique<PostgresStorageService>(std::move(pool), config));
}

PostgresStorageService::PostgresStorageService(std::unique_ptr<postgres::ConnectionPool> pool,
                                               const config::StorageConfig& config)
    : pool_(std::move(pool)), config_(config) {}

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
  auto headers = sqlite::EncodeHeaders(request.Headers);
  if (!headers) return base::Fail(headers.error(), "failed to marshal headers");
  auto body = sqlite::EncodeBody(request.Body);
  if (!body) return base::Fail(body.error(), "failed to marshal body");
  const std::string& user = request.User.empty() ? config_.User : request.User;
  const std::string& instance = request.Instance.empty() ? config_.Instance : request.Instance;
  // A retried insert of a row that did reach the table fails on the duplicate id instead
  // of storing it twice.
  auto st = Query(postgres::kInsertRequest,
                  {request.RequestID, request.Timestamp, request.Method, request.Endpoint, *headers,
                   *body, request.UserAgent, request.ContentType, request.Model,
                   request.OriginalModel, request.RoutedModel, user, instance},
                  true);
  if (!st) return base::Fail(st.error(), "failed to insert request");
  return request.RequestID;
}

base::Status PostgresStorageService::UpdateRequestWithResponse(const model::RequestLog& request) {
  auto response = sqlite::EncodeResponse(request.Response);
  if (!response) return base::Fail(response.error(), "failed to marshal response");
  // Setting the same value twice is harmless.
  auto st = Query(postgres::kUpdateResponse, {*response, request.RequestID}, true);
  if (!st) return base::Fail(st.error(), "failed to update request with response");
  return {};
}

base::Status PostgresStorageService::UpdateRequestWithGrading(const std::string& requestID,
                                                              const model::PromptGrade& grade) {
  auto encoded = sqlite::EncodeGrade(grade);
  if (!encoded) return base::Fail(encoded.error(), "failed to marshal grade");
  auto st = Query(postgres::kUpdateGrade, {*encoded, requestID}, true);
  if (!st) return base::Fail(st.error(), "failed to update request with grading");
  return {};
}

base::Result<int64_t> PostgresStorageService::ClearRequests() {
  // The server is shared by the team: a member clears their own records only.
  auto rows = Query(postgres::kDeleteOfUser, {config_.User}, true);
  if (!rows) return base::Fail(rows.error(), "failed to clear requests");
  return rows->Affected();
}

}  // namespace tapwise::store
