// Keeping the request facts (sqlite_facts_sql.h) in step with the `requests` rows: the
// request side when a request is stored, the answer side when its answer is, and a backfill
// of rows stored before the facts existed.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "config/pricing.h"
#include "model/request_log.h"
#include "store/sqlite_connection.h"

namespace tapwise::store::sqlite {

// The facts of a request whose row exists: session, agent, preview and its searchable
// text. A subagent request is matched to the latest earlier Agent call of its session whose
// prompt equals its first user message.
base::Status RecordRequestFacts(Connection& conn, const model::RequestLog& request);

// The facts of its answer: status, times, tokens, cost, ids, the Agent calls it made, its
// text and tool inputs for search. A subagent request still unmatched is matched again.
base::Status RecordAnswerFacts(Connection& conn, const model::RequestLog& request,
                               const config::PriceTable& prices);

// Facts for every request row that has none, oldest first, in transactions of `batch`
// rows; progress(done, total) after each. Returns the number of rows filled in.
base::Result<int64_t> BackfillFacts(Connection& conn, const config::PriceTable& prices,
                                    const std::function<void(int64_t, int64_t)>& progress,
                                    int64_t batch = 500);

}  // namespace tapwise::store::sqlite
