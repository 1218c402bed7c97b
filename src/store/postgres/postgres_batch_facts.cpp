#include "store/postgres/postgres_batch_facts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/logger.h"
#include "model/cost.h"
#include "store/facts_columns.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_facts.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_params.h"
#include "store/record_rows.h"

namespace tapwise::store::postgres {
namespace {

// Ids per look-up, and rows per multi-row statement but never more parameters than the
// protocol's 65535 (the widest statement takes some 30 values a row).
constexpr size_t kIdsPerLookUp = 1000;
constexpr size_t kRowsPerStatement = 500;
constexpr size_t kMostParameters = 65535;

// "($1, ..., $count)".
std::string Placeholders(size_t count) {
  std::string out = "(";
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += "$" + std::to_string(i);
  }
  return out + ")";
}

// Runs head + "(ids)" over the ids in chunks; each(rows) for every chunk's rows.
template <class Each>
base::Status ForIds(Connection& conn, const std::string& head, const std::vector<std::string>& ids,
                    Each&& each) {
  for (size_t at = 0; at < ids.size(); at += kIdsPerLookUp) {
    const size_t n = std::min(kIdsPerLookUp, ids.size() - at);
    std::vector<Param> params;
    for (size_t i = at; i < at + n; ++i) params.emplace_back(std::string_view(ids[i]));
    auto rows = conn.Query(head + Placeholders(n), params);
    if (!rows) return std::unexpected(rows.error());
    each(*rows);
  }
  return {};
}

// Runs `statement` over the rows of `params` (one value per column of its VALUES list each),
// in chunks.
base::Status ForRows(Connection& conn, const ValuesStatement& statement, const Params& params) {
  const std::vector<Param> all = params.Bound();
  const size_t width = statement.columns.size();
  const size_t rows = all.size() / width;
  const size_t per_statement = std::min(kRowsPerStatement, kMostParameters / width);
  for (size_t at = 0; at < rows; at += per_statement) {
    const size_t n = std::min(per_statement, rows - at);
    std::vector<Param> part(all.begin() + static_cast<ptrdiff_t>(at * width),
                            all.begin() + static_cast<ptrdiff_t>((at + n) * width));
    if (auto st = conn.Query(statement.SQL(n), part); !st) return std::unexpected(st.error());
  }
  return {};
}

// RecordFactsOf for one operation; its failure is logged. An error only when the connection
// broke.
base::Status WriteOne(Connection& conn, const RecordOp& op, const config::PriceTable& prices) {
  if (auto st = RecordFactsOf(conn, op, prices); !st) {
    if (!conn.Healthy()) return st;
    base::Logger::Standard().Log("⚠️ " + st.error().message());
  }
  return {};
}

// What the operations need from the server before their facts are written: the stored time
// of every inserted row (absent: the row is not on file), and the stored facts of the answers
// whose requests are not among the operations.
struct Known {
  std::unordered_map<std::string, std::string> timestamps;
  std::unordered_map<std::string, StoredFacts> facts;
};

base::Result<Known> LookUp(Connection& conn, std::span<const RecordOp* const> ops) {
  std::vector<std::string> inserted;
  std::vector<std::string> answered;
  std::unordered_set<std::string_view> seen;
  for (const RecordOp* op : ops) {
    if (op->kind == RecordOp::Kind::kInsertRequest) {
      inserted.push_back(op->row.id);
      seen.insert(op->row.id);
    } else if (op->kind == RecordOp::Kind::kSetResponse && !seen.contains(op->id)) {
      answered.push_back(op->id);
    }
  }
  Known known;
  auto times = ForIds(conn, kTimestampsOfRequests, inserted, [&](const Rows& rows) {
    for (int i = 0; i < rows.size(); ++i) {
      known.timestamps[std::string(rows.Text(i, 0).value_or(""))] =
          StoredTimestamp(rows.Text(i, 1).value_or(""));
    }
  });
  if (!times) return std::unexpected(times.error());
  const int id_column = SelectedCount(kRequestFactsColumns);
  base::Status read;
  auto facts = ForIds(conn, kFactsForAnswers, answered, [&](const Rows& rows) {
    for (int i = 0; read && i < rows.size(); ++i) {
      auto stored = ReadColumns(rows, i, kRequestFactsColumns);
      if (!stored) {
        read = std::unexpected(stored.error());
        return;
      }
      known.facts[std::string(rows.Text(i, id_column).value_or(""))] = std::move(*stored);
    }
  });
  if (!facts) return std::unexpected(facts.error());
  if (!read) return base::Fail(read.error(), "failed to read the stored facts of answers");
  return known;
}

// Operations whose facts are independent of each other: at most one insertion and one
// answer of each request, the answer after the insertion. A request answered in the run gets
// both sides of its facts in one row version.
class FactsRun {
 public:
  bool HasRequest(const std::string& id) const {
    auto row = index_.find(id);
    return row != index_.end() && rows_[row->second].has_request;
  }
  bool HasAnswer(const std::string& id) const {
    auto row = index_.find(id);
    return row != index_.end() && rows_[row->second].has_answer;
  }
  // The request side's values (RequestFactsValues).
  void AddRequest(const RecordOp& op, Params values) {
    Row& row = RowOf(op, op.row.id);
    row.has_request = true;
    row.request = std::move(values);
  }
  // The answer side's values, without the id (AnswerFactsValues).
  void AddAnswer(const RecordOp& op, Params values) {
    Row& row = RowOf(op, op.id);
    row.has_answer = true;
    row.answer = std::move(values);
  }

  // Writes the run in one savepoint; when the server refuses it, its operations one by one.
  base::Status Flush(Connection& conn, const config::PriceTable& prices) {
    if (ops_.empty()) return {};
    if (auto st = conn.Exec("SAVEPOINT facts_run"); !st) return st;
    base::Status st = Write(conn);
    if (st) st = conn.Exec("RELEASE SAVEPOINT facts_run");
    if (!st) {
      if (!conn.Healthy()) return st;
      if (auto back = conn.Exec("ROLLBACK TO SAVEPOINT facts_run"); !back) return back;
      base::Logger::Standard().Log(
          "⚠️ failed to record the facts of " + std::to_string(ops_.size()) +
          " operations together, recording them one by one: " + st.error().message());
      for (const RecordOp* op : ops_) {
        if (auto one = WriteOne(conn, *op, prices); !one) return one;
      }
    }
    *this = FactsRun();
    return {};
  }

 private:
  struct Row {
    std::string id;
    Params request;
    Params answer;
    bool has_request = false;
    bool has_answer = false;
  };

  Row& RowOf(const RecordOp& op, const std::string& id) {
    ops_.push_back(&op);
    auto [at, added] = index_.try_emplace(id, rows_.size());
    if (added) rows_.push_back(Row{.id = id});
    return rows_[at->second];
  }

  base::Status Write(Connection& conn) const {
    Params requests, answered, answers;
    std::vector<std::string> answered_ids;
    for (const Row& row : rows_) {
      if (row.has_answer) answered_ids.push_back(row.id);
      if (row.has_request && row.has_answer) {
        answered.Append(row.request).Append(row.answer);
      } else if (row.has_request) {
        requests.Append(row.request);
      } else {
        answers.Append(row.answer).Text(row.id);
      }
    }
    if (auto st = ForRows(conn, kUpsertRequestFacts, requests); !st) return st;
    if (auto st = ForRows(conn, kInsertAnsweredFacts, answered); !st) return st;
    // The Agent calls of an earlier answer of the same request go (none of these made any).
    if (auto st = ForIds(conn, kDeleteAgentCallsOf, answered_ids, [](const Rows&) {}); !st) {
      return st;
    }
    return ForRows(conn, kUpdateAnswerFacts, answers);
  }

  std::vector<const RecordOp*> ops_;
  std::vector<Row> rows_;
  std::unordered_map<std::string, size_t> index_;
};

class BatchFactsWriter {
 public:
  BatchFactsWriter(Connection& conn, const config::PriceTable& prices, Known known)
      : conn_(conn), prices_(prices), known_(std::move(known)), stored_(known_.facts) {}

  base::Status Write(const RecordOp& op) {
    if (op.kind == RecordOp::Kind::kInsertRequest) return WriteInsertion(op);
    if (op.kind != RecordOp::Kind::kSetResponse || op.json == "null") return {};
    return WriteAnswer(op);
  }
  base::Status Finish() { return run_.Flush(conn_, prices_); }

 private:
  // Written in its place after the run so far; the later operations of its request too.
  base::Status Alone(const RecordOp& op, const std::string& id) {
    if (auto st = run_.Flush(conn_, prices_); !st) return st;
    alone_.insert(id);
    return WriteOne(conn_, op, prices_);
  }

  base::Status WriteInsertion(const RecordOp& op) {
    const std::string& id = op.row.id;
    if (alone_.contains(id)) return Alone(op, id);
    const model::RequestLog request = RequestOfInsert(op);
    model::RequestFacts facts = RequestFactsOf(request);
    // A subagent is matched to an Agent call of its session, which a run may not hold yet.
    if (request.MappedAgent.empty() && facts.is_subagent && !facts.session_id.empty()) {
      return Alone(op, id);
    }
    stored_.erase(id);
    auto timestamp = known_.timestamps.find(id);
    if (timestamp == known_.timestamps.end()) return {};  // no row, no facts
    if (run_.HasRequest(id) || run_.HasAnswer(id)) {
      if (auto st = run_.Flush(conn_, prices_); !st) return st;
    }
    RequestSide side;
    side.prompt_hash = facts.is_subagent ? base::Sha256Hex(facts.first_user_text) : std::string();
    side.agent = model::AssignAgent(facts, request.MappedAgent, {});
    side.preview = FactsPreview(facts.last_user_text);
    side.facts = std::move(facts);
    const FactsSource source{
        .request = request, .timestamp = timestamp->second, .request_side = &side};
    run_.AddRequest(op, RequestFactsValues(source));
    stored_[id] = StoredOf(request, side);
    return {};
  }

  base::Status WriteAnswer(const RecordOp& op) {
    if (alone_.contains(op.id)) return Alone(op, op.id);
    auto request = RequestOfResponse(op);
    if (!request) return Alone(op, op.id);  // reported there
    const model::ResponseLog& response = *request->Response;
    model::AnswerFacts answer = AnswerFactsOf(response);
    if (!answer.agent_calls.empty()) return Alone(op, op.id);
    auto stored = stored_.find(op.id);
    if (stored == stored_.end()) return {};  // no facts to complete
    const StoredFacts& s = stored->second;
    if (s.is_subagent && !s.has_parent && !s.session_id.empty()) return Alone(op, op.id);
    if (run_.HasAnswer(op.id)) {
      if (auto st = run_.Flush(conn_, prices_); !st) return st;
    }
    const std::string& model = answer.model.empty() ? s.model : answer.model;
    std::optional<double> cost;
    if (answer.usage) cost = model::CostUSD(prices_, model, *answer.usage);
    const AnswerSide side{std::move(answer), cost, model::FailureReason(response.Failure)};
    const FactsSource source{.request = *request, .response = &response, .answer_side = &side};
    run_.AddAnswer(op, AnswerFactsValues(source));
    return {};
  }

  Connection& conn_;
  const config::PriceTable& prices_;
  const Known known_;
  // The request side of the facts as it stands for each request met so far.
  std::unordered_map<std::string, StoredFacts> stored_;
  // Requests an operation of which was written alone: their later operations are too.
  std::unordered_set<std::string> alone_;
  FactsRun run_;
};

}  // namespace

base::Status RecordFactsOfBatch(Connection& conn, std::span<const RecordOp* const> ops,
                                const config::PriceTable& prices) {
  auto known = LookUp(conn, ops);
  if (!known) return std::unexpected(known.error());
  BatchFactsWriter writer(conn, prices, std::move(*known));
  for (const RecordOp* op : ops) {
    if (auto st = writer.Write(*op); !st) return st;
  }
  return writer.Finish();
}

}  // namespace tapwise::store::postgres
