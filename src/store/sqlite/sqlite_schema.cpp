#include "store/sqlite/sqlite_schema.h"

#include <string>

#include "store/body_sql.h"
#include "store/sqlite/sqlite_facts_file_sql.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

// Version 1: the table `requests`, its three indexes, and the listing index.
const std::string kVersion1 = kSchema + kListingIndex;
const std::string kVersion5 = kIncrementalSessionSums + kSearchPendingSchema;

const Migration kMigrations[] = {
    {1, kVersion1},
    {2, kRecordOriginColumns},
    // Request facts, Agent calls, the full-text index and the session sums.
    {3, kFactsSchema},
    // Who sent each request, among its facts.
    {4, kFactsUserSchema},
    // The session sums kept by adding each row's share, and the rows whose full-text entries
    // are still to be written.
    {5, kVersion5},
    // The sessions of one user, found without reading every request's facts.
    {6, kFactsUserSessionIndex},
    // Request bodies stored after the prefix they share with an earlier body.
    {7, kSQLiteStoredBodyColumns},
    // The request a replay was sent again from.
    {8, kReplayOfColumn},
    // Derived data written after its records, up to a watermark, in place of the marks of
    // the rows whose full-text entries were still to be written.
    {9, kDerivedWatermarkSchema},
    // Why a request ended without its answer, counted as an error.
    {10, kFactsFailureSchema},
    // The full-text index in a file of its own.
    {11, kSearchFileSchema},
    // Row keys and record write numbers never given twice, whatever is deleted.
    {12, kRequestKeysSchema},
    // The facts, the Agent calls and the session sums in a file of their own.
    {13, kFactsFileMove},
};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

int LatestSchemaVersion(std::span<const Migration> migrations) {
  return migrations.empty() ? 0 : migrations.back().version;
}

base::Result<int> SchemaVersion(Connection& conn) {
  auto stmt = conn.Prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<int>(stmt->Int64(0)) : 0;
}

namespace {

// The file's side of the runner: PRAGMA user_version, IMMEDIATE transactions (a second
// program starting on the same file waits for the first instead of failing half-way).
class FileMigration {
 public:
  FileMigration(Connection& conn, std::string_view path) : conn_(conn), path_(path) {}

  base::Result<int64_t> Version() {
    auto version = SchemaVersion(conn_);
    if (!version) return std::unexpected(version.error());
    return int64_t{*version};
  }
  base::Status Begin() { return conn_.Exec("BEGIN IMMEDIATE"); }
  base::Status Apply(const Migration& m) {
    if (auto st = conn_.Exec(m.sql); !st) return st;
    return conn_.Exec("PRAGMA user_version = " + std::to_string(m.version));
  }
  base::Status Commit() { return conn_.Exec("COMMIT"); }
  void Rollback() { (void)conn_.Exec("ROLLBACK"); }
  std::string Newer(int64_t found, int64_t latest) const {
    return NewerSchema(path_, found, latest, "storage.db_path");
  }

 private:
  Connection& conn_;
  std::string_view path_;
};

}  // namespace

base::Status MigrateSchema(Connection& conn, std::string_view path,
                           std::span<const Migration> migrations) {
  FileMigration file(conn, path);
  return RunMigrations(file, migrations, LatestSchemaVersion(migrations));
}

}  // namespace tapwise::store::sqlite
