// The request facts of many recorder operations on PostgreSQL, written together. The
// summaries are kept by statement triggers on request_facts, whose cost is mostly per
// statement: operations whose facts depend on nothing else written with them go in runs,
// each run a few multi-row statements (the request sides, then the answer sides), so the
// triggers run a few times per run instead of twice per record.
#pragma once

#include <span>

#include "base/error.h"
#include "config/pricing.h"
#include "store/postgres/postgres_connection.h"
#include "store/record_ops.h"

namespace tapwise::store::postgres {

// Writes the facts of the committed operations, in order, inside the caller's transaction,
// with the same outcome as RecordFactsOf called on each in turn. An operation that reads or
// writes Agent calls (a subagent request still to match, an answer that made Agent calls) is
// written alone in its place, as RecordFactsOf writes it. A run that the server refuses is
// written again one operation at a time; an operation whose facts fail is logged and the
// others keep theirs. An error when the connection broke or a look-up failed (the caller
// rolls back and tries again later).
base::Status RecordFactsOfBatch(Connection& conn, std::span<const RecordOp* const> ops,
                                const config::PriceTable& prices);

}  // namespace tapwise::store::postgres
