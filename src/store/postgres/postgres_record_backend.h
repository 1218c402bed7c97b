// The recorder's writer committing into PostgreSQL: each batch is one transaction of a few
// statements, its new rows in multi-row INSERTs that carry the answers the batch holds for
// them, and every other answer and grade in one multi-row UPDATE each (the last of each
// record's in the batch).
#pragma once

#include <memory>
#include <string>

#include "config/pricing.h"
#include "store/postgres/postgres_pool.h"
#include "store/record_backend.h"

namespace tapwise::store::postgres {

// A lost or refused connection, a server shutting down or starting, and a conflict between
// transactions are transient: the writer keeps the batch and tries again (each try connects
// anew when needed), so records wait in its queue while the server is away. Inserting an id
// that is already stored keeps the stored row (and sets the answer sent with it), so a batch
// whose commit reached the server just before the connection broke can be sent again
// without doubling it. Each record write takes the next `record_seq`. The request facts of
// the operations follow in a later transaction (RecordFactsOfBatch), costed with `prices`,
// with the watermark of `instance`; a failure of one operation's facts leaves the others'. Without `write_derived` (for tests) the records alone
// are written, as by a process killed before their derived data.
std::unique_ptr<RecordBackend> NewPostgresRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices, std::string instance,
    bool write_derived = true);

}  // namespace tapwise::store::postgres
