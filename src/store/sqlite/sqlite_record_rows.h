// The record rows of the SQLite store: reading a row's texts from a statement (its body put
// back together on the same connection) and a row by its rowid. The codec itself, shared
// with the PostgreSQL store, is store/record_rows.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/request_log.h"
#include "store/body_codec.h"
#include "store/record_rows.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// The texts of the current row, its body put back together from the rows it builds on (read
// on the statement's connection). The error names the first NULL column that needs a text.
base::Result<RecordTexts> ReadRecordTexts(const Statement& row);
// The stored rows a body builds on, from the row `base` on (kBodyChain), read on `db`.
base::Result<std::vector<StoredPiece>> ReadBodyChain(sqlite3* db, std::string_view base);
// The record of the current row of a kSelectRecord statement. Errors: "failed to query
// request: ..." for a NULL where a text is needed, "failed to unmarshal headers: ..." and
// "failed to unmarshal body: ...".
base::Result<model::RequestLog> DecodeRecordRow(const Statement& row);

// A stored row read by its rowid: its id, and its record when that decodes.
struct StoredRow {
  std::string id;
  std::optional<model::RequestLog> record;
};
// nullopt when no row has the rowid.
base::Result<std::optional<StoredRow>> ReadRowByRowID(Connection& conn, int64_t rowid);

}  // namespace tapwise::store::sqlite
