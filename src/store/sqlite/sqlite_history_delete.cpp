/*
 * Deletes rows of the requests table in batches and hands the freed space back. Both public
 * deletes only build a SELECT of rowids; DeleteInTransaction keeps its result in a temp table,
 * makes whole the bodies that build on those rows, then deletes and commits. That order matters,
 * since a body can only be rebuilt while its base is still there. SQLitePruneTarget runs the same
 * functions on the pool's writer connection, and the remaining functions measure and shrink the
 * file.
 */
#include "store/sqlite/sqlite_history_delete.h"

#include "store/body_codec.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_session_queries.h"

namespace tapwise::store::sqlite {
namespace {

// While it is set, the pages freed by a delete are zeroed: the history's writer otherwise
// runs with FAST, which leaves freed overflow pages (long bodies) as they were.
class SecureDelete {
 public:
  explicit SecureDelete(Connection& conn) : conn_(conn) {
    (void)conn_.Exec("PRAGMA secure_delete = ON");
  }
  ~SecureDelete() { (void)conn_.Exec("PRAGMA secure_delete = FAST"); }
  SecureDelete(const SecureDelete&) = delete;
  SecureDelete& operator=(const SecureDelete&) = delete;

 private:
  Connection& conn_;
};

// The rows of one batch, chosen before anything is deleted.
constexpr std::string_view kBatchTable =
    "CREATE TEMP TABLE IF NOT EXISTS delete_batch (request_rowid INTEGER PRIMARY KEY);"
    "DELETE FROM delete_batch;";

base::Status Run(Connection& conn, const std::string& sql, const SqlValues& values = {}) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = BindAll(*stmt, values); !st) return st;
  return stmt->Run();
}

// The rows outside the batch whose bodies build on a row of it get their bodies back whole,
// so that no stored body loses the bytes it builds on.
base::Status KeepDependentBodiesWhole(Connection& conn) {
  struct Dependent {
    std::string id;
    StoredPiece stored;
  };
  // Collected in full before any update: the updates below set body_base to NULL, the column this
  // query selects by, which could disturb a cursor still open on it.
  std::vector<Dependent> dependents;
  {
    // With row 2 built on 1 and row 3 on 2, a batch of {1} gives row 2 only: row 3 keeps its link,
    // as the text of row 2 stays the same. A batch of {1, 2} gives row 3, and row 2 is left out
    // because it goes itself.
    auto stmt = conn.Prepare(
        "SELECT id, body, body_base, body_prefix, body_suffix FROM requests WHERE body_base IN "
        "(SELECT id FROM requests WHERE rowid IN (SELECT request_rowid FROM delete_batch)) AND "
        "rowid NOT IN (SELECT request_rowid FROM delete_batch)");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      StoredPiece piece{std::string(stmt->Text(1).value_or("")), std::nullopt, stmt->Int64(3),
                        stmt->Int64(4)};
      if (auto base = stmt->Text(2)) piece.base = std::string(*base);
      dependents.push_back({std::string(stmt->Text(0).value_or("")), std::move(piece)});
    }
  }
  sqlite3* handle = conn.raw();
  for (const Dependent& d : dependents) {
    auto body = RebuildBody(
        d.stored, [handle](std::string_view base) { return ReadBodyChain(handle, base); });
    if (!body) return std::unexpected(body.error());
    if (auto st = Run(conn,
                      "UPDATE requests SET body = ?, body_base = NULL, body_prefix = NULL, "
                      "body_suffix = NULL WHERE id = ?",
                      {SqlValue(std::move(*body)), SqlValue(d.id)});
        !st) {
      return st;
    }
  }
  return {};
}

// Deletes the rows `select` (a SELECT of rowids of requests, with its values) gives, in one
// transaction, the bodies that build on them kept whole first. Their derived data goes after
// them: the schema's trigger lists them for the facts' and the full-text index's writers.
// The rows deleted.
base::Result<int64_t> DeleteInTransaction(Connection& conn, const std::string& select,
                                          const SqlValues& values) {
  // Made before BEGIN, so that its destructor runs after COMMIT or ROLLBACK and the setting covers
  // the whole transaction; a failed BEGIN puts FAST back too.
  SecureDelete zeroed(conn);
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  int64_t deleted = 0;
  // The temp table stays on the connection between calls, so it is emptied first. From here each
  // step runs only while `st` is still good.
  base::Status st = conn.Exec(kBatchTable);
  if (st) st = Run(conn, "INSERT INTO delete_batch " + select, values);
  if (st) st = KeepDependentBodiesWhole(conn);
  if (st)
    st = Run(conn, "DELETE FROM requests WHERE rowid IN (SELECT request_rowid FROM delete_batch)");
  if (st) deleted = conn.Changes();
  if (st) st = conn.Exec("COMMIT");
  // A failed COMMIT can leave the transaction open as well, and the connection must not go back to
  // the pool in that state. The error returned is the first one, not that of the ROLLBACK.
  if (!st) {
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return deleted;
}

int64_t Pragma(Connection& conn, const std::string& name) {
  auto values = conn.Int64Column("PRAGMA " + name);
  return values && !values->empty() ? values->front() : 0;
}

class SQLitePruneTarget final : public PruneTarget {
 public:
  explicit SQLitePruneTarget(ConnectionPool& pool) : pool_(pool) {}

  base::Result<int64_t> DeleteOlderThan(const std::string& before, int64_t limit) override {
    return OnWriter([&](Connection& c) { return DeleteBatch(c, {.before = before}, "", limit); });
  }
  base::Result<int64_t> DeleteOldest(int64_t limit) override {
    return OnWriter([&](Connection& c) { return sqlite::DeleteOldest(c, limit); });
  }
  base::Result<HistorySize> Size() override {
    auto lease = pool_.Writer();
    if (!lease) return std::unexpected(lease.error());
    auto bytes = UsedBytes(**lease);
    if (!bytes) return std::unexpected(bytes.error());
    auto count = (*lease)->Int64Column("SELECT COUNT(*) FROM requests");
    if (!count) return std::unexpected(count.error());
    return HistorySize{*bytes, count->empty() ? 0 : count->front()};
  }
  void GiveSpaceBack() override {
    (void)OnWriter([](Connection& c) -> base::Result<int64_t> {
      sqlite::GiveSpaceBack(c);
      return 0;
    });
  }

 private:
  // The lease lasts until `run` has returned. `run` must not ask the pool for the writer again:
  // the lease holds its mutex, which is not recursive.
  template <class F>
  base::Result<int64_t> OnWriter(F&& run) {
    auto lease = pool_.Writer();
    if (!lease) return std::unexpected(lease.error());
    return run(**lease);
  }

  ConnectionPool& pool_;
};

}  // namespace

std::unique_ptr<PruneTarget> NewSQLitePruneTarget(ConnectionPool& pool) {
  return std::make_unique<SQLitePruneTarget>(pool);
}

base::Result<int64_t> DeleteBatch(Connection& conn, const DeleteScope& scope,
                                  const std::string& user, int64_t limit) {
  // Without this an empty scope would match every row, or every row of `user`.
  if (scope.empty()) return 0;
  // `WHERE 1` lets each condition start with AND. Values are added in the order of their
  // placeholders, the limit last: `before` with a user binds the time, the user, then the limit.
  std::string where = " WHERE 1";
  SqlValues values;
  if (!scope.before.empty()) {
    where += " AND r.timestamp < ?";
    values.emplace_back(scope.before);
  }
  if (!scope.session.empty()) {
    where += " AND r.rowid IN (SELECT request_rowid FROM request_facts WHERE session_id = ?)";
    values.emplace_back(scope.session);
  }
  if (!user.empty()) {
    where += " AND r.user_name = ?";
    values.emplace_back(user);
  }
  values.emplace_back(limit);
  return DeleteInTransaction(
      conn, "SELECT r.rowid FROM requests r" + where + " ORDER BY r.rowid LIMIT ?", values);
}

// SQLite reads a negative LIMIT as no limit, so `limit` must not be below 0, here or in
// DeleteBatch.
base::Result<int64_t> DeleteOldest(Connection& conn, int64_t limit) {
  return DeleteInTransaction(conn, "SELECT rowid FROM requests ORDER BY rowid LIMIT ?",
                             {SqlValue(limit)});
}

base::Result<int64_t> UsedBytes(Connection& conn) {
  auto pages = conn.Int64Column("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  const int64_t count = pages->empty() ? 0 : pages->front();
  // For example, 1000 pages of 4096 bytes with 200 free give 800 * 4096 = 3276800. Freed pages
  // drop out at once, before the file itself shrinks.
  return (count - Pragma(conn, "freelist_count")) * Pragma(conn, "page_size");
}

// The vacuum comes first because its own page changes go to the log, which the checkpoint then
// copies and truncates.
void GiveSpaceBack(Connection& conn) {
  (void)conn.Exec("PRAGMA main.incremental_vacuum");
  (void)conn.Exec("PRAGMA main.wal_checkpoint(TRUNCATE)");
}

base::Result<bool> UseIncrementalVacuum(Connection& conn, int64_t rebuild_limit) {
  constexpr int64_t kIncremental = 2;
  if (Pragma(conn, "auto_vacuum") == kIncremental) return true;
  if (Pragma(conn, "page_count") * Pragma(conn, "page_size") > rebuild_limit) return false;
  if (auto st = conn.Exec("PRAGMA auto_vacuum = INCREMENTAL"); !st) {
    return std::unexpected(st.error());
  }
  // In a file that already has tables the new mode may only take hold once VACUUM rebuilds it.
  // VACUUM fails inside a transaction, so `conn` must have none open.
  if (auto st = conn.Exec("VACUUM"); !st) return std::unexpected(st.error());
  return Pragma(conn, "auto_vacuum") == kIncremental;
}

}  // namespace tapwise::store::sqlite
