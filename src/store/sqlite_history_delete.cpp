/*
 * Deletes stored requests in limited batches and gives the freed disk space back. Both delete
 * functions pass their SQL and values to one helper, which runs them and drops the pending search
 * marks of the vanished rows in the same transaction. The prune target calls these functions on
 * the pool's writer, leased anew for each call. Deleting only moves pages to SQLite's free list;
 * the file shrinks when GiveSpaceBack runs on a database in incremental auto-vacuum mode, which
 * UseIncrementalVacuum sets up.
 */
#include "store/sqlite_history_delete.h"

#include "store/sqlite_pool.h"
#include "store/sqlite_session_queries.h"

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

// Runs `sql` (which deletes from requests) with its values in one transaction, with the
// pending search entries of the deleted rows. The rows deleted.
base::Result<int64_t> DeleteInTransaction(Connection& conn, const std::string& sql,
                                          const SqlValues& values) {
  // Declared first so that it is destroyed last: zeroing stays on until the COMMIT or ROLLBACK
  // below has run, and an early return restores FAST too.
  SecureDelete zeroed(conn);
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  auto stmt = conn.Prepare(sql);
  base::Status st = stmt ? BindAll(*stmt, values) : std::unexpected(stmt.error());
  if (st) st = stmt->Run();
  // Read before the next DELETE, which would replace the count with its own.
  const int64_t deleted = st ? conn.Changes() : 0;
  if (st && deleted > 0) {
    st = conn.Exec(
        "DELETE FROM search_pending WHERE request_rowid NOT IN (SELECT rowid FROM requests)");
  }
  if (st) st = conn.Exec("COMMIT");
  if (!st) {
    (void)conn.Exec("ROLLBACK");
    return std::unexpected(st.error());
  }
  return deleted;
}

// Zero stands for a failed read or an empty result as well as for a real zero.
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
  base::Result<int64_t> UsedBytes() override { return OnWriter(sqlite::UsedBytes); }
  void GiveSpaceBack() override {
    (void)OnWriter([](Connection& c) -> base::Result<int64_t> {
      sqlite::GiveSpaceBack(c);
      return 0;
    });
  }

 private:
  template <class F>
  base::Result<int64_t> OnWriter(F&& run) {
    // Held until `run` returns, so other users of the writer can get in between two batches.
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

// Placeholders and values are appended in step, so their order must match: with `before` and
// `user` set, the values are before, user, limit. The LIMIT sits in a subquery because stock
// SQLite takes none on DELETE itself. An empty scope deletes nothing, even when a user is given.
base::Result<int64_t> DeleteBatch(Connection& conn, const DeleteScope& scope,
                                  const std::string& user, int64_t limit) {
  if (scope.empty()) return 0;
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
  return DeleteInTransaction(conn,
                             "DELETE FROM requests WHERE rowid IN (SELECT r.rowid FROM requests r" +
                                 where + " ORDER BY r.rowid LIMIT ?)",
                             values);
}

base::Result<int64_t> DeleteOldest(Connection& conn, int64_t limit) {
  return DeleteInTransaction(
      conn,
      "DELETE FROM requests WHERE rowid IN (SELECT rowid FROM requests ORDER BY rowid LIMIT ?)",
      {SqlValue(limit)});
}

// Free pages don't count: 1000 pages with 200 free at 4096 bytes give 3276800.
base::Result<int64_t> UsedBytes(Connection& conn) {
  auto pages = conn.Int64Column("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  const int64_t count = pages->empty() ? 0 : pages->front();
  return (count - Pragma(conn, "freelist_count")) * Pragma(conn, "page_size");
}

// The vacuum comes first, so that the checkpoint carries its changes into the main file before
// emptying the log.
void GiveSpaceBack(Connection& conn) {
  (void)conn.Exec("PRAGMA incremental_vacuum");
  (void)conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Must run outside a transaction, since VACUUM fails inside one. On a database without auto-vacuum
// the new mode takes effect only through that rebuild, so a file above `rebuild_limit` bytes is
// left as it is and false returned.
base::Result<bool> UseIncrementalVacuum(Connection& conn, int64_t rebuild_limit) {
  constexpr int64_t kIncremental = 2;
  if (Pragma(conn, "auto_vacuum") == kIncremental) return true;
  if (Pragma(conn, "page_count") * Pragma(conn, "page_size") > rebuild_limit) return false;
  if (auto st = conn.Exec("PRAGMA auto_vacuum = INCREMENTAL"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = conn.Exec("VACUUM"); !st) return std::unexpected(st.error());
  return Pragma(conn, "auto_vacuum") == kIncremental;
}

}  // namespace tapwise::store::sqlite
