#include "store/sqlite_schema.h"

#include <string>

#include "store/schema_version.h"
#include "store/sqlite_request_sql.h"

namespace tapwise::store::sqlite {

namespace {

// The SQL of the step that reaches version v (index v - 1).
const std::string* const kSteps[] = {
    &kSchema,
    &kRecordOriginColumns,
};
static_assert(std::size(kSteps) == kSchemaVersion);

base::Status RunStep(Connection& conn, int64_t version) {
  if (auto st = conn.Exec(kBegin); !st) return st;
  std::string sql = *kSteps[version - 1];
  if (version == 1) sql += kListingIndex;
  sql += "\nPRAGMA user_version = " + std::to_string(version) + ";";
  if (auto st = conn.Exec(sql); !st) {
    (void)conn.Exec(kRollback);
    return base::Fail(st.error(), "schema version " + std::to_string(version));
  }
  return conn.Exec(kCommit);
}

}  // namespace

base::Result<int64_t> SchemaVersion(Connection& conn) {
  auto stmt = conn.Prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int64(0) : 0;
}

base::Status MigrateSchema(Connection& conn, int64_t target) {
  auto version = SchemaVersion(conn);
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) return base::Fail(NewerSchemaMessage(*version));
  // Version 1's statements only create what is missing, so a file from before versions
  // were kept goes through it unchanged.
  for (int64_t v = *version + 1; v <= target; ++v) {
    if (auto st = RunStep(conn, v); !st) return st;
  }
  return {};
}

}  // namespace tapwise::store::sqlite
