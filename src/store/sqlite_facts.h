// Keeping the request facts (sqlite_facts_sql.h) in step with the `requests` rows: the
// request side when a request is stored, the answer side when its answer is, and a backfill
// of rows stored before the facts existed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "config/pricing.h"
#include "model/request_log.h"
#include "store/record_ops.h"
#include "store/sqlite_connection.h"
#include "store/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

// The facts of a request whose row exists: session, agent, preview and its searchable
// text. A subagent request is matched to the latest earlier Agent call of its session whose
// prompt equals its first user message.
base::Status RecordRequestFacts(Connection& conn, const model::RequestLog& request);

// The facts of its answer: status, times, tokens, cost, ids, the Agent calls it made, its
// text and tool inputs for search. A subagent request still unmatched is matched again.
base::Status RecordAnswerFacts(Connection& conn, const model::RequestLog& request,
                               const config::PriceTable& prices);

// A batch of the recorder's operations as its facts see it, after the operations ran.
struct BatchView {
  std::span<const RecordOp> ops;
  // By operation: for an insertion, the last response for its row later in the batch, which
  // was stored with the row (null when none); for a response, whether it was so stored.
  std::span<const RecordOp* const> answers;
  std::span<const char> folded;
  // By operation: the rowid an insertion created, or 0 when unknown (then looked up).
  std::span<const int64_t> rowids;
};

// The facts of the operations of the recorder's batch: the request side for an insertion,
// the answer side for a response. An operation whose facts fail keeps its row and is
// reported; the others keep their facts. The full-text entry of a row answered in the batch
// is written (its request's text from the batch or from `waiting`); `kept` receives what was
// gathered, for SearchWrites::MoveUnansweredTo once the batch is committed.
void RecordFactsOfBatch(Connection& conn, const BatchView& view, const config::PriceTable& prices,
                        const std::function<void(const base::Error&)>& report,
                        const SearchWrites& waiting, SearchWrites& kept);

// Facts for every request row that has none, oldest first, in transactions of `batch`
// rows; progress(done, total) after each. Returns the number of rows filled in.
base::Result<int64_t> BackfillFacts(Connection& conn, const config::PriceTable& prices,
                                    const std::function<void(int64_t, int64_t)>& progress,
                                    int64_t batch = 500);

}  // namespace tapwise::store::sqlite
