// The compact history entry of the current row of a SQLite statement (store/record_summary.h
// computes it from the row's texts).
#pragma once

#include "base/error.h"
#include "store/record_summary.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/storage_service.h"

namespace tapwise::store::sqlite {

// The summary of the current row of a kSelectRecord statement. Fails for the rows that
// DecodeRecordRow rejects (a NULL where a text is needed, headers or body not JSON).
base::Result<RequestSummary> SummarizeRecordRow(const Statement& row);

}  // namespace tapwise::store::sqlite
