// The recorder's batches committed to SQLite: one IMMEDIATE transaction per batch on the
// pool's writer connection, with statements prepared once. Each record write gives its row
// the next `record_seq`; the derived data (sqlite_facts.h, the full-text entries, the session
// sums) follows in commits of its own with the watermark (sqlite_facts_sql.h).
#pragma once

#include <memory>

#include "config/pricing.h"
#include "store/record_backend.h"

namespace tapwise::store::sqlite {

class ConnectionPool;

// `pool` must outlive the backend. Costs are at `prices`. Without `write_derived` (for tests)
// the records alone are written, as by a process killed before their derived data.
std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices,
    bool write_derived = true);

}  // namespace tapwise::store::sqlite
