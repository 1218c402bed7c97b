/*
 * Raises a database to the wanted schema version by handing the ordered steps, and a small adapter
 * over one connection, to RunMigrations. A step's SQL and the row recording its version go through
 * the same transaction, so a step that is rolled back leaves neither. The version can be read
 * before the version table exists, which makes a new database start from the first step.
 */
#include "store/postgres/postgres_schema.h"

#include <string>

#include "config/database_url.h"
#include "store/body_sql.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_sql.h"
#include "store/postgres/postgres_summary_sql.h"
#include "store/schema_migration.h"
#include "store/schema_version.h"

namespace tapwise::store::postgres {

namespace {

// Every step, in order.
const Migration kSteps[] = {
    {1, kSchemaV1},
    {2, kSchemaV2},
    {3, kSchemaV3},
    {4, kSchemaV4},
    {5, kSchemaV5},
    {6, kSchemaV6},
    {7, kPostgresStoredBodyColumns},
    {8, kSchemaV8},
    {9, kSchemaV9},
    {10, kSchemaV10},
    {11, kSchemaV11},
    {12, kFactsByRowKey},
    {13, kSchemaV13},
};
// Compares only the number of steps, so a step added without raising kSchemaVersion does not
// compile.
static_assert(std::size(kSteps) == kSchemaVersion);

// The server's side of the runner: the table tapwise_schema, and an advisory lock held by
// each step's transaction so that processes starting at once take turns.
class ServerMigration {
 public:
  ServerMigration(Connection& conn, const std::string& url) : conn_(conn), url_(url) {}

  base::Result<int64_t> Version() { return SchemaVersion(conn_); }
  // The lock is taken before the table is created, because two sessions creating it at once can
  // collide despite IF NOT EXISTS. It belongs to the transaction, so commit or rollback releases
  // it.
  base::Status Begin() {
    if (auto st = conn_.Exec(kBegin); !st) return st;
    if (auto lock = conn_.Query("SELECT pg_advisory_xact_lock($1)", {kMigrationLock}); !lock)
      return std::unexpected(lock.error());
    return conn_.Exec(kVersionTable);
  }
  base::Status Apply(const Migration& m) {
    if (auto st = conn_.Exec(m.sql); !st) return st;
    auto recorded = conn_.Query(kRecordVersion, {int64_t{m.version}});
    if (!recorded) return std::unexpected(recorded.error());
    return {};
  }
  base::Status Commit() { return conn_.Exec(kCommit); }
  void Rollback() { (void)conn_.Exec(kRollback); }
  std::string Newer(int64_t found, int64_t latest) const {
    return NewerSchema(config::RedactDatabaseURL(url_), found, latest, "DATABASE_URL");
  }

 private:
  Connection& conn_;
  const std::string& url_;
};

}  // namespace

base::Status MigrateSchema(Connection& conn, const std::string& url, int64_t target) {
  ServerMigration server(conn, url);
  return RunMigrations(server, kSteps, target);
}

base::Result<int64_t> SchemaVersion(Connection& conn) {
  // to_regclass gives null, not an error, for a missing table, so that case becomes version 0.
  auto exists = conn.Query("SELECT to_regclass('tapwise_schema') IS NOT NULL");
  if (!exists) return std::unexpected(exists.error());
  if (exists->Text(0, 0) != "t") return int64_t{0};
  auto current = conn.Query(kCurrentVersion);
  if (!current) return std::unexpected(current.error());
  return current->Int64(0, 0);
}

}  // namespace tapwise::store::postgres
