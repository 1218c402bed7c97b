#include "store/sqlite/sqlite_batch_facts.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"
#include "store/sqlite/sqlite_fact_steps.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_record_rows.h"

namespace tapwise::store::sqlite {
namespace {

// The facts of a batch's operations, in order. The rows the batch inserted are known by
// their rowids (no lookup), and a row whose answer was folded into its insertion gets both
// sides of its facts in one insertion.
class BatchFactsWriter {
 public:
  // report(error) is told of an answer whose facts are left out while its request's are kept.
  BatchFactsWriter(Connection& conn, const BatchView& view, const config::PriceTable& prices,
                   const std::function<void(const base::Error&)>& report, SearchWrites& kept)
      : conn_(conn), view_(view), prices_(prices), report_(report), kept_(kept) {}

  base::Status Write(size_t i) {
    const RecordOp& op = view_.ops[i];
    if (op.kind == RecordOp::Kind::kInsertRequest) return WriteInsertion(i);
    if (op.kind != RecordOp::Kind::kSetResponse || op.json == "null") return {};
    if (view_.folded[i]) return WriteFoldedAnswer(op);
    auto request = RequestOfResponse(op);
    if (!request) return base::Fail(request.error(), "failed to record answer facts");
    return WriteAnswerFactsOf(conn_, *request, prices_, search_);
  }
  // What the operations since the last Finish gathered for the full-text index is kept.
  base::Status Finish() {
    kept_.Absorb(std::move(search_));
    return {};
  }
  // Drops what the operations since the last Finish gathered (their savepoint was undone).
  void Forget() {
    search_.Clear();
    written_.clear();
  }

 private:
  base::Status WriteInsertion(size_t i) {
    const RecordOp& op = view_.ops[i];
    const model::RequestLog request = RequestOfInsert(op);
    if (view_.rowids[i] == 0) return WriteRequestFactsOf(conn_, request, search_);
    // The row was committed before its facts: the history may have been cleared since.
    auto holds = RowHolds(view_.rowids[i], op.row.id);
    if (!holds) return base::Fail(holds.error(), "failed to record request facts");
    if (!*holds) return {};
    const RowRef ref{view_.rowids[i], StoredTimestamp(op.row.timestamp)};
    const RecordOp* answer = view_.answers[i];
    if (answer == nullptr || answer->json == "null") {
      auto side = WriteRequestFacts(conn_, ref, request, search_);
      if (!side) return base::Fail(side.error(), "failed to record request facts");
      written_[op.row.id] = {ref.rowid, StoredOf(request, *side)};
      return {};
    }
    auto response = RequestOfResponse(*answer);
    if (!response) {
      // The answer is kept as it came; its facts are left out, the request's are not.
      report_(base::Fail(response.error(), "failed to record answer facts").error());
      auto side = WriteRequestFacts(conn_, ref, request, search_);
      if (!side) return base::Fail(side.error(), "failed to record request facts");
      return {};
    }
    auto stored = WriteAnsweredFacts(conn_, ref, request, *response->Response, prices_, search_);
    if (!stored) return base::Fail(stored.error(), "failed to record request facts");
    written_[op.row.id] = {ref.rowid, std::move(*stored)};
    return {};
  }

  // The answer's facts went in with its insertion; a subagent still unmatched is matched
  // again, as a later answer would match it.
  base::Status WriteFoldedAnswer(const RecordOp& op) {
    auto it = written_.find(op.id);
    if (it == written_.end()) return {};
    if (auto st = MatchPendingSubagent(conn_, it->second.rowid, it->second.stored); !st) {
      return base::Fail(st.error(), "failed to record answer facts");
    }
    return {};
  }

  base::Result<bool> RowHolds(int64_t rowid, const std::string& id) {
    auto stmt = conn_.Prepare(kRowOwner);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, rowid); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindText(2, id); !st) return std::unexpected(st.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    return *row;
  }

  struct Written {
    int64_t rowid = 0;
    StoredFacts stored;
  };

  Connection& conn_;
  const BatchView& view_;
  const config::PriceTable& prices_;
  const std::function<void(const base::Error&)>& report_;
  SearchWrites& kept_;   // what the batch gathered for the full-text index
  SearchWrites search_;  // gathered since the last Finish
  std::unordered_map<std::string_view, Written> written_;
};

}  // namespace

void RecordFactsOfBatch(Connection& conn, const BatchView& view, const config::PriceTable& prices,
                        const std::function<void(const base::Error&)>& report, SearchWrites& kept) {
  BatchFactsWriter writer(conn, view, prices, report, kept);
  WriteFactsOfBatch(
      conn, view.ops.size(), [&](size_t i) { return writer.Write(i); },
      [&] { return writer.Finish(); }, [&] { writer.Forget(); }, report);
}

void RecordFactsOfCommitted(Connection& conn, const CommittedBatch& batch,
                            const config::PriceTable& prices, SearchWrites& kept,
                            std::map<int64_t, int64_t>& row_seqs) {
  std::vector<const RecordOp*> answers(batch.ops.size(), nullptr);
  for (size_t i = 0; i < batch.ops.size(); ++i) {
    if (batch.answer_of[i] >= 0) answers[i] = &batch.ops[batch.answer_of[i]];
  }
  // A failure of one operation's facts leaves the others' and is reported.
  RecordFactsOfBatch(
      conn, BatchView{batch.ops, answers, batch.folded, batch.rowids}, prices,
      [](const base::Error& error) { base::Logger::Standard().Log("⚠️ " + error.message()); },
      kept);
  for (size_t i = 0; i < batch.ops.size(); ++i) {
    if (batch.rowids[i] != 0) row_seqs[batch.rowids[i]] = batch.seqs[i];
  }
}

}  // namespace tapwise::store::sqlite
