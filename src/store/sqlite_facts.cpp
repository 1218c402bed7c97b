/*
 * Derives facts, search texts and agent calls from recorded requests and their answers, and stores
 * them under the rowid of the request. Work comes in two halves: the request half creates the row
 * of facts, and the answer half reads that row back and completes it, so it does nothing when the
 * first has not run. A sub-agent is linked to the call that started it by session and prompt hash,
 * tried at its request and again at its answer. Live recording runs one half at a time by request
 * id; the backfill runs both over stored rows that have no facts yet.
 */
#include "store/sqlite_facts.h"

#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text_cut.h"
#include "model/answer_facts.h"
#include "model/cost.h"
#include "model/request_facts.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"
#include "store/sqlite_facts_sql.h"
#include "store/sqlite_record_rows.h"
#include "store/sqlite_request_sql.h"

namespace tapwise::store::sqlite {
namespace {

// Binds in order; empty texts and absent numbers become NULL.
class Binder {
 public:
  // Holds only a reference, so the statement must outlive the chain of calls. The calls must
  // follow the order of the parameters in the SQL, whose numbering starts at 1.
  explicit Binder(Statement& stmt) : stmt_(stmt) {}

  Binder& Text(std::string_view v) {
    Keep(v.empty() ? stmt_.BindNull(index_) : stmt_.BindText(index_, v));
    ++index_;
    return *this;
  }
  // Only an absent number becomes NULL; a 0 is stored as 0.
  Binder& Int(std::optional<int64_t> v) {
    Keep(v ? stmt_.BindInt64(index_, *v) : stmt_.BindNull(index_));
    ++index_;
    return *this;
  }
  Binder& Real(std::optional<double> v) {
    Keep(v ? stmt_.BindDouble(index_, *v) : stmt_.BindNull(index_));
    ++index_;
    return *this;
  }
  // After a failed bind the statement is not run, and the caller gets the bind's error.
  base::Status Run() {
    if (!status_) return status_;
    return stmt_.Run();
  }

 private:
  // Keeps the first failure. The index still moves on after it, so a chain needs no checks between
  // its calls.
  void Keep(base::Status st) {
    if (status_ && !st) status_ = std::move(st);
  }

  Statement& stmt_;
  int index_ = 1;
  base::Status status_;
};

struct RowRef {
  int64_t rowid = 0;
  std::string timestamp;
};

// An error means the query failed; an empty optional means no row has this id, which callers take
// as nothing to do.
base::Result<std::optional<RowRef>> FindRow(Connection& conn, const std::string& id) {
  auto stmt = conn.Prepare(kRowIDOfRequest);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindText(1, id); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RowRef>();
  return std::optional<RowRef>(RowRef{stmt->Int64(0), StoredTimestamp(stmt->Text(1).value_or(""))});
}

// Finds a recorded call by session and hash of its prompt. Both sides must hash the same text with
// Sha256Hex: WriteAgentCalls the prompt of the call, WriteRequestFacts the first user text of the
// sub-agent.
base::Result<std::optional<FoundCall>> FindAgentCall(Connection& conn, const std::string& session,
                                                     const std::string& prompt_hash) {
  auto stmt = conn.Prepare(kFindAgentCall);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindText(1, session); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindText(2, prompt_hash); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FoundCall>();
  return std::optional<FoundCall>(
      FoundCall{std::string(stmt->Text(0).value_or("")), std::string(stmt->Text(1).value_or(""))});
}

base::Status WriteRequestFacts(Connection& conn, const RowRef& ref,
                               const model::RequestLog& request) {
  model::RequestFacts facts = model::ReadRequestFacts(request.BodyJSON(), request.Headers);
  const std::string prompt_hash =
      facts.is_subagent ? base::Sha256Hex(facts.first_user_text) : std::string();
  // The lookup sees only calls recorded so far. When the answer holding the call is stored later
  // than this request, the parent stays empty and MatchPendingSubagent tries again.
  auto agent = AssignFromCalls(facts, request.MappedAgent, prompt_hash,
                               [&](const std::string& session, const std::string& hash) {
                                 return FindAgentCall(conn, session, hash);
                               });
  if (!agent) return std::unexpected(agent.error());
  // The routed model wins: with Model "a" and RoutedModel "b" this is "b", and "a" if RoutedModel
  // is empty. WriteAnswerFacts prices by this value when the answer names no model.
  const std::string& model = request.RoutedModel.empty() ? request.Model : request.RoutedModel;
  auto stmt = conn.Prepare(kUpsertRequestFacts);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = Binder(*stmt)
                    .Int(ref.rowid)
                    .Text(request.RequestID)
                    .Text(ref.timestamp)
                    .Text(model)
                    .Text(facts.session_id)
                    .Text(agent->agent)
                    .Int(facts.is_subagent ? 1 : 0)
                    .Text(prompt_hash)
                    .Text(agent->parent_tool_use_id)
                    .Text(FactsPreview(facts.last_user_text))
                    .Text(request.OriginalModel.empty() ? request.Model : request.OriginalModel)
                    .Text(request.UserAgent)
                    .Text(request.User)
                    .Run();
      !st) {
    return st;
  }
  // The old search entry goes first, so recording a request twice leaves one entry. The answer's
  // two texts start as NULL, so the answer half has to run after this one to fill them.
  auto del = conn.Prepare(kDeleteSearch);
  if (!del) return std::unexpected(del.error());
  if (auto st = Binder(*del).Int(ref.rowid).Run(); !st) return st;
  auto ins = conn.Prepare(kInsertSearch);
  if (!ins) return std::unexpected(ins.error());
  return Binder(*ins).Int(ref.rowid).Text(facts.last_user_text).Text("").Text("").Run();
}

// What the answer half needs from the row that the request half wrote.
struct StoredFacts {
  std::string model;
  std::string session_id;
  bool is_subagent = false;
  std::string prompt_hash;
  bool has_parent = false;
};

base::Result<std::optional<StoredFacts>> ReadStoredFacts(Connection& conn, int64_t rowid) {
  auto stmt = conn.Prepare(kFactsForAnswer);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, rowid); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredFacts>();
  StoredFacts f;
  f.model = std::string(stmt->Text(0).value_or(""));
  f.session_id = std::string(stmt->Text(1).value_or(""));
  f.is_subagent = stmt->Int64(2) != 0;
  f.prompt_hash = std::string(stmt->Text(3).value_or(""));
  // Binder stores an empty parent id as NULL, so NULL here means that no call was found yet.
  f.has_parent = !stmt->IsNull(4);
  return std::optional<StoredFacts>(std::move(f));
}

// Second attempt to link a sub-agent, made when its own answer is recorded. Still finding no call
// is not an error; the row then stays as it is.
base::Status MatchPendingSubagent(Connection& conn, int64_t rowid, const StoredFacts& stored) {
  // Nothing to do for a main conversation or a linked sub-agent, and without a session there is
  // nothing to search by.
  if (!stored.is_subagent || stored.has_parent || stored.session_id.empty()) return {};
  auto call = FindAgentCall(conn, stored.session_id, stored.prompt_hash);
  if (!call) return std::unexpected(call.error());
  if (!*call) return {};
  auto stmt = conn.Prepare(kSetAgent);
  if (!stmt) return std::unexpected(stmt.error());
  // A call without a type gets the fixed name for unknown ones, since an empty text would be bound
  // as NULL.
  const std::string agent = (*call)->subagent_type.empty() ? std::string(model::kUnknownSubagent)
                                                           : (*call)->subagent_type;
  return Binder(*stmt).Text(agent).Text((*call)->tool_use_id).Int(rowid).Run();
}

// Replaces the calls of this row as a whole, so that recording an answer again does not double
// them.
base::Status WriteAgentCalls(Connection& conn, int64_t rowid, const std::string& session,
                             const std::vector<model::AgentCall>& calls) {
  auto del = conn.Prepare(kDeleteAgentCalls);
  if (!del) return std::unexpected(del.error());
  if (auto st = Binder(*del).Int(rowid).Run(); !st) return st;
  // Checked after the delete, so old calls go even when there is no session. New ones would be
  // useless without it, because FindAgentCall searches by session.
  if (session.empty()) return {};
  for (const model::AgentCall& call : calls) {
    auto ins = conn.Prepare(kInsertAgentCall);
    if (!ins) return std::unexpected(ins.error());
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

// Writes the whole search entry anew: the request's text is read out, then put back together with
// the texts of the answer.
base::Status WriteSearchAnswer(Connection& conn, int64_t rowid, const model::AnswerFacts& answer) {
  std::string new_text;
  {
    // The block ends the reading statement before its entry is deleted. With no entry, new_text
    // stays empty and is stored as NULL.
    auto stmt = conn.Prepare(kSearchTexts);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, rowid); !st) return st;
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) new_text = std::string(stmt->Text(0).value_or(""));
  }
  auto del = conn.Prepare(kDeleteSearch);
  if (!del) return std::unexpected(del.error());
  if (auto st = Binder(*del).Int(rowid).Run(); !st) return st;
  auto ins = conn.Prepare(kInsertSearch);
  if (!ins) return std::unexpected(ins.error());
  return Binder(*ins).Int(rowid).Text(new_text).Text(answer.text).Text(answer.tool_inputs).Run();
}

// Uses nothing of the request but its Response; model and session come from the stored facts. No
// response or no row of facts counts as success, with nothing written.
base::Status WriteAnswerFacts(Connection& conn, int64_t rowid, const model::RequestLog& request,
                              const config::PriceTable& prices) {
  if (!request.Response) return {};
  auto stored = ReadStoredFacts(conn, rowid);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  const model::ResponseLog& response = *request.Response;
  const model::AnswerFacts answer = model::ReadAnswerFacts(response);
  // The model that served the answer; the one it was sent to when the answer names none.
  const std::string& model = answer.model.empty() ? (*stored)->model : answer.model;
  // Without usage the cost stays NULL, which keeps an unknown cost apart from a cost of 0.
  std::optional<double> cost;
  std::optional<model::TokenUsage> u = answer.usage;
  if (u) cost = model::CostUSD(prices, model, *u);
  // Picks one token count by member pointer, or NULL when the answer has no usage. The 5m and 1h
  // counts are optional in themselves and so are bound without it.
  auto opt = [&](int64_t model::TokenUsage::*field) -> std::optional<int64_t> {
    if (!u) return std::nullopt;
    return (*u).*field;
  };
  auto stmt = conn.Prepare(kUpdateAnswerFacts);
  if (!stmt) return std::unexpected(stmt.error());
  // The rowid is bound last here, whereas the upsert of the request half takes it first.
  if (auto st = Binder(*stmt)
                    .Int(response.StatusCode)
                    .Int(response.FirstByteTime)
                    .Int(response.ResponseTime)
                    .Text(answer.stop_reason)
                    .Int(opt(&model::TokenUsage::input))
                    .Int(opt(&model::TokenUsage::output))
                    .Int(opt(&model::TokenUsage::cache_read))
                    .Int(opt(&model::TokenUsage::cache_creation))
                    .Int(u ? u->cache_creation_5m : std::nullopt)
                    .Int(u ? u->cache_creation_1h : std::nullopt)
                    .Real(cost)
                    .Text(answer.upstream_request_id)
                    .Text(answer.message_id)
                    .Int(response.IsStreaming ? 1 : 0)
                    .Int(rowid)
                    .Run();
      !st) {
    return st;
  }
  if (auto st = WriteAgentCalls(conn, rowid, (*stored)->session_id, answer.agent_calls); !st) {
    return st;
  }
  if (auto st = MatchPendingSubagent(conn, rowid, **stored); !st) return st;
  return WriteSearchAnswer(conn, rowid, answer);
}

}  // namespace

// Picks the half by the kind of operation. Other kinds, and a response whose JSON is "null", carry
// no facts and succeed at once.
base::Status RecordFactsOf(Connection& conn, const RecordOp& op, const config::PriceTable& prices) {
  if (op.kind == RecordOp::Kind::kInsertRequest) {
    return RecordRequestFacts(conn, RequestOfInsert(op));
  }
  if (op.kind != RecordOp::Kind::kSetResponse || op.json == "null") return {};
  auto request = RequestOfResponse(op);
  if (!request) return base::Fail(request.error(), "failed to record answer facts");
  return RecordAnswerFacts(conn, *request, prices);
}

// The request must already be stored, as its rowid is the key of the facts; an unknown id succeeds
// without writing.
base::Status RecordRequestFacts(Connection& conn, const model::RequestLog& request) {
  auto ref = FindRow(conn, request.RequestID);
  if (!ref) return base::Fail(ref.error(), "failed to record request facts");
  if (!*ref) return {};
  // A savepoint, unlike BEGIN, can also be opened inside a transaction that the caller has begun.
  auto st = InSavepoint(conn, [&] { return WriteRequestFacts(conn, **ref, request); });
  if (!st) return base::Fail(st.error(), "failed to record request facts");
  return {};
}

base::Status RecordAnswerFacts(Connection& conn, const model::RequestLog& request,
                               const config::PriceTable& prices) {
  auto ref = FindRow(conn, request.RequestID);
  if (!ref) return base::Fail(ref.error(), "failed to record answer facts");
  if (!*ref) return {};
  auto st =
      InSavepoint(conn, [&] { return WriteAnswerFacts(conn, (*ref)->rowid, request, prices); });
  if (!st) return base::Fail(st.error(), "failed to record answer facts");
  return {};
}

namespace {

// Collects the rowids before any work starts, so this query is not still being stepped while
// BackfillRow adds the facts it selects by.
base::Result<std::vector<int64_t>> RowsWithoutFacts(Connection& conn) {
  auto stmt = conn.Prepare(kRowsWithoutFacts);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<int64_t> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(stmt->Int64(0));
  }
}

// The facts of one stored row; a row that does not decode gets a row of facts with its id
// alone, so that it is not read again at the next start.
base::Status BackfillRow(Connection& conn, int64_t rowid, const config::PriceTable& prices) {
  std::optional<model::RequestLog> record;
  std::string id;
  {
    auto stmt = conn.Prepare(kRecordByRowID);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, rowid); !st) return st;
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    // Read before decoding, so that a row that does not decode still has its id to store. A
    // decoding failure only leaves record empty.
    id = std::string(stmt->Text(kColID).value_or(""));
    if (auto decoded = DecodeRecordRow(*stmt)) record = std::move(*decoded);
  }
  if (!record) {
    auto stmt = conn.Prepare(kUpsertRequestFacts);
    if (!stmt) return std::unexpected(stmt.error());
    // The same 13 parameters in the same order as in WriteRequestFacts; the empty texts become
    // NULL.
    return Binder(*stmt)
        .Int(rowid)
        .Text(id)
        .Text("")
        .Text("")
        .Text("")
        .Text("")
        .Int(0)
        .Text("")
        .Text("")
        .Text("")
        .Text("")
        .Text("")
        .Text("")
        .Run();
  }
  // No savepoint is needed here, because BackfillFacts has a transaction open around the batch.
  RowRef ref{rowid, record->Timestamp};
  if (auto st = WriteRequestFacts(conn, ref, *record); !st) return st;
  return WriteAnswerFacts(conn, rowid, *record, prices);
}

}  // namespace

// Opens its own transactions with BEGIN, so the caller must have none open. Returns the number of
// rows handled. Batches already committed survive a later failure, and the next run selects only
// rows still without facts.
base::Result<int64_t> BackfillFacts(Connection& conn, const config::PriceTable& prices,
                                    const std::function<void(int64_t, int64_t)>& progress,
                                    int64_t batch) {
  auto rows = RowsWithoutFacts(conn);
  if (!rows) return base::Fail(rows.error(), "failed to backfill request facts");
  const auto total = static_cast<int64_t>(rows->size());
  int64_t done = 0;
  while (done < total) {
    if (auto st = conn.Exec("BEGIN"); !st)
      return base::Fail(st.error(), "failed to backfill request facts");
    // With 250 rows and a batch of 100 the ends are 100, 200 and 250. A batch of 0 or less counts
    // as 1, or the loop would never advance.
    const int64_t end = std::min(total, done + std::max<int64_t>(batch, 1));
    for (; done < end; ++done) {
      // One failing row undoes its whole batch and ends the run.
      if (auto st = BackfillRow(conn, (*rows)[done], prices); !st) {
        (void)conn.Exec("ROLLBACK");
        return base::Fail(st.error(), "failed to backfill request facts");
      }
    }
    if (auto st = conn.Exec("COMMIT"); !st)
      return base::Fail(st.error(), "failed to backfill request facts");
    // Reported after the commit, so the count covers only stored work. With no rows to fill it is
    // not called at all.
    if (progress) progress(done, total);
  }
  return total;
}

}  // namespace tapwise::store::sqlite
