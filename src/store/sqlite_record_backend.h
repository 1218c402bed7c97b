// The recorder's batches committed to SQLite: one IMMEDIATE transaction per batch on the
// pool's writer connection, with statements prepared once.
#pragma once

#include <memory>

#include "config/pricing.h"
#include "store/record_backend.h"

namespace tapwise::store::sqlite {

class ConnectionPool;

// `pool` must outlive the backend. Each batch also writes the request facts of its
// operations (sqlite_facts.h), costs at `prices`.
std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices);

}  // namespace tapwise::store::sqlite
