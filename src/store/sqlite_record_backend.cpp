#include "store/sqlite_record_backend.h"

#include <sqlite3.h>

#include "store/sqlite_pool.h"
#include "store/sqlite_request_sql.h"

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

base::Status Apply(Connection& conn, const RecordOp& op) {
  const std::string* sql = &kInsertRequest;
  if (op.kind == RecordOp::Kind::kSetResponse) sql = &kUpdateResponse;
  if (op.kind == RecordOp::Kind::kSetGrade) sql = &kUpdateGrade;
  auto stmt = conn.Prepare(*sql);
  if (!stmt) return std::unexpected(stmt.error());
  base::Status bound;
  if (op.kind == RecordOp::Kind::kInsertRequest) {
    const RequestRow& r = op.row;
    bound = BindAll(*stmt, {r.id, r.timestamp, r.method, r.endpoint, r.headers, r.body,
                            r.user_agent, r.content_type, r.model, r.original_model, r.routed_model,
                            r.user_name, r.instance});
  } else {
    bound = BindAll(*stmt, {op.json, op.id});
  }
  if (!bound) return bound;
  return stmt->Run();
}

class SQLiteRecordBackend final : public RecordBackend {
 public:
  explicit SQLiteRecordBackend(ConnectionPool& pool) : pool_(pool) {}

  CommitStatus CommitBatch(std::span<const RecordOp> batch) override {
    auto writer = pool_.Writer();
    if (!writer) return std::unexpected(CommitError{writer.error(), true});
    Connection& conn = **writer;
    if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) {
      return std::unexpected(ErrorOf(conn, st.error()));
    }
    for (const RecordOp& op : batch) {
      if (auto st = Apply(conn, op); !st) return Abandon(conn, st.error());
    }
    if (auto st = conn.Exec("COMMIT"); !st) return Abandon(conn, st.error());
    return {};
  }

 private:
  static std::unexpected<CommitError> Abandon(Connection& conn, const base::Error& error) {
    CommitError failed = ErrorOf(conn, error);
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(failed);
  }

  ConnectionPool& pool_;
};

}  // namespace

std::unique_ptr<RecordBackend> NewSQLiteRecordBackend(ConnectionPool& pool) {
  return std::make_unique<SQLiteRecordBackend>(pool);
}

}  // namespace tapwise::store::sqlite
