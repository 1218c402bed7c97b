// The request facts (sqlite_facts_sql.h) of rows stored before the facts existed, and of the
// records past the derived-data watermark. The steps
// that write one record's facts are in sqlite_fact_steps.h; the recorder's batches write
// theirs through sqlite_batch_facts.h.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "config/pricing.h"
#include "model/request_log.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

// The facts of the stored row `rowid`, both sides, made from the row as stored (the Agent
// calls it had before replaced); a row that does not decode gets a row of facts with its id
// alone. What they gather for the full-text index joins `search`.
base::Status DeriveRow(Connection& conn, int64_t rowid, const config::PriceTable& prices,
                       SearchWrites& search);

// Facts for every request row that has none, oldest first, in transactions of `batch`
// rows; progress(done, total) after each. Returns the number of rows filled in.
base::Result<int64_t> BackfillFacts(Connection& conn, const config::PriceTable& prices,
                                    const std::function<void(int64_t, int64_t)>& progress,
                                    int64_t batch = 500);

// The derived data (facts, Agent calls, session sums) of every record past
// the watermark, written again from the stored rows, and the watermark moved past them: what
// a process that ended before writing it left undone. Returns the number of rows.
base::Result<int64_t> DeriveAgain(Connection& conn, const config::PriceTable& prices,
                                  const std::function<void(int64_t, int64_t)>& progress,
                                  int64_t batch = 500);

}  // namespace tapwise::store::sqlite
