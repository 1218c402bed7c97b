// The recorder's batches committed to SQLite: one IMMEDIATE transaction per batch on the
// pool's writer connection, with statements prepared once. Each record write gives its row
// the next `record_seq`; each committed batch is then handed to the facts' own writer
// (sqlite_facts_writer.h), which writes the derived data in a file of its own and passes the
// texts it gathers on to the full-text index's writers (sqlite_search_index.h).
#pragma once

#include <memory>

#include "store/record_backend.h"

namespace tapwise::store::sqlite {

class ConnectionPool;
class FactsWriter;
class SearchIndex;

// `pool`, `facts` and `index` must outlive the backend. Without `facts` (for tests) the
// records alone are written, as by a process killed before their derived data; `index` is
// asked which deleted rows it has let go (none: the facts' writer alone is asked).
std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(ConnectionPool& pool, FactsWriter* facts,
                                                      SearchIndex* index);

}  // namespace tapwise::store::sqlite
