// The request facts of the recorder's batches on SQLite: each committed batch's operations,
// in a later commit than the operations themselves (in the facts' file, by its own writer),
// in one savepoint (facts_steps.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/error.h"
#include "config/pricing.h"
#include "store/record_ops.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

// A batch of the recorder's operations as its facts see it, after the operations ran.
struct BatchView {
  std::span<const RecordOp> ops;
  // By operation: for an insertion, the last response for its row later in the batch, which
  // was stored with the row (null when none); for a response, whether it was so stored.
  std::span<const RecordOp* const> answers;
  std::span<const char> folded;
  // By operation: the rowid an insertion created, or 0 when unknown (then looked up). A row
  // that holds another request's id by now (the history was cleared) gets no facts.
  std::span<const int64_t> rowids;
};

// A batch the recorder committed, handed over for its derived data.
struct CommittedBatch {
  std::vector<RecordOp> ops;
  std::vector<int64_t> answer_of;  // by operation: the index of its folded answer, or -1
  std::vector<char> folded;        // by operation: a response stored with its insertion
  std::vector<int64_t> rowids;     // by operation: the rowid an insertion created, or 0
  std::vector<int64_t> seqs;       // by operation: its record's write number, or 0
  int64_t last_seq = 0;            // the last write number of the batch
};

// The facts of a committed batch, as RecordFactsOfBatch writes them (failures reported); the
// write numbers of the rows it inserted go to `row_seqs`, by rowid.
void RecordFactsOfCommitted(Connection& conn, const CommittedBatch& batch,
                            const config::PriceTable& prices, SearchWrites& kept,
                            std::map<int64_t, int64_t>& row_seqs);

// The facts of the operations of the recorder's batch: the request side for an insertion,
// the answer side for a response. An operation whose facts fail keeps its row and is
// reported; the others keep their facts. `kept` receives the texts gathered for the
// full-text index (of the operations whose facts were written), which its own writer writes
// once the batch is committed.
void RecordFactsOfBatch(Connection& conn, const BatchView& view, const config::PriceTable& prices,
                        const std::function<void(const base::Error&)>& report, SearchWrites& kept);

}  // namespace tapwise::store::sqlite
