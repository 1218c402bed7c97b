// The recorder's batches committed to SQLite: one IMMEDIATE transaction per batch on the
// pool's writer connection, with statements prepared once.
#pragma once

#include <memory>

#include "store/record_backend.h"

namespace tapwise::store::sqlite {

class ConnectionPool;

// `pool` must outlive the backend.
std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(ConnectionPool& pool);

}  // namespace tapwise::store::sqlite
