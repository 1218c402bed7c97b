#include "store/sqlite/sqlite_record_backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/body_chains.h"
#include "store/body_sql.h"
#include "store/request_columns.h"
#include "store/sqlite/sqlite_batch_facts.h"
#include "store/sqlite/sqlite_columns.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_facts_writer.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_search_index.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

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
  const std::string* sql = &kInsertRequest;
  if (op.kind == RecordOp::Kind::kSetResponse) sql = &kUpdateResponse;
  if (op.kind == RecordOp::Kind::kSetGrade) sql = &kUpdateGrade;
  auto stmt = conn.Prepare(*sql);
  if (!stmt) return std::unexpected(stmt.error());
  base::Status bound;
  if (op.kind == RecordOp::Kind::kInsertRequest) {
    bound = BindColumns(*stmt, kRequestColumns, RequestInsert{op.row, body, seq, answer});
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

class SQLiteRecordBackend final : public RecordBackend {
 public:
  SQLiteRecordBackend(ConnectionPool& pool, FactsWriter* facts, SearchIndex* index)
      : pool_(pool), facts_(facts), index_(index) {}

  CommitStatus CommitBatch(std::span<RecordOp> batch) override {
    CommittedBatch done;
    std::vector<StoredBody> bodies;
    const int64_t forgotten = LetGo();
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
      if (forgotten > dropped_forgotten_) return DropForgotten(conn, forgotten);
      return {};
    });
    if (!committed) return committed;
    dropped_forgotten_ = std::max(dropped_forgotten_, forgotten);
    chains_.Committed(batch, bodies);
    if (facts_ == nullptr) return {};
    done.ops.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    ReleaseBodies(done.ops);
    facts_->Hand(std::move(done));
    return {};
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

  // The last deleted row both the full-text index and the facts have let go: the history
  // may forget it.
  int64_t LetGo() const {
    if (facts_ == nullptr) return 0;
    const int64_t facts = facts_->Forgotten();
    return index_ != nullptr ? std::min(facts, index_->Forgotten()) : facts;
  }

  // The deleted rows whose entries the index has taken out are forgotten here too.
  static base::Status DropForgotten(Connection& conn, int64_t forgotten) {
    auto stmt = conn.Prepare(kDropForgotten);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, forgotten); !st) return st;
    return stmt->Run();
  }

  static std::unexpected<CommitError> Abandon(Connection& conn, const base::Error& error) {
    CommitError failed = ErrorOf(conn, error);
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(failed);
  }

  ConnectionPool& pool_;
  FactsWriter* const facts_;
  SearchIndex* const index_;
  std::unordered_map<std::string_view, size_t> inserted_;
  int64_t dropped_forgotten_ = 0;  // search_forget is dropped up to this
  // The recent bodies new ones are stored after.
  BodyChains chains_;
};

}  // namespace

std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(ConnectionPool& pool, FactsWriter* facts,
                                                      SearchIndex* index) {
  return std::make_unique<SQLiteRecordBackend>(pool, facts, index);
}

}  // namespace tapwise::store::sqlite
