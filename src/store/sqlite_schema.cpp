#include "store/sqlite_schema.h"

#include <string>

#include "store/body_sql.h"
#include "store/sqlite_facts_sql.h"
#include "store/sqlite_request_sql.h"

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

base::Status MigrateSchema(Connection& conn, std::string_view path,
                           std::span<const Migration> migrations) {
  auto version = SchemaVersion(conn);
  if (!version) return std::unexpected(version.error());
  const int latest = LatestSchemaVersion(migrations);
  if (*version > latest) {
    return base::Fail("the database at " + std::string(path) + " has schema version " +
                      std::to_string(*version) + ", newer than version " + std::to_string(latest) +
                      " that this program knows; use the newer program or another "
                      "storage.db_path");
  }
  for (const Migration& m : migrations) {
    if (m.version <= *version) continue;
    // IMMEDIATE: a second program starting on the same file waits here instead of failing
    // half-way; the version is read again inside, in case it migrated the file meanwhile.
    if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
    auto current = SchemaVersion(conn);
    base::Status st = current ? base::Status() : std::unexpected(current.error());
    if (st && *current < m.version) {
      st = conn.Exec(m.sql);
      if (st) st = conn.Exec("PRAGMA user_version = " + std::to_string(m.version));
    }
    if (st) st = conn.Exec("COMMIT");
    if (!st) {
      (void)conn.Exec("ROLLBACK");
      return base::Fail(st.error(), "migration to schema version " + std::to_string(m.version));
    }
  }
  return {};
}

}  // namespace tapwise::store::sqlite
