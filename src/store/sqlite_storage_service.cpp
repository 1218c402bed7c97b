#include "store/sqlite_storage_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "store/sqlite_pool.h"
#include "store/sqlite_record_rows.h"
#include "store/sqlite_request_sql.h"

namespace tapwise::store {

namespace {

using sqlite::Connection;
using sqlite::ConnectionPool;
using sqlite::Statement;

// A database file that the store creates is readable by its owner only: the history holds
// prompts and answers. SQLite gives its -wal and -shm files the mode of the database file.
// An existing file keeps its mode; URIs and in-memory names are left to SQLite, and so is
// every failure here (a missing directory is reported when the tables are created).
void CreateOwnerOnlyFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

base::Result<std::unique_ptr<StorageService>> NewSQLiteStorageService(
    const config::StorageConfig& config) {
  // Connections open lazily, so the file is first touched by createTables below.
  auto pool = std::make_unique<ConnectionPool>(config.DBPath);
  CreateOwnerOnlyFile(config.DBPath);
  auto service = std::make_unique<sqliteStorageService>(std::move(pool), config);
  if (auto st = service->createTables(); !st)
    return base::Fail(st.error(), "failed to create tables");
  return std::unique_ptr<StorageService>(std::move(service));
}

sqliteStorageService::sqliteStorageService(std::unique_ptr<sqlite::ConnectionPool> db,
                                           const config::StorageConfig& config)
    : db(std::move(db)), config(config) {}

sqliteStorageService::~sqliteStorageService() = default;

base::Status sqliteStorageService::createTables() {
  auto writer = db->Writer();
  if (!writer) return std::unexpected(writer.error());
  if (auto st = (*writer)->Exec(sqlite::kSchema); !st) return st;
  return (*writer)->Exec(sqlite::kListingIndex);
}

base::Status sqliteStorageService::Close() {
  db->Close();
  return {};
}

base::Status sqliteStorageService::EnsureDirectoryExists() { return {}; }

const config::StorageConfig& sqliteStorageService::GetConfig() const { return config; }

// Writes

namespace {

// Prepares sql on the writer, binds the texts in order and runs it. The texts outlive the
// statement, which resets when it goes: SQLite reads them where they are.
base::Status RunWrite(ConnectionPool& pool, const std::string& sql,
                      std::initializer_list<std::string_view> texts) {
  auto writer = pool.Writer();
  if (!writer) return std::unexpected(writer.error());
  auto stmt = (*writer)->Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (std::string_view text : texts) {
    if (auto st = stmt->BindTextInPlace(index++, text); !st) return st;
  }
  return stmt->Run();
}

}  // namespace

base::Result<std::string> sqliteStorageService::SaveRequest(const model::RequestLog& request) {
  auto headers = sqlite::EncodeHeaders(request.Headers);
  if (!headers) return base::Fail(headers.error(), "failed to marshal headers");
  auto body = sqlite::EncodeBody(request.BodyJSON());
  if (!body) return base::Fail(body.error(), "failed to marshal body");
  auto st = RunWrite(*db, sqlite::kInsertRequest,
                     {request.RequestID, request.Timestamp, request.Method, request.Endpoint,
                      *headers, *body, request.UserAgent, request.ContentType, request.Model,
                      request.OriginalModel, request.RoutedModel});
  if (!st) return base::Fail(st.error(), "failed to insert request");
  return request.RequestID;
}

base::Status sqliteStorageService::UpdateRequestWithResponse(const model::RequestLog& request) {
  auto response = sqlite::EncodeResponse(request.Response);
  if (!response) return base::Fail(response.error(), "failed to marshal response");
  auto st = RunWrite(*db, sqlite::kUpdateResponse, {*response, request.RequestID});
  if (!st) return base::Fail(st.error(), "failed to update request with response");
  return {};
}

base::Status sqliteStorageService::UpdateRequestWithGrading(const std::string& requestID,
                                                            const model::PromptGrade& grade) {
  auto encoded = sqlite::EncodeGrade(grade);
  if (!encoded) return base::Fail(encoded.error(), "failed to marshal grade");
  auto st = RunWrite(*db, sqlite::kUpdateGrade, {*encoded, requestID});
  if (!st) return base::Fail(st.error(), "failed to update request with grading");
  return {};
}

base::Result<int64_t> sqliteStorageService::ClearRequests() {
  auto writer = db->Writer();
  if (!writer) return base::Fail(writer.error(), "failed to clear requests");
  {
    auto stmt = (*writer)->Prepare(sqlite::kDeleteAll);
    if (!stmt) return base::Fail(stmt.error(), "failed to clear requests");
    if (auto st = stmt->Run(); !st) return base::Fail(st.error(), "failed to clear requests");
  }
  int64_t deleted = (*writer)->Changes();
  // The writer does not zero the pages it frees (see sqlite_pool.cpp), so the freed pages
  // still hold the cleared prompts and answers: rebuilding the now small file drops them.
  // The history is cleared either way; a failure here only leaves the file at its size.
  (void)(*writer)->Exec(sqlite::kVacuum);
  return deleted;
}

}  // namespace tapwise::store
