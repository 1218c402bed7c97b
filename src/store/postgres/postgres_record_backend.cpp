#include "store/postgres/postgres_record_backend.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/body_chains.h"
#include "store/body_sql.h"
#include "store/facts_of_op.h"
#include "store/postgres/postgres_batch_facts.h"
#include "store/postgres/postgres_sql.h"

namespace tapwise::store::postgres {
namespace {

// Rows per INSERT statement: 18 parameters each, well below the protocol's 65535.
constexpr size_t kRowsPerInsert = 200;
constexpr int kInsertColumns = 18;
// Records per UPDATE of answers or grades: two parameters each.
constexpr size_t kRowsPerUpdate = 1000;

bool IsTransient(const Connection& conn) {
  if (!conn.Healthy()) return true;
  const std::string& state = conn.last_sqlstate();
  if (state.empty()) return true;  // no answer from the server
  const std::string cls = state.substr(0, 2);
  // 08 connection, 40 transaction rollback (serialization, deadlock), 53 insufficient
  // resources, 57 operator intervention (shutdown, starting up), 58 system (I/O), and
  // 55P03 lock not available.
  return cls == "08" || cls == "40" || cls == "53" || cls == "57" || cls == "58" ||
         state == "55P03";
}

std::string InsertSQL(size_t rows) {
  std::string sql = kInsertRequestHead;
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (int c = 0; c < kInsertColumns; ++c) {
      if (c > 0) sql += ", ";
      sql += "$" + std::to_string(r * kInsertColumns + c + 1);
    }
    sql += ", " + kNextRecordSeq + ")";
  }
  return sql + kInsertConflict;
}

// The row's texts, its body as stored (`body`) and its answer when the batch holds it.
void AddRow(std::vector<Param>& params, const RequestRow& r, const StoredBody& body,
            const RecordOp* answer) {
  for (std::string_view text :
       {std::string_view(r.id), std::string_view(r.timestamp), std::string_view(r.method),
        std::string_view(r.endpoint), std::string_view(r.headers), body.tail,
        std::string_view(r.user_agent), std::string_view(r.content_type), std::string_view(r.model),
        std::string_view(r.original_model), std::string_view(r.routed_model),
        std::string_view(r.user_name), std::string_view(r.instance)}) {
    params.emplace_back(text);
  }
  if (body.base.empty()) {
    params.insert(params.end(), 3, Param());
  } else {
    params.emplace_back(std::string_view(body.base));
    params.emplace_back(body.prefix);
    params.emplace_back(body.suffix);
  }
  params.emplace_back(std::string_view(r.replay_of));
  if (answer != nullptr) {
    params.emplace_back(std::string_view(answer->json));
  } else {
    params.emplace_back();
  }
}

// One query for the batch: the ids go as one parameter, a line each (an id that holds a line
// break counts as not on file).
base::Result<std::unordered_set<std::string>> RowsOnFile(Connection& conn,
                                                         const std::vector<std::string>& ids) {
  std::string lines;
  for (const std::string& id : ids) {
    if (id.find('\n') != std::string::npos) continue;
    if (!lines.empty()) lines += '\n';
    lines += id;
  }
  auto rows = conn.Query(kBodiesOnFile, {std::string_view(lines)});
  if (!rows) return std::unexpected(rows.error());
  std::unordered_set<std::string> found;
  for (int i = 0; i < rows->size(); ++i) found.insert(std::string(rows->Text(i, 0).value_or("")));
  return found;
}

// The operations of a batch by what they write: the rows to insert, each with the last
// answer the batch holds for it (stored with the row, so that it is written once), then the
// last answer and the last grade of every other record, in the order they first came.
struct BatchWrites {
  std::vector<size_t> inserts;
  std::vector<const RecordOp*> folded;  // by insert: its answer, or nullptr
  std::vector<const RecordOp*> answers;
  std::vector<const RecordOp*> grades;
};

BatchWrites SortBatch(std::span<const RecordOp> batch) {
  BatchWrites w;
  std::unordered_map<std::string_view, size_t> inserted;  // id -> index in w.inserts
  std::unordered_map<std::string_view, size_t> answered, graded;
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordOp& op = batch[i];
    if (op.kind == RecordOp::Kind::kInsertRequest) {
      // A row sent twice is stored once, as its first insertion has it.
      if (!inserted.emplace(op.row.id, w.inserts.size()).second) continue;
      w.inserts.push_back(i);
      w.folded.push_back(nullptr);
      continue;
    }
    const bool answer = op.kind == RecordOp::Kind::kSetResponse;
    if (auto row = inserted.find(op.id); answer && row != inserted.end()) {
      w.folded[row->second] = &op;
      continue;
    }
    auto& seen = answer ? answered : graded;
    auto& list = answer ? w.answers : w.grades;
    auto [at, added] = seen.try_emplace(op.id, list.size());
    if (added) {
      list.push_back(&op);
    } else {
      list[at->second] = &op;
    }
  }
  return w;
}

// Sets one column of many records: head + VALUES rows of (id, text) + kValuesOfRecords, in
// statements of at most kRowsPerUpdate rows. The number of rows changed.
base::Result<int64_t> UpdateAll(Connection& conn, const std::string& head,
                                const std::vector<const RecordOp*>& ops) {
  int64_t changed = 0;
  for (size_t at = 0; at < ops.size(); at += kRowsPerUpdate) {
    const size_t rows = std::min(kRowsPerUpdate, ops.size() - at);
    std::string sql = head;
    std::vector<Param> params;
    for (size_t r = 0; r < rows; ++r) {
      sql += r == 0 ? "($" : ", ($";
      sql += std::to_string(2 * r + 1);
      sql += "::text, $";
      sql += std::to_string(2 * r + 2);
      sql += "::text)";
      params.emplace_back(std::string_view(ops[at + r]->id));
      params.emplace_back(std::string_view(ops[at + r]->json));
    }
    auto done = conn.Query(sql + kValuesOfRecords, params);
    if (!done) return std::unexpected(done.error());
    changed += done->Affected();
  }
  return changed;
}

// Writes the batch's operations (SortBatch) with `bodies` for its rows. The number of record
// writes that took a `record_seq` (rows inserted or answered).
base::Result<int64_t> WriteBatch(Connection& conn, std::span<const RecordOp> batch,
                                 const std::vector<StoredBody>& bodies, const BatchWrites& w) {
  int64_t numbered = 0;
  for (size_t at = 0; at < w.inserts.size(); at += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, w.inserts.size() - at);
    std::vector<Param> params;
    for (size_t r = at; r < at + rows; ++r) {
      AddRow(params, batch[w.inserts[r]].row, bodies[w.inserts[r]], w.folded[r]);
    }
    auto done = conn.Query(InsertSQL(rows), params);
    if (!done) return std::unexpected(done.error());
    numbered += done->Affected();
  }
  auto answered = UpdateAll(conn, kUpdateResponses, w.answers);
  if (!answered) return answered;
  if (auto graded = UpdateAll(conn, kUpdateGrades, w.grades); !graded) return graded;
  return numbered + *answered;
}

// A committed batch whose derived data is still to be written.
struct CommittedBatch {
  std::vector<RecordOp> ops;
  int64_t last_seq = 0;  // the number of its last record write; 0 when it wrote none
};

class PostgresRecordBackend final : public RecordBackend {
 public:
  PostgresRecordBackend(ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices,
                        std::string instance, bool write_derived)
      : pool_(pool),
        prices_(std::move(prices)),
        instance_(std::move(instance)),
        write_derived_(write_derived) {}

  CommitStatus CommitBatch(std::span<RecordOp> batch) override {
    auto conn = pool_.Acquire();
    if (!conn) return std::unexpected(CommitError{conn.error(), true});
    Connection& c = **conn;
    if (auto st = c.Exec(kBegin); !st) return Abandon(c, st.error());
    const std::vector<StoredBody> bodies = chains_.Plan(
        batch, [&c](const std::vector<std::string>& ids) { return RowsOnFile(c, ids); });
    if (!c.Healthy()) return Abandon(c, base::Error("lost the connection"));
    auto numbered = WriteBatch(c, batch, bodies, SortBatch(batch));
    if (!numbered) return Abandon(c, numbered.error());
    CommittedBatch done;
    // Only a write that took a number defines the session's current one (an answer whose
    // row is not on file takes none).
    if (*numbered > 0) {
      auto last = c.Query(kLastRecordSeq);
      if (!last) return Abandon(c, last.error());
      done.last_seq = last->Int64(0, 0);
    }
    if (auto st = c.Exec(kCommit); !st) return Abandon(c, st.error());
    chains_.Committed(batch, bodies);
    if (!write_derived_) return {};
    done.ops.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    ReleaseBodies(done.ops);
    deferred_records_ += static_cast<int64_t>(done.ops.size());
    committed_.push_back(std::move(done));
    return {};
  }

  bool HasDeferred() const override { return !committed_.empty(); }
  bool DeferredDue() const override { return !committed_.empty(); }
  int64_t DeferredRecords() const override { return deferred_records_; }

  // The facts of the committed batches, in the order of their operations, and the watermark
  // past them (the summaries follow the facts by triggers), in one commit.
  CommitStatus CommitDeferred(bool) override {
    if (committed_.empty()) return {};
    auto conn = pool_.Acquire();
    if (!conn) return std::unexpected(CommitError{conn.error(), true});
    Connection& c = **conn;
    if (auto st = c.Exec(kBegin); !st) return Abandon(c, st.error());
    int64_t last_seq = 0;
    std::vector<const RecordOp*> ops;
    for (const CommittedBatch& batch : committed_) {
      for (const RecordOp& op : batch.ops) ops.push_back(&op);
      last_seq = std::max(last_seq, batch.last_seq);
    }
    if (auto st = RecordFactsOfBatch(c, ops, *prices_); !st) return Abandon(c, st.error());
    if (last_seq > 0) {
      if (auto st = c.Query(kSetDerivedWatermark, {std::string_view(instance_), last_seq}); !st) {
        return Abandon(c, st.error());
      }
    }
    if (auto st = c.Exec(kCommit); !st) return Abandon(c, st.error());
    committed_.clear();
    deferred_records_ = 0;
    return {};
  }

 private:
  static std::unexpected<CommitError> Abandon(Connection& conn, const base::Error& error) {
    CommitError failed{error, IsTransient(conn)};
    if (conn.Healthy()) (void)conn.Exec(kRollback);
    return std::unexpected(failed);
  }

  ConnectionPool& pool_;
  std::shared_ptr<const config::PriceTable> prices_;
  const std::string instance_;
  const bool write_derived_;
  std::deque<CommittedBatch> committed_;
  int64_t deferred_records_ = 0;
  // The recent bodies new ones are stored after.
  BodyChains chains_;
};

}  // namespace

std::unique_ptr<RecordBackend> NewPostgresRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices, std::string instance,
    bool write_derived) {
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  return std::make_unique<PostgresRecordBackend>(pool, std::move(prices), std::move(instance),
                                                 write_derived);
}

}  // namespace tapwise::store::postgres
