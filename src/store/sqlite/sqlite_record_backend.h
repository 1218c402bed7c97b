// The recorder's batches committed to SQLite: one IMMEDIATE transaction per batch on the
// pool's writer connection, with statements prepared once. Each record write gives its row
// the next `record_seq`; the derived data (sqlite_facts.h, the session sums) follows in
// commits of its own with the watermark (sqlite_facts_sql.h), and the texts it gathers go
// on to the full-text index's own writer (sqlite_search_index.h).
#pragma once

#include <memory>

#include "config/pricing.h"
#include "store/record_backend.h"

namespace tapwise::store::sqlite {

class ConnectionPool;
class SearchIndex;

// `pool` and `index` (none: no entries are written) must outlive the backend. Costs are at
// `prices`. Without `write_derived` (for tests) the records alone are written, as by a
// process killed before their derived data.
std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices, SearchIndex* index,
    bool write_derived = true);

}  // namespace tapwise::store::sqlite
