/*
 * Writes the searchable facts of requests and answers through one connection, the request side
 * first and the answer side later. The answer side starts from what the request side stored
 * (model, session, prompt hash, parent), so an answer whose request has no facts row is passed
 * over without error. The two sides also meet in the agent calls: an answer stores the calls it
 * made, and a subagent request is matched against them by session and prompt hash, once when it is
 * stored and again when its answer arrives. Each public Record function runs its writer inside a
 * savepoint.
 */
#include "store/postgres/postgres_facts.h"

#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "store/facts_columns.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_params.h"
#include "store/postgres/postgres_sql.h"
#include "store/record_rows.h"

namespace tapwise::store::postgres {
namespace {

base::Status Run(Connection& conn, const std::string& sql, const Params& params) {
  auto rows = conn.Query(sql, params.Bound());
  if (!rows) return std::unexpected(rows.error());
  return {};
}

// A failed query is the error; no matching call is a success holding an empty optional, so callers
// test both layers.
base::Result<std::optional<FoundCall>> FindAgentCall(Connection& conn, const std::string& session,
                                                     const std::string& prompt_hash) {
  auto rows =
      conn.Query(kFindAgentCall, {std::string_view(session), std::string_view(prompt_hash)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::optional<FoundCall>();
  return std::optional<FoundCall>(FoundCall{std::string(rows->Text(0, 0).value_or("")),
                                            std::string(rows->Text(0, 1).value_or(""))});
}

base::Status WriteRequestFacts(Connection& conn, const model::RequestLog& request) {
  auto stamp = conn.Query(kTimestampOfRequest, {std::string_view(request.RequestID)});
  if (!stamp) return std::unexpected(stamp.error());
  // Without a `requests` row there is nothing to attach facts to, and that counts as success.
  if (stamp->size() == 0) return {};
  const std::string timestamp = StoredTimestamp(stamp->Text(0, 0).value_or(""));
  auto side = ReadRequestSide(request, [&](const std::string& session, const std::string& hash) {
    return FindAgentCall(conn, session, hash);
  });
  if (!side) return std::unexpected(side.error());
  const FactsSource source{.request = request, .timestamp = timestamp, .request_side = &*side};
  return Run(conn, kUpsertRequestFacts.SQL(1), RequestFactsValues(source));
}

base::Result<std::optional<StoredFacts>> ReadStoredFacts(Connection& conn, const std::string& id) {
  auto rows = conn.Query(kFactsForAnswer, {std::string_view(id)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::optional<StoredFacts>();
  auto stored = ReadColumns(*rows, 0, kRequestFactsColumns);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<StoredFacts>(std::move(*stored));
}

base::Status MatchPendingSubagent(Connection& conn, const std::string& id,
                                  const StoredFacts& stored) {
  // Uses the facts as read before the answer was written; a request that already has its parent
  // keeps it.
  if (!stored.is_subagent || stored.has_parent || stored.session_id.empty()) return {};
  auto call = FindAgentCall(conn, stored.session_id, stored.prompt_hash);
  if (!call) return std::unexpected(call.error());
  if (!*call) return {};
  // A call stored without a type still gives the request an agent name, the unknown-subagent
  // constant.
  const std::string agent = (*call)->subagent_type.empty() ? std::string(model::kUnknownSubagent)
                                                           : (*call)->subagent_type;
  return Run(conn, kSetAgent, Params().Text(agent).Text((*call)->tool_use_id).Text(id));
}

base::Status WriteAgentCalls(Connection& conn, const std::string& id, const std::string& session,
                             const std::vector<model::AgentCall>& calls) {
  // Deleting first lets the same answer be recorded again without leaving its earlier calls
  // behind. It comes before the session check, so old calls go even when none are written.
  if (auto st = Run(conn, kDeleteAgentCalls, Params().Text(id)); !st) return st;
  if (session.empty()) return {};
  for (const model::AgentCall& call : calls) {
    Params p;
    // The prompt is stored only as its SHA-256 in hex, the form in which FindAgentCall is given a
    // prompt.
    p.Text(id)
        .Text(session)
        .Text(call.tool_use_id)
        .Text(call.subagent_type)
        .Text(base::Sha256Hex(call.prompt));
    if (auto st = Run(conn, kInsertAgentCall, p); !st) return st;
  }
  return {};
}

base::Status WriteAnswerFacts(Connection& conn, const model::RequestLog& request,
                              const config::PriceTable& prices) {
  if (!request.Response) return {};
  auto stored = ReadStoredFacts(conn, request.RequestID);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  const model::ResponseLog& response = *request.Response;
  // The model comes from the stored request facts, not from the `request` passed in.
  const AnswerSide answer = ReadAnswerSide(response, (*stored)->model, prices);
  const FactsSource source{.request = request, .response = &response, .answer_side = &answer};
  Params p = AnswerFactsValues(source);
  // AnswerFactsValues leaves the id out; it must be appended last to land on the statement's final
  // parameter.
  p.Text(request.RequestID);
  if (auto st = Run(conn, kUpdateAnswerFacts.SQL(1), p); !st) return st;
  if (auto st = WriteAgentCalls(conn, request.RequestID, (*stored)->session_id,
                                answer.answer.agent_calls);
      !st) {
    return st;
  }
  return MatchPendingSubagent(conn, request.RequestID, **stored);
}

}  // namespace

std::string SearchWords(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain char may be signed, which would make UTF-8 bytes negative and fail the 0x80 test;
    // non-ASCII letters would then be blanked. Each byte is replaced one for one, so "a_b(c)"
    // becomes "a b c " at the same length.
    const auto u = static_cast<unsigned char>(c);
    const bool word =
        u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!word) c = ' ';
  }
  return out;
}

base::Status RecordFactsOf(Connection& conn, const RecordOp& op, const config::PriceTable& prices) {
  if (op.kind == RecordOp::Kind::kInsertRequest) {
    return RecordRequestFacts(conn, RequestOfInsert(op));
  }
  // An answer stored as JSON null carries no facts, so it is skipped like the other kinds of
  // operation.
  if (op.kind != RecordOp::Kind::kSetResponse || op.json == "null") return {};
  auto request = RequestOfResponse(op);
  if (!request) return base::Fail(request.error(), "failed to record answer facts");
  return RecordAnswerFacts(conn, *request, prices);
}

base::Status RecordRequestFacts(Connection& conn, const model::RequestLog& request) {
  auto st = InSavepoint(conn, [&] { return WriteRequestFacts(conn, request); });
  if (!st) return base::Fail(st.error(), "failed to record request facts");
  return {};
}

base::Status RecordAnswerFacts(Connection& conn, const model::RequestLog& request,
                               const config::PriceTable& prices) {
  // The update, the replaced agent calls and the subagent match stand or fall together: if the
  // third call's insert fails, the update and the delete are undone too. PostgreSQL refuses
  // further statements in a transaction after an error until it is rolled back, here to the
  // savepoint.
  auto st = InSavepoint(conn, [&] { return WriteAnswerFacts(conn, request, prices); });
  if (!st) return base::Fail(st.error(), "failed to record answer facts");
  return {};
}

}  // namespace tapwise::store::postgres
