#include "store/sqlite/sqlite_record_backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "store/body_chains.h"
#include "store/body_sql.h"
#include "store/facts_of_op.h"
#include "store/sqlite/sqlite_batch_facts.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_search_index.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {
namespace {

// The operations whose derived data one commit writes, at least one batch's.
constexpr size_t kDerivedOpsPerCommit = 256;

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

// Runs one operation, the record's write number `seq`; `answer`, for an insertion, is the
// response queued for the same row in the same batch, stored with it instead of by an update
// that rewrites the row; `body` is an insertion's body as stored.
base::Status Apply(Connection& conn, const RecordOp& op, const RecordOp* answer,
                   const StoredBody& body, int64_t seq) {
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
    if (bound) bound = stmt->BindInt64(18, seq);
    if (bound && answer != nullptr) bound = stmt->BindTextInPlace(19, answer->json);
  } else if (op.kind == RecordOp::Kind::kSetResponse) {
    bound = stmt->BindTextInPlace(1, op.json);
    if (bound) bound = stmt->BindInt64(2, seq);
    if (bound) bound = stmt->BindTextInPlace(3, op.id);
  } else {
    bound = BindAll(*stmt, {op.json, op.id});
  }
  if (!bound) return bound;
  return stmt->Run();
}

base::Result<int64_t> ReadInt64(Connection& conn, const std::string& sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int64(0) : int64_t{0};
}

// A committed batch whose derived data is still to be written.
struct CommittedBatch {
  std::vector<RecordOp> ops;
  std::vector<int64_t> answer_of;  // by operation: the index of its folded answer, or -1
  std::vector<char> folded;
  std::vector<int64_t> rowids;
  std::vector<int64_t> seqs;  // by operation: its record's write number, or 0
  int64_t last_seq = 0;
};

class SQLiteRecordBackend final : public RecordBackend {
 public:
  SQLiteRecordBackend(ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices,
                      SearchIndex* index, bool write_derived)
      : pool_(pool), prices_(std::move(prices)), index_(index), write_derived_(write_derived) {}

  CommitStatus CommitBatch(std::span<RecordOp> batch) override {
    CommittedBatch done;
    std::vector<StoredBody> bodies;
    CommitStatus committed = InTransaction([&](Connection& conn) -> base::Status {
      auto last = ReadInt64(conn, kLastRecordSeq);
      if (!last) return std::unexpected(last.error());
      FoldResponses(batch, done);
      done.rowids.assign(batch.size(), 0);
      done.seqs.assign(batch.size(), 0);
      done.last_seq = *last;
      bodies = chains_.Plan(
          batch, [&conn](const std::vector<std::string>& ids) { return RowsOnFile(conn, ids); });
      for (size_t i = 0; i < batch.size(); ++i) {
        if (done.folded[i]) continue;
        const RecordOp* answer = done.answer_of[i] < 0 ? nullptr : &batch[done.answer_of[i]];
        if (batch[i].kind != RecordOp::Kind::kSetGrade) done.seqs[i] = ++done.last_seq;
        if (auto st = Apply(conn, batch[i], answer, bodies[i], done.seqs[i]); !st) return st;
        if (batch[i].kind == RecordOp::Kind::kInsertRequest) {
          done.rowids[i] = sqlite3_last_insert_rowid(conn.raw());
        }
      }
      return {};
    });
    if (!committed) return committed;
    chains_.Committed(batch, bodies);
    if (!write_derived_) return {};
    done.ops.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    ReleaseBodies(done.ops);
    deferred_records_ += static_cast<int64_t>(batch.size());
    committed_.push_back(std::move(done));
    return {};
  }

  bool HasDeferred() const override { return !committed_.empty(); }
  bool DeferredDue() const override { return !committed_.empty(); }
  int64_t DeferredRecords() const override { return deferred_records_; }

  CommitStatus CommitDeferred(bool everything) override {
    (void)everything;  // all that is left is due
    if (committed_.empty()) return {};
    return DeriveCommitted();
  }

 private:
  // Pairs each insertion with the last response queued for its row after it in the batch;
  // those responses are then folded into their insertions.
  void FoldResponses(std::span<const RecordOp> batch, CommittedBatch& done) {
    done.answer_of.assign(batch.size(), -1);
    done.folded.assign(batch.size(), 0);
    inserted_.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const RecordOp& op = batch[i];
      if (op.kind == RecordOp::Kind::kInsertRequest) {
        inserted_[op.row.id] = i;
      } else if (op.kind == RecordOp::Kind::kSetResponse) {
        auto it = inserted_.find(op.id);
        if (it == inserted_.end()) continue;
        // A later response for the same row replaces an earlier one, as its update would.
        done.answer_of[it->second] = static_cast<int64_t>(i);
        done.folded[i] = 1;
      }
    }
  }

  // Runs `body` in one IMMEDIATE transaction on the writer connection: committed when it
  // succeeds, rolled back when it fails.
  CommitStatus InTransaction(const std::function<base::Status(Connection&)>& body) {
    auto writer = pool_.Writer();
    if (!writer) return std::unexpected(CommitError{writer.error(), true});
    Connection& conn = **writer;
    // Both statements prepared once, like those of the operations.
    if (auto st = RunCached(conn, kBeginImmediate); !st) {
      return std::unexpected(ErrorOf(conn, st.error()));
    }
    if (auto st = body(conn); !st) return Abandon(conn, st.error());
    if (auto st = RunCached(conn, kCommit); !st) return Abandon(conn, st.error());
    return {};
  }

  // The derived data of the oldest committed batches, some hundred operations, and the
  // watermark past them, in one commit: a record that waits for its commit meanwhile waits
  // for no more than that. The texts their facts gathered then go to the full-text index's
  // own writer.
  CommitStatus DeriveCommitted() {
    SearchWrites search;
    size_t batches = 0;
    size_t ops = 0;
    while (batches < committed_.size() && (batches == 0 || ops < kDerivedOpsPerCommit)) {
      ops += committed_[batches++].ops.size();
    }
    const int64_t derived = committed_[batches - 1].last_seq;
    const int64_t forgotten = index_ != nullptr ? index_->Forgotten() : 0;
    CommitStatus committed = InTransaction([&](Connection& conn) -> base::Status {
      for (size_t i = 0; i < batches; ++i) WriteFactsOf(conn, committed_[i], search);
      if (forgotten > dropped_forgotten_) {
        if (auto st = DropForgotten(conn, forgotten); !st) return st;
      }
      return SetWatermark(conn, derived);
    });
    if (!committed) {
      seq_of_row_.clear();
      return committed;
    }
    dropped_forgotten_ = std::max(dropped_forgotten_, forgotten);
    if (index_ != nullptr) index_->Hand(std::move(search), seq_of_row_, derived);
    seq_of_row_.clear();
    committed_.erase(committed_.begin(), committed_.begin() + static_cast<std::ptrdiff_t>(batches));
    deferred_records_ -= static_cast<int64_t>(ops);
    return {};
  }

  // The facts of one committed batch; what they gather for the full-text index joins
  // `search`, whose texts the later batches' answers complete.
  void WriteFactsOf(Connection& conn, const CommittedBatch& batch, SearchWrites& search) {
    answers_.assign(batch.ops.size(), nullptr);
    for (size_t i = 0; i < batch.ops.size(); ++i) {
      if (batch.answer_of[i] >= 0) answers_[i] = &batch.ops[batch.answer_of[i]];
    }
    // A failure of one operation's facts leaves the others' and is reported.
    RecordFactsOfBatch(
        conn, BatchView{batch.ops, answers_, batch.folded, batch.rowids}, *prices_,
        [](const base::Error& error) { base::Logger::Standard().Log("⚠️ " + error.message()); },
        search);
    for (size_t i = 0; i < batch.ops.size(); ++i) {
      if (batch.rowids[i] != 0) seq_of_row_[batch.rowids[i]] = batch.seqs[i];
    }
  }

  // The deleted rows whose entries the index has taken out are forgotten here too.
  static base::Status DropForgotten(Connection& conn, int64_t forgotten) {
    auto stmt = conn.Prepare(kDropForgotten);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, forgotten); !st) return st;
    return stmt->Run();
  }

  static base::Status SetWatermark(Connection& conn, int64_t seq) {
    auto stmt = conn.Prepare(kSetDerivedWatermark);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, seq); !st) return st;
    return stmt->Run();
  }

  static std::unexpected<CommitError> Abandon(Connection& conn, const base::Error& error) {
    CommitError failed = ErrorOf(conn, error);
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(failed);
  }

  ConnectionPool& pool_;
  std::shared_ptr<const config::PriceTable> prices_;
  SearchIndex* const index_;
  const bool write_derived_;
  std::unordered_map<std::string_view, size_t> inserted_;
  std::vector<const RecordOp*> answers_;
  std::deque<CommittedBatch> committed_;
  int64_t deferred_records_ = 0;           // the operations of committed_
  int64_t dropped_forgotten_ = 0;          // search_forget is dropped up to this
  std::map<int64_t, int64_t> seq_of_row_;  // the rows of the batches being derived
  // The recent bodies new ones are stored after.
  BodyChains chains_;
};

}  // namespace

std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(
    ConnectionPool& pool, std::shared_ptr<const config::PriceTable> prices, SearchIndex* index,
    bool write_derived) {
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  return std::make_unique<SQLiteRecordBackend>(pool, std::move(prices), index, write_derived);
}

}  // namespace tapwise::store::sqlite
