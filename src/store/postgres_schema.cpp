/*
 * Brings a PostgreSQL database to a wanted schema version by running the missing steps in order,
 * and reports the version it has reached. MigrateSchema opens the transaction in which the lock,
 * the steps and their version records all take place, so a failed step undoes the earlier ones
 * too. The version is the highest number recorded in tapwise_schema, and 0 stands for a database
 * without any.
 */
#include "store/postgres_schema.h"

#include <string>

#include "config/database_url.h"
#include "store/body_sql.h"
#include "store/postgres_facts_sql.h"
#include "store/postgres_sql.h"
#include "store/postgres_summary_sql.h"
#include "store/schema_version.h"

namespace tapwise::store::postgres {

namespace {

// The SQL of the step that reaches version v (index v - 1).
const std::string* const kSteps[] = {
    &kSchemaV1,
    &kSchemaV2,
    &kSchemaV3,
    &kSchemaV4,
    &kSchemaV5,
    &kSchemaV6,
    &kPostgresStoredBodyColumns,
    &kSchemaV8,
};
// Adding a step without raising kSchemaVersion, or the reverse, stops the build here.
static_assert(std::size(kSteps) == kSchemaVersion);

base::Status MigrateInTransaction(Connection& conn, const std::string& url, int64_t target) {
  // The lock lasts until the transaction ends. It comes before the version is read, so that two
  // starting processes don't both run the same step.
  if (auto lock = conn.Query("SELECT pg_advisory_xact_lock($1)", {kMigrationLock}); !lock)
    return std::unexpected(lock.error());
  if (auto st = conn.Exec(kVersionTable); !st) return st;
  auto current = conn.Query(kCurrentVersion);
  if (!current) return std::unexpected(current.error());
  const int64_t version = current->Int64(0, 0);
  if (version > kSchemaVersion) {
    return base::Fail("the database at " + config::RedactDatabaseURL(url) + " has schema version " +
                      std::to_string(version) + ", newer than version " +
                      std::to_string(kSchemaVersion) +
                      " that this program knows; use the newer program or another "
                      "DATABASE_URL");
  }
  // From version 6 to target 8 this runs kSteps[6] and kSteps[7] and records 7 and 8; at or above
  // the target it runs nothing.
  for (int64_t v = version + 1; v <= target; ++v) {
    if (auto st = conn.Exec(*kSteps[v - 1]); !st)
      return base::Fail(st.error(), "schema version " + std::to_string(v));
    if (auto st = conn.Query(kRecordVersion, {v}); !st) return std::unexpected(st.error());
  }
  return {};
}

}  // namespace

base::Status MigrateSchema(Connection& conn, const std::string& url, int64_t target) {
  if (auto st = conn.Exec(kBegin); !st) return st;
  if (auto st = MigrateInTransaction(conn, url, target); !st) {
    (void)conn.Exec(kRollback);
    return st;
  }
  return conn.Exec(kCommit);
}

base::Result<int64_t> SchemaVersion(Connection& conn) {
  // to_regclass gives null for a missing table where a plain SELECT would fail, so an untouched
  // database reads as 0.
  auto exists = conn.Query("SELECT to_regclass('tapwise_schema') IS NOT NULL");
  if (!exists) return std::unexpected(exists.error());
  if (exists->Text(0, 0) != "t") return int64_t{0};
  auto current = conn.Query(kCurrentVersion);
  if (!current) return std::unexpected(current.error());
  return current->Int64(0, 0);
}

}  // namespace tapwise::store::postgres
