#include "store/sqlite_record_backend.h"

#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "store/body_chains.h"
#include "store/body_sql.h"
#include "store/sqlite_batch_facts.h"
#include "store/sqlite_pool.h"
#include "store/sqlite_request_sql.h"
#include "store/sqlite_search_writes.h"

namespace tapwise::store::sqlite {
namespace {

// When the entries of requests waiting for their answers are written without them.
constexpr size_t kWaitingBytes = size_t{64} << 20;
constexpr auto kWaitingAge = std::chrono::seconds(60);

// What may pass: a lock held by another connection or process, a full or failing disk, a
// file that cannot be opened or written right now, memory.
bool IsTransient(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

CommitError ErrorOf(Connection& conn, const base::Error& error) {
  return CommitError{error, IsTransient(sqlite3_extended_errcode(conn.raw()))};
}

base::Status BindAll(Statement& stmt, std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view text : texts) {
    if (auto st = stmt.BindTextInPlace(index++, text); !st) return st;
  }
  return {};
}

base::Status RunCached(Connection& conn, const std::string& sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->Run();
}

// Binds what a body's stored form (body_codec.h) builds on at `index` (body_base),
// `index + 1` (body_prefix) and `index + 2` (body_suffix): NULL for a whole body.
base::Status BindBodyBase(Statement& stmt, int index, const StoredBody& stored) {
  if (stored.base.empty()) {
    for (int i = index; i < index + 3; ++i) {
      if (auto st = stmt.BindNull(i); !st) return st;
    }
    return {};
  }
  if (auto st = stmt.BindTextInPlace(index, stored.base); !st) return st;
  if (auto st = stmt.BindInt64(index + 1, stored.prefix); !st) return st;
  return stmt.BindInt64(index + 2, stored.suffix);
}

base::Result<std::unordered_set<std::string>> RowsOnFile(Connection& conn,
                                                         const std::vector<std::string>& ids) {
  std::unordered_set<std::string> found;
  for (const std::string& id : ids) {
    auto stmt = conn.Prepare(kBodyOnFile);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindTextInPlace(1, id); !st) return std::unexpected(st.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) found.insert(id);
  }
  return found;
}

// Runs one operation; `answer`, for an insertion, is the response queued for the same row
// in the same batch, stored with it instead of by an update that rewrites the row; `body`
// is an insertion's body as stored.
base::Status Apply(Connection& conn, const RecordOp& op, const RecordOp* answer,
                   const StoredBody& body) {
  const std::string* sql = answer != nullptr ? &kInsertAnsweredRequest : &kInsertRequest;
  if (op.kind == RecordOp::Kind::kSetResponse) sql = &kUpdateResponse;
  if (op.kind == RecordOp::Kind::kSetGrade) sql = &kUpdateGrade;
  auto stmt = conn.Prepare(*sql);
  if (!stmt) return std::unexpected(stmt.error());
  base::Status bound;
  if (op.kind == RecordOp::Kind::kInsertRequest) {
    const RequestRow& r = op.row;
    bound = BindAll(*stmt, {r.id, r.timestamp, r.method, r.endpoint, r.headers, body.tail,
                            r.user_agent, r.content_type, r.model, r.original_model, r.routed_model,
                            r.user_name, r.instance});
    if (bound) bound = BindBodyBase(*stmt, 14, body);
    if (bound) bound = stmt->BindTextInPlace(17, r.replay_of);
    if (bound && answer != nullptr) bound = stmt->BindTextInPlace(18, answer->json);
  } else {
    bound = BindAll(*stmt, {op.json, op.id});
  }
  if (!bound) return bound;
  return stmt->Run();
}

class SQLiteRecordBackend final : public RecordBackend {
 public:
  SQLiteRecordBackend(ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices)
      : pool_(pool), prices_(std::move(prices)) {}

  CommitStatus CommitBatch(std::span<const RecordOp> batch) override {
    auto writer = pool_.Writer();
    if (!writer) return std::unexpected(CommitError{writer.error(), true});
    Connection& conn = **writer;
    // Both statements prepared once, like those of the operations.
    if (auto st = RunCached(conn, kBeginImmediate); !st) {
      return std::unexpected(ErrorOf(conn, st.error()));
    }
    FoldResponses(batch);
    rowids_.assign(batch.size(), 0);
    const std::vector<StoredBody> bodies = chains_.Plan(
        batch, [&conn](const std::vector<std::string>& ids) { return RowsOnFile(conn, ids); });
    for (size_t i = 0; i < batch.size(); ++i) {
      if (folded_[i]) continue;
      if (auto st = Apply(conn, batch[i], answers_[i], bodies[i]); !st) {
        return Abandon(conn, st.error());
      }
      if (batch[i].kind == RecordOp::Kind::kInsertRequest) {
        rowids_[i] = sqlite3_last_insert_rowid(conn.raw());
      }
    }
    // The facts follow their rows; a failure there leaves the rows as written.
    SearchWrites search;
    RecordFactsOfBatch(
        conn, BatchView{batch, answers_, folded_, rowids_}, *prices_,
        [](const base::Error& error) { base::Logger::Standard().Log("⚠️ " + error.message()); },
        waiting_, search);
    if (auto st = RunCached(conn, kCommit); !st) return Abandon(conn, st.error());
    chains_.Committed(batch, bodies);
    if (waiting_.empty()) waiting_since_ = std::chrono::steady_clock::now();
    search.MoveUnansweredTo(waiting_);
    return {};
  }

  // The entries of requests still waiting for their answers.
  bool HasDeferred() const override { return !waiting_.empty(); }

  // Answers that never come (their records dropped) leave nothing waiting for long.
  bool DeferredDue() const override {
    return waiting_.bytes() >= kWaitingBytes ||
           (!waiting_.empty() && std::chrono::steady_clock::now() - waiting_since_ >= kWaitingAge);
  }

  // The entries of the requests still waiting for their answers, written now (a reader wants
  // them searchable); their answers then replace them.
  CommitStatus CommitDeferred() override {
    if (waiting_.empty()) return {};
    auto writer = pool_.Writer();
    if (!writer) return std::unexpected(CommitError{writer.error(), true});
    Connection& conn = **writer;
    if (auto st = RunCached(conn, kBeginImmediate); !st) {
      return std::unexpected(ErrorOf(conn, st.error()));
    }
    if (auto st = waiting_.Flush(conn); !st) return Abandon(conn, st.error());
    if (auto st = RunCached(conn, kCommit); !st) return Abandon(conn, st.error());
    return {};
  }

 private:
  // Pairs each insertion with the last response queued for its row after it in the batch;
  // those responses are then folded into their insertions.
  void FoldResponses(std::span<const RecordOp> batch) {
    answers_.assign(batch.size(), nullptr);
    folded_.assign(batch.size(), 0);
    inserted_.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const RecordOp& op = batch[i];
      if (op.kind == RecordOp::Kind::kInsertRequest) {
        inserted_[op.row.id] = i;
      } else if (op.kind == RecordOp::Kind::kSetResponse) {
        auto it = inserted_.find(op.id);
        if (it == inserted_.end()) continue;
        // A later response for the same row replaces an earlier one, as its update would.
        answers_[it->second] = &op;
        folded_[i] = 1;
      }
    }
  }

  static std::unexpected<CommitError> Abandon(Connection& conn, const base::Error& error) {
    CommitError failed = ErrorOf(conn, error);
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(failed);
  }

  ConnectionPool& pool_;
  std::shared_ptr<const config::PriceTable> prices_;
  std::unordered_map<std::string_view, size_t> inserted_;
  std::vector<const RecordOp*> answers_;
  std::vector<char> folded_;
  std::vector<int64_t> rowids_;
  // The recent bodies new ones are stored after.
  BodyChains chains_;
  // The full-text entries of requests whose answers have not come yet, and since when some
  // have been waiting.
  SearchWrites waiting_;
  std::chrono::steady_clock::time_point waiting_since_;
};

}  // namespace

std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices) {
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  return std::make_unique<SQLiteRecordBackend>(pool, std::move(prices));
}

}  // namespace tapwise::store::sqlite
