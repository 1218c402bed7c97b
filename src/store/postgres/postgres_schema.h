// Brings a PostgreSQL history to the current schema version, kept in table tapwise_schema
// (one row per version applied), with the numbering of schema_version.h.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "store/postgres/postgres_connection.h"

namespace tapwise::store::postgres {

// Runs the missing steps up to target (the current version unless a test asks for an
// older one), each in a transaction of its own under an advisory lock so that processes
// starting at once take turns (schema_migration.h). A database with a newer version is left
// unchanged and refused: "the database at <url without password> has schema version N, newer than
// version M that this program knows; ...".
base::Status MigrateSchema(Connection& conn, const std::string& url, int64_t target);

// The highest version applied; 0 for a database without the version table.
base::Result<int64_t> SchemaVersion(Connection& conn);

}  // namespace tapwise::store::postgres
