// Deleting a part of the SQLite history, a small batch at a time, and giving the space back.
// Derived data follows the rows by the schema's delete triggers (facts, agent calls, search
// entries, session sums); a search entry still waiting to be written is dropped here.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/retention.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/storage_service.h"

namespace tapwise::store::sqlite {

// Rows deleted in one transaction: small enough that the recorder's next batch never waits
// long for the writer connection.
inline constexpr int64_t kDeleteBatchRows = 200;

// Deletes, in one transaction, at most `limit` of the oldest (first recorded) rows in `scope`
// of `user` ("" for every user). The deleted texts are overwritten in the pages that held
// them. The number of rows deleted: fewer than `limit` once nothing is left.
base::Result<int64_t> DeleteBatch(Connection& conn, const DeleteScope& scope,
                                  const std::string& user, int64_t limit);

// Deletes at most `limit` of the oldest rows, whatever they are (to bring the file under a
// size bound).
base::Result<int64_t> DeleteOldest(Connection& conn, int64_t limit);

// The bytes the history takes in the file: its pages less the free ones.
base::Result<int64_t> UsedBytes(Connection& conn);

// Hands the free pages back to the file system (incremental vacuum) and tries once to copy
// the log into the file and truncate it, so that deleted texts are left in neither. A
// reader holding an older snapshot keeps the log until a later checkpoint; nothing fails.
void GiveSpaceBack(Connection& conn);

// Switches a file to incremental auto-vacuum, which takes a rebuild of the whole file (a
// moment for a new one); done only while the file is at most `rebuild_limit` bytes, since it
// runs when the writer opens, before anything is served. False when the file stays as it
// was.
base::Result<bool> UseIncrementalVacuum(Connection& conn, int64_t rebuild_limit);

class ConnectionPool;

// Retention's deletes on the pool's writer connection, taken for one batch at a time.
// `pool` must outlive it.
std::unique_ptr<PruneTarget> NewSQLitePruneTarget(ConnectionPool& pool);

}  // namespace tapwise::store::sqlite
