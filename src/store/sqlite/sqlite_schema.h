// The versions of the SQLite history's layout. The file's `PRAGMA user_version` says which
// migrations it has had; opening runs the missing ones in order, each in a transaction of its
// own that also sets the version, so a file is always at one exact version.
//
// Migrations are additive (new tables, columns, indexes) and are never edited once released:
// a change of the layout is a new entry at the end of kMigrations. Version 1 is the layout
// that files had before versions were kept; its statements create nothing that exists, so
// such a file (version 0) is migrated in place.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "store/schema_migration.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// Every migration, in order, versions 1, 2, ... without gaps.
std::span<const Migration> Migrations();

// The newest version, the one a migrated file has.
int LatestSchemaVersion(std::span<const Migration> migrations = Migrations());

// The file's version (0 for a new file and for one from before versions were kept).
base::Result<int> SchemaVersion(Connection& conn);

// Brings the file to the latest version. A file with a newer version than the latest is
// left unchanged and refused: "the database at <path> has schema version N, newer than
// version M that this program knows; ...".
base::Status MigrateSchema(Connection& conn, std::string_view path,
                           std::span<const Migration> migrations = Migrations());

}  // namespace tapwise::store::sqlite
