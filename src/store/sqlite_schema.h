// Brings a SQLite history to the current schema version, kept in PRAGMA user_version.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "store/sqlite_connection.h"

namespace tapwise::store::sqlite {

// Runs, in one transaction each, the steps from the file's version up to target (the
// current version unless a test asks for an older one). A file of version 0 that already
// holds the table (made before versions were kept) is taken as version 1. Fails with
// NewerSchemaMessage for a file newer than this program.
base::Status MigrateSchema(Connection& conn, int64_t target);

// The file's PRAGMA user_version.
base::Result<int64_t> SchemaVersion(Connection& conn);

}  // namespace tapwise::store::sqlite
