// The schema version of the PostgreSQL history. Its versions are numbered as the SQLite
// store's migrations (sqlite_schema.h) and add the same things, so a version number means
// the same layout on both engines:
//
//   1  the requests table and its indexes
//   2  user_name and instance on every record, and an index for listing by user
//   3  request facts (session, agent, timings, tokens, cost), Agent calls, full-text index and
//      session sums: kept by the SQLite store only, so the PostgreSQL step adds nothing
#pragma once

#include <cstdint>

namespace tapwise::store {

inline constexpr int64_t kSchemaVersion = 3;

}  // namespace tapwise::store
