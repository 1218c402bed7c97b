/*
 * Keeps the facts derived from the history in a SQLite file of their own beside it, and tracks how
 * far they follow the history. Opening goes through OpenDerivedFile, with PrepareFactsFile
 * deciding whether a file is kept, filled with tables or refused. MigrateHistory moves the facts
 * out of an older history before the schema step that drops them there. After that, progress lives
 * in the one state row: its numbers are compared with ReadHistoryMarks, ForgetDeletedFacts
 * advances one of them in memory, and WriteFactsState stores it. RowsBetween and RowsThrough list
 * history rows by write number.
 */
#include "store/sqlite/sqlite_facts_file.h"

#include <set>
#include <string_view>

#include "store/sqlite/sqlite_derived_file.h"
#include "store/sqlite/sqlite_facts_file_sql.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

// A new file gets the tables; one of this layout is kept; any other is refused (and so made
// anew).
base::Status PrepareFactsFile(Connection& conn) {
  auto layout = ReadFileLayout(conn);
  if (!layout) return std::unexpected(layout.error());
  if (layout->version == kFactsFileVersion) return {};
  // SQLite reports version 0 for a file whose user_version was never set, so 0 counts as new only
  // when the file is also empty.
  if (layout->version != 0 || !layout->empty) {
    return base::Fail("the file holds facts of layout " + std::to_string(layout->version) +
                      ", this version writes layout " + std::to_string(kFactsFileVersion));
  }
  // The tables and the version number land together, so a file marked with this version has all
  // its tables. A half-made one could not be completed by running the schema again: its ALTER
  // TABLE steps fail on columns that exist.
  return InImmediateTransaction(conn, [&]() -> base::Status {
    if (auto st = conn.Exec(kFactsFileSchema); !st) return st;
    return conn.Exec("PRAGMA user_version = " + std::to_string(kFactsFileVersion));
  });
}

base::Result<std::vector<int64_t>> RowIDs(Statement& stmt) {
  std::vector<int64_t> rows;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back(stmt.Int64(0));
  }
  stmt.Reset();
  return rows;
}

}  // namespace

std::string FactsFilePath(const std::string& history_path) { return history_path + "-facts"; }

base::Result<std::unique_ptr<Connection>> OpenFactsFile(const std::string& history_path) {
  const DerivedFile file{.path = FactsFilePath(history_path),
                         // The facts hold previews of the prompts: what a delete takes is
                         // zeroed.
                         .settings = DerivedFileSettings("ON"),
                         .prepare = PrepareFactsFile,
                         .what = "The facts file",
                         .rebuilt = "filled from the stored requests",
                         .failed = "failed to open the facts file"};
  return OpenDerivedFile(file, history_path);
}

namespace {

// The facts the history holds, copied into the facts' file in one transaction of the
// history's writer, the file attached meanwhile.
base::Status CopyFactsOut(Connection& history, const std::string& history_path) {
  // Opening first makes sure the tables are there, as ATTACH alone would create an empty file. The
  // connection lives only for this if statement and is gone before the history's writer attaches
  // the file.
  if (auto facts = OpenFactsFile(history_path); !facts) return std::unexpected(facts.error());
  auto attach = history.Prepare("ATTACH DATABASE ? AS moved");
  if (!attach) return std::unexpected(attach.error());
  if (auto st = attach->BindText(1, FactsFilePath(history_path)); !st) return st;
  if (auto st = attach->Run(); !st) return st;
  // The status is held, not returned, so that the detach runs after a failure too. The copy
  // empties the target tables first, so repeating it leaves no duplicates.
  base::Status st = InImmediateTransaction(history, [&] { return history.Exec(kCopyFactsOut); });
  (void)history.Exec("DETACH DATABASE moved");
  return st;
}

}  // namespace

base::Status MigrateHistory(Connection& history, const std::string& history_path) {
  auto version = SchemaVersion(history);
  if (!version) return std::unexpected(version.error());
  // Facts sit inside the history from version 3 to 12. One at version 9 is first brought to 12,
  // the layout the SELECT * copy relies on, then copied, and only then taken through the step to
  // 13 that drops its tables. A failed copy returns before that step, so the history still has its
  // facts for another try.
  if (*version >= 3 && *version <= kLastVersionWithFactsInside) {
    if (auto st =
            MigrateSchema(history, history_path, Migrations().first(kLastVersionWithFactsInside));
        !st) {
      return st;
    }
    if (auto st = CopyFactsOut(history, history_path); !st) {
      return base::Fail(st.error(),
                        "failed to move the request facts to " + FactsFilePath(history_path));
    }
  }
  if (auto st = MigrateSchema(history, history_path); !st) return st;
  if (auto facts = OpenFactsFile(history_path); !facts) return std::unexpected(facts.error());
  return {};
}

base::Result<std::optional<FactsState>> ReadFactsState(Connection& conn) {
  auto stmt = conn.Prepare(kFactsState);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // No row is not an error: a file just made or reset has the table but no state yet.
  if (!*row) return std::optional<FactsState>();
  FactsState state{stmt->Int64(0), stmt->Int64(1), stmt->Int64(2),
                   std::string(stmt->Text(3).value_or(""))};
  stmt->Reset();
  return std::optional<FactsState>(state);
}

// Overwrites all four columns, even with lower numbers, so the caller passes the whole state and
// not just what changed.
base::Status WriteFactsState(Connection& conn, const FactsState& state) {
  auto stmt = conn.Prepare(kSetFactsState);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, state.seq); !st) return st;
  if (auto st = stmt->BindInt64(2, state.forgotten); !st) return st;
  if (auto st = stmt->BindInt64(3, state.clears); !st) return st;
  if (auto st = stmt->BindText(4, state.history); !st) return st;
  return stmt->Run();
}

base::Status ResetFactsFile(Connection& conn) {
  return InImmediateTransaction(conn, [&]() -> base::Status {
    // Dropping the tables takes their indexes and triggers along, which lets the schema's plain
    // CREATE statements succeed again. The user_version stays as it was.
    if (auto st = conn.Exec(kDropFactsFile); !st) return st;
    return conn.Exec(kFactsFileSchema);
  });
}

// The marks come from separate queries, so they describe one moment only inside a transaction.
base::Result<HistoryMarks> ReadHistoryMarks(Connection& conn) {
  auto last = LastHistorySeq(conn);
  if (!last) return std::unexpected(last.error());
  auto forgotten = ReadOneInt(conn, kLastForgotten);
  if (!forgotten) return std::unexpected(forgotten.error());
  auto clears = HistoryClears(conn);
  if (!clears) return std::unexpected(clears.error());
  auto token = conn.Prepare(kHistoryToken);
  if (!token) return std::unexpected(token.error());
  auto row = token->Step();
  if (!row) return std::unexpected(row.error());
  // The query gives one row even when the history has no token, then with an empty text, so a
  // missing row needs no check.
  HistoryMarks marks{*last, *forgotten, *clears, std::string(token->Text(0).value_or(""))};
  token->Reset();
  return marks;
}

namespace {

base::Status ForgetRow(Connection& conn, int64_t rowid, std::string_view id,
                       std::set<std::string>& sessions) {
  auto session = conn.Prepare(kSessionOfFacts);
  if (!session) return std::unexpected(session.error());
  if (auto st = session->BindInt64(1, rowid); !st) return st;
  if (auto st = session->BindText(2, id); !st) return st;
  auto found = session->Step();
  if (!found) return std::unexpected(found.error());
  // The rowid may by now belong to another request. If row 7 was deleted as "a" and holds the
  // facts of "b", nothing matches and the work ends here; the Agent calls are deleted by rowid
  // alone and would otherwise be lost for "b".
  if (!*found) return {};
  if (auto name = session->Text(0)) sessions.emplace(*name);
  session->Reset();
  auto facts = conn.Prepare(kForgetFacts);
  if (!facts) return std::unexpected(facts.error());
  if (auto st = facts->BindInt64(1, rowid); !st) return st;
  if (auto st = facts->BindText(2, id); !st) return st;
  if (auto st = facts->Run(); !st) return st;
  auto calls = conn.Prepare(kForgetAgentCalls);
  if (!calls) return std::unexpected(calls.error());
  if (auto st = calls->BindInt64(1, rowid); !st) return st;
  return calls->Run();
}

}  // namespace

// Moves state.forgotten only in memory: the caller stores it with WriteFactsState in the same
// transaction as the deletes. After an error it may already have moved past rows whose facts
// remain, so that state must not be stored.
base::Result<int64_t> ForgetDeletedFacts(Connection& conn, FactsState& state, int64_t limit) {
  struct Deleted {
    int64_t rowid;
    std::string id;
  };
  std::vector<Deleted> deleted;
  {
    auto stmt = conn.Prepare(kForgetAfter);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, state.forgotten); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindInt64(2, limit); !st) return std::unexpected(st.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      state.forgotten = stmt->Int64(0);
      deleted.push_back({stmt->Int64(1), std::string(stmt->Text(2).value_or(""))});
    }
    stmt->Reset();
  }
  // A set, so that a session losing many rows is summed once, after all the deletes.
  std::set<std::string> sessions;
  for (const Deleted& d : deleted) {
    if (auto st = ForgetRow(conn, d.rowid, d.id, sessions); !st) return std::unexpected(st.error());
  }
  // If a session of 3 requests loses 2, the delete trigger leaves a count of 1 and this sets its
  // times from the remaining row. With no rows left, GROUP BY yields nothing and the row the
  // trigger removed is not made again.
  for (const std::string& session : sessions) {
    auto stmt = conn.Prepare(kSumSessionAgain);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindText(1, session); !st) return std::unexpected(st.error());
    if (auto st = stmt->Run(); !st) return std::unexpected(st.error());
  }
  return static_cast<int64_t>(deleted.size());
}

base::Result<std::map<int64_t, int64_t>> RowsBetween(Connection& conn, int64_t after,
                                                     int64_t through, int64_t limit) {
  auto stmt = conn.Prepare(kRowsBetween);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, after); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(2, through); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(3, limit); !st) return std::unexpected(st.error());
  std::map<int64_t, int64_t> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The map is ordered by rowid, not by write. With after 10 and limit 2, rowid 9 written at 11
    // and rowid 5 at 14 come out as 5, 9; to go on, pass the largest write number, 14, not the
    // last entry's.
    rows[stmt->Int64(0)] = stmt->Int64(1);
  }
  stmt->Reset();
  return rows;
}

// Includes `through` itself, keeps the order of the writes and has no limit. Rows without a
// record_seq are left out, since NULL matches no comparison.
base::Result<std::vector<int64_t>> RowsThrough(Connection& conn, int64_t through) {
  auto stmt = conn.Prepare(kRowsThrough);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, through); !st) return std::unexpected(st.error());
  return RowIDs(*stmt);
}

}  // namespace tapwise::store::sqlite
