/*
 * Derives facts from requests and their answers and writes them to SQLite, one record at a time or
 * in bulk from stored rows. The request side goes in first; the answer side then reads it back for
 * the session and model, updates the same row and records the Agent calls, against which subagent
 * requests are matched by session and prompt hash. When the answer side finds no request side, it
 * derives both from the stored row. Text for the full-text index is collected in a SearchWrites
 * along the way. The steps for single records open no transaction, so a caller that needs them to
 * be atomic must hold one; the bulk fill runs its own.
 */
#include "store/sqlite/sqlite_facts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/text_cut.h"
#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "store/facts_columns.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"
#include "store/sqlite/sqlite_columns.h"
#include "store/sqlite/sqlite_fact_steps.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {
namespace {

// Binds in order; empty texts and absent numbers become NULL.
class Binder {
 public:
  explicit Binder(Statement& stmt) : stmt_(stmt) {}

  Binder& Text(std::string_view v) {
    Keep(v.empty() ? stmt_.BindNull(index_) : stmt_.BindText(index_, v));
    // The index moves on even after a failed bind, so each later value in the chain still meets
    // its own placeholder.
    ++index_;
    return *this;
  }
  Binder& Int(std::optional<int64_t> v) {
    Keep(v ? stmt_.BindInt64(index_, *v) : stmt_.BindNull(index_));
    ++index_;
    return *this;
  }
  base::Status Run() {
    // A failed bind keeps the statement from running with a placeholder unset; the caller gets the
    // bind's error.
    if (!status_) return status_;
    return stmt_.Run();
  }

 private:
  // The first error is kept and later ones are dropped, which lets a chain of calls be checked
  // once, in Run().
  void Keep(base::Status st) {
    if (status_ && !st) status_ = std::move(st);
  }

  Statement& stmt_;
  int index_ = 1;
  base::Status status_;
};

}  // namespace

base::Result<std::optional<RowRef>> FindRow(Connection& conn, const std::string& id) {
  auto stmt = conn.Prepare(kRowIDOfRequest);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindText(1, id); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // No row is an empty optional, not an error; the callers take it as nothing to do.
  if (!*row) return std::optional<RowRef>();
  return std::optional<RowRef>(RowRef{stmt->Int64(0), StoredTimestamp(stmt->Text(1).value_or(""))});
}

namespace {

// Finds a call by the values WriteAgentCalls stored, where the hash is base::Sha256Hex of the
// call's prompt; `prompt_hash` must be made the same way to match. Only the query's first row is
// read.
base::Result<std::optional<FoundCall>> FindAgentCall(Connection& conn, const std::string& session,
                                                     const std::string& prompt_hash) {
  auto stmt = conn.Prepare(kFindAgentCall);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindText(1, session); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindText(2, prompt_hash); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FoundCall>();
  // The texts are copied into strings because SQLite's column memory does not outlive the
  // statement, which is local here.
  return std::optional<FoundCall>(
      FoundCall{std::string(stmt->Text(0).value_or("")), std::string(stmt->Text(1).value_or(""))});
}

base::Result<RequestSide> ReadRequestSide(Connection& conn, const model::RequestLog& request) {
  // The qualified name reaches the shared function; unqualified, this one would be found. The
  // lookup runs on the same connection, so it also sees Agent calls written earlier in a
  // transaction not yet committed.
  return store::ReadRequestSide(request, [&](const std::string& session, const std::string& hash) {
    return FindAgentCall(conn, session, hash);
  });
}

base::Result<std::optional<StoredFacts>> ReadStoredFacts(Connection& conn, int64_t rowid) {
  auto stmt = conn.Prepare(kFactsForAnswer);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, rowid); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // An empty result means that the request side was never written, which WriteAnswerFacts answers
  // by deriving the whole row.
  if (!*row) return std::optional<StoredFacts>();
  auto stored = ReadColumns(*stmt, kRequestFactsColumns);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<StoredFacts>(std::move(*stored));
}

}  // namespace

base::Status MatchPendingSubagent(Connection& conn, int64_t rowid, const StoredFacts& stored) {
  // Nothing to match: not a subagent's request, already matched, or without the session that the
  // lookup needs.
  if (!stored.is_subagent || stored.has_parent || stored.session_id.empty()) return {};
  auto call = FindAgentCall(conn, stored.session_id, stored.prompt_hash);
  if (!call) return std::unexpected(call.error());
  // The request stays pending without an error, so a later attempt can still match it.
  if (!*call) return {};
  auto stmt = conn.Prepare(kSetAgent);
  if (!stmt) return std::unexpected(stmt.error());
  // Binder would turn an empty type into NULL, so a call found without one gets a named
  // placeholder type instead.
  const std::string agent = (*call)->subagent_type.empty() ? std::string(model::kUnknownSubagent)
                                                           : (*call)->subagent_type;
  return Binder(*stmt).Text(agent).Text((*call)->tool_use_id).Int(rowid).Run();
}

namespace {

// The Agent calls an answer made; `replace` first drops those recorded for the row before.
base::Status WriteAgentCalls(Connection& conn, int64_t rowid, const std::string& session,
                             const std::vector<model::AgentCall>& calls, bool replace) {
  // Comes before the session check, so that rewriting a row drops its old calls even when no new
  // ones can be recorded.
  if (replace) {
    auto del = conn.Prepare(kDeleteAgentCalls);
    if (!del) return std::unexpected(del.error());
    if (auto st = Binder(*del).Int(rowid).Run(); !st) return st;
  }
  // Calls are looked up by session, and MatchPendingSubagent skips requests without one, so a call
  // with no session could not be matched that way.
  if (session.empty()) return {};
  for (const model::AgentCall& call : calls) {
    auto ins = conn.Prepare(kInsertAgentCall);
    if (!ins) return std::unexpected(ins.error());
    // The temporary hash lives until the whole chain has ended, past Run(). An empty prompt still
    // has a hash, so that column does not become NULL as empty texts do.
    if (auto st = Binder(*ins)
                      .Int(rowid)
                      .Text(session)
                      .Text(call.tool_use_id)
                      .Text(call.subagent_type)
                      .Text(base::Sha256Hex(call.prompt))
                      .Run();
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

// The request side of a row's facts.
base::Result<RequestSide> WriteRequestFacts(Connection& conn, const RowRef& ref,
                                            const model::RequestLog& request,
                                            SearchWrites& search) {
  auto side = ReadRequestSide(conn, request);
  if (!side) return std::unexpected(side.error());
  auto stmt = conn.Prepare(kUpsertRequestFacts);
  if (!stmt) return std::unexpected(stmt.error());
  const FactsSource source{request, ref.rowid, ref.timestamp, &*side};
  if (auto st = BindColumns(*stmt, kRequestFactsRow, source); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = stmt->Run(); !st) return std::unexpected(st.error());
  // Follows the successful Run(), so a failed write adds no search text. The text is moved out:
  // the returned side's last_user_text must not be relied on.
  search.SetRequest(ref.rowid, request.RequestID, std::move(side->facts.last_user_text));
  return side;
}

// Both sides of a new row's facts at once, for a row whose answer came in the same batch:
// one insertion instead of an insertion and an update.
base::Result<StoredFacts> WriteAnsweredFacts(Connection& conn, const RowRef& ref,
                                             const model::RequestLog& request,
                                             const model::ResponseLog& response,
                                             const config::PriceTable& prices,
                                             SearchWrites& search) {
  // Meant for a row with no facts yet. It does not call MatchPendingSubagent, but the StoredFacts
  // it returns are what that function takes.
  auto side = ReadRequestSide(conn, request);
  if (!side) return std::unexpected(side.error());
  // The model for the prices comes from the request itself, as no stored facts are at hand;
  // WriteAnswerFacts takes it from the stored row.
  AnswerSide answer = ReadAnswerSide(response, facts_columns::FactsModel(request), prices);
  auto stmt = conn.Prepare(kUpsertAnsweredFacts);
  if (!stmt) return std::unexpected(stmt.error());
  const FactsSource source{request, ref.rowid, ref.timestamp, &*side, &response, &answer};
  if (auto st = BindColumns(*stmt, kAnsweredFactsRow, source); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = stmt->Run(); !st) return std::unexpected(st.error());
  // Passes false for `replace` since a new row has no earlier calls; on a row that had some, the
  // new ones would be added beside them.
  if (auto st = WriteAgentCalls(conn, ref.rowid, side->facts.session_id, answer.answer.agent_calls,
                                false);
      !st) {
    return std::unexpected(st.error());
  }
  search.SetRequest(ref.rowid, request.RequestID, std::move(side->facts.last_user_text));
  search.SetAnswer(ref.rowid, request.RequestID, std::move(answer.answer.text),
                   std::move(answer.answer.tool_inputs));
  return StoredOf(request, *side);
}

namespace {

// The answer side of a row whose request side is on file.
base::Status WriteAnswerFacts(Connection& conn, int64_t rowid, const model::RequestLog& request,
                              const config::PriceTable& prices, SearchWrites& search) {
  // A record without an answer is a success with nothing written, which lets DeriveRow call this
  // for every record it decodes.
  if (!request.Response) return {};
  auto stored = ReadStoredFacts(conn, rowid);
  if (!stored) return std::unexpected(stored.error());
  // The request's side was never written (its hand-over was dropped): both sides are made
  // from the row.
  if (!*stored) return DeriveRow(conn, rowid, prices, search);
  const model::ResponseLog& response = *request.Response;
  AnswerSide answer = ReadAnswerSide(response, (*stored)->model, prices);
  auto stmt = conn.Prepare(kUpdateAnswerFacts);
  if (!stmt) return std::unexpected(stmt.error());
  // The request side is null and the timestamp empty because only the answer's columns are bound;
  // the others keep what is on file.
  const FactsSource source{request, rowid, {}, nullptr, &response, &answer};
  if (auto st = BindColumns(*stmt, kAnswerFactsColumns, source); !st) return st;
  // The rowid's placeholder follows those of the columns: if 12 columns are written, they take 1
  // to 12 and the rowid 13. Counting keeps this right when the column list changes.
  const int rowid_index = WrittenCount(kAnswerFactsColumns) + 1;
  if (auto st = stmt->BindInt64(rowid_index, rowid); !st) return st;
  if (auto st = stmt->Run(); !st) return st;
  // An answer can be written more than once for a row, as when it is derived again, so the earlier
  // calls are replaced instead of doubled.
  if (auto st =
          WriteAgentCalls(conn, rowid, (*stored)->session_id, answer.answer.agent_calls, true);
      !st) {
    return st;
  }
  // A second chance for a subagent's request whose Agent call was not yet on file when its request
  // side was written, since calls are recorded only with the answer that made them.
  if (auto st = MatchPendingSubagent(conn, rowid, **stored); !st) return st;
  search.SetAnswer(rowid, request.RequestID, std::move(answer.answer.text),
                   std::move(answer.answer.tool_inputs));
  return {};
}

}  // namespace

// The request side of the facts, without a savepoint of its own.
base::Status WriteRequestFactsOf(Connection& conn, const model::RequestLog& request,
                                 SearchWrites& search) {
  auto ref = FindRow(conn, request.RequestID);
  if (!ref) return base::Fail(ref.error(), "failed to record request facts");
  // Without a stored row there is no rowid to hang the facts on; this counts as success.
  if (!*ref) return {};
  if (auto st = WriteRequestFacts(conn, **ref, request, search); !st) {
    return base::Fail(st.error(), "failed to record request facts");
  }
  return {};
}

// The answer side of the facts, without a savepoint of its own.
base::Status WriteAnswerFactsOf(Connection& conn, const model::RequestLog& request,
                                const config::PriceTable& prices, SearchWrites& search) {
  auto ref = FindRow(conn, request.RequestID);
  if (!ref) return base::Fail(ref.error(), "failed to record answer facts");
  if (!*ref) return {};
  // A failure can come after the facts were updated or the old calls deleted; undoing those is
  // left to the caller's transaction.
  if (auto st = WriteAnswerFacts(conn, (*ref)->rowid, request, prices, search); !st) {
    return base::Fail(st.error(), "failed to record answer facts");
  }
  return {};
}

// The facts of one stored row; a row that does not decode gets a row of facts with its id
// alone, so that it is not read again at the next start.
base::Status DeriveRow(Connection& conn, int64_t rowid, const config::PriceTable& prices,
                       SearchWrites& search) {
  auto stored = ReadRowByRowID(conn, rowid);
  if (!stored) return std::unexpected(stored.error());
  // A rowid whose row is gone is passed over without an error, and FillFacts counts it as done.
  if (!*stored) return {};
  const std::string& id = (*stored)->id;
  std::optional<model::RequestLog>& record = (*stored)->record;
  if (!record) {
    auto stmt = conn.Prepare(kUpsertRequestFacts);
    if (!stmt) return std::unexpected(stmt.error());
    // Everything but the id keeps its default value, and no search text is added for such a row.
    model::RequestLog bare;
    bare.RequestID = id;
    const RequestSide none;
    if (auto st = BindColumns(*stmt, kRequestFactsRow, FactsSource{bare, rowid, {}, &none}); !st) {
      return st;
    }
    return stmt->Run();
  }
  RowRef ref{rowid, record->Timestamp};
  if (auto st = WriteRequestFacts(conn, ref, *record, search); !st) {
    return std::unexpected(st.error());
  }
  // Must follow WriteRequestFacts: the answer side reads back the session and model just written.
  return WriteAnswerFacts(conn, rowid, *record, prices, search);
}

namespace {

// The facts of these rows, in transactions of `batch` rows; progress(done, total) after each.
// `last_seq`, when given, becomes the watermark with the last transaction.
base::Result<int64_t> FillFacts(Connection& conn, const std::vector<int64_t>& rows,
                                const config::PriceTable& prices,
                                const std::function<void(int64_t, int64_t)>& progress,
                                int64_t batch, std::optional<int64_t> last_seq) {
  const auto total = static_cast<int64_t>(rows.size());
  int64_t done = 0;
  while (done < total) {
    if (auto st = conn.Exec("BEGIN"); !st) return std::unexpected(st.error());
    // A batch of 0 or less counts as 1, or the loop would never advance. With 1200 rows and a
    // batch of 500, the transactions end at 500, 1000 and 1200.
    const int64_t end = std::min(total, done + std::max<int64_t>(batch, 1));
    // The full-text index reads the rows past its own watermark itself: what the facts
    // gather for it here is let go.
    SearchWrites search;
    base::Status st;
    // `done` also moves past a row that failed, so it may equal `total` after an error; that is
    // why `st` is tested again before the watermark is set.
    for (; st && done < end; ++done) st = DeriveRow(conn, rows[done], prices, search);
    // The watermark commits together with the last rows. If a batch fails, earlier batches stay
    // committed but the mark does not move, so the next DeriveAgain goes over them again.
    if (st && last_seq && done == total) {
      auto mark = conn.Prepare(kSetDerivedWatermark);
      st = mark ? mark->BindInt64(1, *last_seq) : base::Status(std::unexpected(mark.error()));
      if (st) st = mark->Run();
    }
    if (!st) {
      (void)conn.Exec("ROLLBACK");
      return std::unexpected(st.error());
    }
    if (auto st = conn.Exec("COMMIT"); !st) return std::unexpected(st.error());
    // Called after the commit, so the rows reported are already stored.
    if (progress) progress(done, total);
  }
  return total;
}

}  // namespace

base::Result<int64_t> BackfillFacts(Connection& conn, const config::PriceTable& prices,
                                    const std::function<void(int64_t, int64_t)>& progress,
                                    int64_t batch) {
  // The whole list is read before the first transaction, so rows that gain facts along the way do
  // not disturb the query. After a failure, the next call lists just the rows still without facts.
  auto rows = conn.Int64Column(kRowsWithoutFacts);
  if (!rows) return base::Fail(rows.error(), "failed to backfill request facts");
  // No watermark is passed: rows without facts can lie anywhere, so filling them does not show
  // that all records up to some point are done.
  auto filled = FillFacts(conn, *rows, prices, progress, batch, std::nullopt);
  if (!filled) return base::Fail(filled.error(), "failed to backfill request facts");
  return filled;
}

base::Result<int64_t> DeriveAgain(Connection& conn, const config::PriceTable& prices,
                                  const std::function<void(int64_t, int64_t)>& progress,
                                  int64_t batch) {
  std::vector<int64_t> rows;
  int64_t last_seq = 0;
  {
    // The block ends both statements before FillFacts starts its transactions, so no read is left
    // open across them.
    auto mark = conn.Prepare(kDerivedWatermark);
    if (!mark) return base::Fail(mark.error(), "failed to derive stored records again");
    auto found = mark->Step();
    if (!found) return base::Fail(found.error(), "failed to derive stored records again");
    // With no watermark stored, the search starts from 0.
    last_seq = *found ? mark->Int64(0) : 0;
    auto past = conn.Prepare(kRowsPastWatermark);
    if (!past) return base::Fail(past.error(), "failed to derive stored records again");
    if (auto st = past->BindInt64(1, last_seq); !st) {
      return base::Fail(st.error(), "failed to derive stored records again");
    }
    for (;;) {
      auto row = past->Step();
      if (!row) return base::Fail(row.error(), "failed to derive stored records again");
      if (!*row) break;
      rows.push_back(past->Int64(0));
      // Ends as the last row's value, so the query must return rows in rising order of this
      // column. From a mark of 40, rows at 41, 42 and 45 leave 45 as the new mark.
      last_seq = past->Int64(1);
    }
  }
  // With nothing past the watermark, no transaction is opened and the mark stays as it is.
  if (rows.empty()) return 0;
  auto filled = FillFacts(conn, rows, prices, progress, batch, last_seq);
  if (!filled) return base::Fail(filled.error(), "failed to derive stored records again");
  return filled;
}

}  // namespace tapwise::store::sqlite
