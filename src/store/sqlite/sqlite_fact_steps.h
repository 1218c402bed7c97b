// The steps of writing one record's request facts on SQLite, shared by the recorder's batch
// writer (sqlite_batch_facts.cpp) and the backfill of older rows (sqlite_facts.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/pricing.h"
#include "model/request_facts.h"
#include "model/request_log.h"
#include "store/facts_columns.h"
#include "store/facts_steps.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

// A `requests` row: its rowid and its timestamp as stored.
struct RowRef {
  int64_t rowid = 0;
  std::string timestamp;
};

// The row of the request with this id, if there is one.
base::Result<std::optional<RowRef>> FindRow(Connection& conn, const std::string& id);

// A subagent request not yet matched to its Agent call is matched, if the call is on file.
base::Status MatchPendingSubagent(Connection& conn, int64_t rowid, const StoredFacts& stored);

// The request side of a row's facts. The request's search text goes to `search`.
base::Result<RequestSide> WriteRequestFacts(Connection& conn, const RowRef& ref,
                                            const model::RequestLog& request, SearchWrites& search);

// Both sides of a new row's facts at once, for a row whose answer came in the same batch:
// one insertion instead of an insertion and an update.
base::Result<StoredFacts> WriteAnsweredFacts(Connection& conn, const RowRef& ref,
                                             const model::RequestLog& request,
                                             const model::ResponseLog& response,
                                             const config::PriceTable& prices,
                                             SearchWrites& search);

// The request side, or the answer side, of the request's facts, its row found by its id;
// neither opens a savepoint of its own.
base::Status WriteRequestFactsOf(Connection& conn, const model::RequestLog& request,
                                 SearchWrites& search);
base::Status WriteAnswerFactsOf(Connection& conn, const model::RequestLog& request,
                                const config::PriceTable& prices, SearchWrites& search);

}  // namespace tapwise::store::sqlite
