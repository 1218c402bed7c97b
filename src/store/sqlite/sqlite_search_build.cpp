/*
 * Builds and maintains the full-text index of the stored requests, which lives in several files
 * beside the history, each holding the rows of its shard. Rows reach a file in batches, by record
 * write number (IndexRowsPast) or by row key (IndexRowsFrom); both make each entry anew from its
 * stored row through IndexRow and PutSearchEntry. ForgetDeletedRows takes out the entries of
 * deleted requests. The progress is a SearchState that the batch functions advance in memory only,
 * so the caller has to store it with WriteSearchState. Only ResetSearchIndex begins a transaction
 * itself; for the other writes the caller's transaction keeps entries and state together.
 */
#include "store/sqlite/sqlite_search_build.h"

#include <optional>
#include <string_view>
#include <utility>

#include "store/facts_of_op.h"
#include "store/sqlite/sqlite_derived_file.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

// Deleted entries' pages are not zeroed one by one, as in the history (sqlite_pool.cpp): the
// index gives the space of removed entries back and empties its log after (GiveIndexSpaceBack).
const std::string kIndexSettings = DerivedFileSettings("FAST");

// The texts of a stored row's entry; nullopt for a row whose record does not decode.
struct EntryTexts {
  // The id is stored by a statement of its own; the other three are the texts of the full-text
  // entry. The last two stay empty while a request has no response.
  std::string id, new_text, answer_text, tool_inputs;
};

// An error means that the row could not be read; an empty optional means that it is gone or does
// not decode, which IndexRow treats as a row without an entry.
base::Result<std::optional<EntryTexts>> TextsOfRow(Connection& conn, int64_t rowid) {
  auto stored = ReadRowByRowID(conn, rowid);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || !(*stored)->record) return std::optional<EntryTexts>();
  const model::RequestLog& record = *(*stored)->record;
  EntryTexts texts{(*stored)->id, RequestFactsOf(record).last_user_text, "", ""};
  if (record.Response) {
    model::AnswerFacts answer = AnswerFactsOf(*record.Response);
    texts.answer_text = std::move(answer.text);
    texts.tool_inputs = std::move(answer.tool_inputs);
  }
  return std::optional<EntryTexts>(std::move(texts));
}

// The row's entry made from the row, replacing the one its rowid had.
base::Status IndexRow(Connection& conn, int64_t rowid) {
  auto texts = TextsOfRow(conn, rowid);
  if (!texts) return std::unexpected(texts.error());
  // Without usable texts, whatever an earlier pass stored under this row key is removed, so that
  // the index does not answer with texts the row no longer gives.
  if (!*texts) {
    for (const std::string* sql : {&kDeleteSearch, &kDeleteSearchID}) {
      auto del = conn.Prepare(*sql);
      if (!del) return std::unexpected(del.error());
      if (auto st = del->BindInt64(1, rowid); !st) return st;
      if (auto st = del->Run(); !st) return st;
    }
    return {};
  }
  const EntryTexts& t = **texts;
  return PutSearchEntry(conn, rowid, true, t.id, t.new_text, t.answer_text, t.tool_inputs);
}

}  // namespace

// The first shard has no number and the others count from 2: for requests.db, shard 0 is
// requests.db-search and shard 1 is requests.db-search2.
std::string SearchIndexPath(const std::string& history_path, int shard) {
  return history_path + "-search" + (shard == 0 ? "" : std::to_string(shard + 1));
}

namespace {

// A file of the index keeps, as its PRAGMA user_version, how many files the index is split
// into: the rows it holds are those of its number among them. One of another split (files
// from before the split was eight had none) is refused, and so made anew.
base::Status PrepareIndexFile(Connection& conn) {
  auto layout = ReadFileLayout(conn);
  if (!layout) return std::unexpected(layout.error());
  // An empty file takes on the present split; one with content under another number is refused,
  // because its rows were divided differently. Version 0 with content is reported as a split into
  // 4.
  if (layout->version != kSearchShards) {
    if (!layout->empty) {
      return base::Fail(
          "it holds one part of an index split into " +
          (layout->version == 0 ? std::string("4") : std::to_string(layout->version)) +
          " files; the index is now split into " + std::to_string(kSearchShards));
    }
    if (auto st = conn.Exec("PRAGMA user_version = " + std::to_string(kSearchShards)); !st) {
      return st;
    }
  }
  if (auto st = conn.Exec(kSearchIndexSchema); !st) return st;
  // The state is read only to see that it can be, so a file where it cannot fails at opening and
  // not in the middle of a batch.
  if (auto state = ReadSearchState(conn); !state) return std::unexpected(state.error());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Connection>> OpenSearchIndex(const std::string& path,
                                                          const std::string& history_path) {
  const DerivedFile file{.path = path,
                         .settings = kIndexSettings,
                         .prepare = PrepareIndexFile,
                         .what = "The search index",
                         .rebuilt = "built from the stored requests",
                         .failed = "failed to open the search index"};
  return OpenDerivedFile(file, history_path);
}

base::Result<SearchState> ReadSearchState(Connection& conn) {
  auto stmt = conn.Prepare(kSearchState);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  SearchState state;
  // The columns come in the order in which WriteSearchState binds them. A file without a state row
  // gives a default SearchState, not an error.
  if (*row) state = {stmt->Int64(0), stmt->Int64(1), stmt->Int64(2)};
  return state;
}

base::Status WriteSearchState(Connection& conn, const SearchState& state) {
  auto stmt = conn.Prepare(kSetSearchState);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, state.seq); !st) return st;
  if (auto st = stmt->BindInt64(2, state.forgotten); !st) return st;
  if (auto st = stmt->BindInt64(3, state.clears); !st) return st;
  return stmt->Run();
}

// Empties the index and sets its state so that filling starts over. The deletions made so far
// count as handled, since an empty index has no entries to remove for them.
base::Status ResetSearchIndex(Connection& conn) {
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  SearchState state;
  auto forgotten = ReadOneInt(conn, kLastForgotten);
  // When the first read failed, the second is skipped and a 0 stands in for it, so the error
  // reported is the first one. From here on each step runs only if all before it succeeded.
  auto clears = forgotten ? HistoryClears(conn) : base::Result<int64_t>(0);
  base::Status st = forgotten ? base::Status() : base::Status(std::unexpected(forgotten.error()));
  if (st && !clears) st = std::unexpected(clears.error());
  if (st) st = conn.Exec(kDropSearchIndex);
  if (st) st = conn.Exec(kSearchIndexSchema);
  if (st) {
    // The write number is left at its default, so IndexRowsPast goes through the history from the
    // start.
    state.forgotten = *forgotten;
    state.clears = *clears;
    st = WriteSearchState(conn, state);
  }
  if (st) st = conn.Exec("COMMIT");
  // A failed COMMIT comes here as well. The result of the rollback is dropped so that the caller
  // gets the error that caused it.
  if (!st) {
    (void)conn.Exec("ROLLBACK");
    return st;
  }
  // The dropped entries' texts leave the file and the log.
  (void)conn.Exec("VACUUM");
  (void)conn.Exec("PRAGMA main.wal_checkpoint(TRUNCATE)");
  // The reset is already committed, so a failure to shrink the files does not undo or fail it.
  // VACUUM has to come after the COMMIT, as SQLite refuses it inside a transaction.
  return {};
}

// Pass replace as false only for a row key that has no entry yet. Texts and id are written by two
// statements, so a failure between them leaves half an entry unless the caller rolls back.
base::Status PutSearchEntry(Connection& conn, int64_t rowid, bool replace, std::string_view id,
                            std::string_view new_text, std::string_view answer_text,
                            std::string_view tool_inputs) {
  if (replace) {
    // FTS5 takes an entry out by its stored texts; one that is not there costs a lookup.
    auto del = conn.Prepare(kDeleteSearch);
    if (!del) return std::unexpected(del.error());
    if (auto st = del->BindInt64(1, rowid); !st) return st;
    if (auto st = del->Run(); !st) return st;
  }
  auto ins = conn.Prepare(kInsertSearch);
  if (!ins) return std::unexpected(ins.error());
  if (auto st = ins->BindInt64(1, rowid); !st) return st;
  // Parameter 1 is the row key, so the texts take 2, 3 and 4 in the order of the list below.
  int index = 2;
  for (std::string_view text : {new_text, answer_text, tool_inputs}) {
    if (auto st = ins->BindTextInPlace(index++, text); !st) return st;
  }
  if (auto st = ins->Run(); !st) return st;
  auto ids = conn.Prepare(kInsertSearchID);
  if (!ids) return std::unexpected(ids.error());
  if (auto st = ids->BindInt64(1, rowid); !st) return st;
  if (auto st = ids->BindTextInPlace(2, id); !st) return st;
  return ids->Run();
}

// ResetSearchIndex keeps this number in the state, where a later reading can be compared with it.
base::Result<int64_t> HistoryClears(Connection& conn) { return ReadOneInt(conn, kHistoryClears); }

base::Result<int64_t> LastHistorySeq(Connection& conn) { return ReadOneInt(conn, kLastHistorySeq); }

// Indexes up to limit rows of the shard, with write numbers after state.seq and up to through, and
// returns how many it took. The state moves only at the end, so after an error the same batch can
// be run again. The limit has to be at least 1, because a full batch reads its last row.
base::Result<int64_t> IndexRowsPast(Connection& conn, SearchState& state, int64_t through,
                                    int64_t limit, Shard shard) {
  // The rows are collected first, and the block ends the reading statement before IndexRow writes
  // on the same connection.
  std::vector<std::pair<int64_t, int64_t>> rows;  // rowid, record_seq
  {
    auto stmt = conn.Prepare(kHistoryRowsPast);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, state.seq); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindInt64(2, through); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindInt64(3, shard.count); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindInt64(4, shard.index); !st) return std::unexpected(st.error());
    if (auto st = stmt->BindInt64(5, limit); !st) return std::unexpected(st.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.emplace_back(stmt->Int64(0), stmt->Int64(1));
    }
  }
  for (const auto& [rowid, seq] : rows) {
    if (auto st = IndexRow(conn, rowid); !st) return std::unexpected(st.error());
  }
  // A full batch may have left rows behind, so the state stops at its last row; a shorter one has
  // seen them all and jumps to through, even if the last numbers belong to other shards. With
  // state 100, through 180 and limit 50, a batch ending at 150 sets 150, and a next one of 12 rows
  // sets 180.
  const bool more = static_cast<int64_t>(rows.size()) == limit;
  state.seq = more ? rows.back().second : through;
  return static_cast<int64_t>(rows.size());
}

// Walks the rows by key instead of write number and leaves the SearchState alone. The position in
// after moves with each indexed row, so after an error it stands at the last one done; fewer rows
// than limit means the end was reached.
base::Result<int64_t> IndexRowsFrom(Connection& conn, int64_t* after, int64_t limit, Shard shard) {
  auto stmt = conn.Prepare(kHistoryRowsFrom);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, *after); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(2, limit); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(3, shard.count); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(4, shard.index); !st) return std::unexpected(st.error());
  std::vector<int64_t> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back(stmt->Int64(0));
  }
  // The statement lives until the function returns, so its read is ended here before the entries
  // are written.
  stmt->Reset();
  for (int64_t rowid : rows) {
    if (auto st = IndexRow(conn, rowid); !st) return std::unexpected(st.error());
    *after = rowid;
  }
  return static_cast<int64_t>(rows.size());
}

// Returns how many deletions it went through, those of other shards included, so a result below
// limit means that none are left. The changes are added to removed, which the caller has to set
// beforehand.
base::Result<int64_t> ForgetDeletedRows(Connection& conn, SearchState& state, int64_t limit,
                                        Shard shard, int64_t* removed) {
  auto stmt = conn.Prepare(kForgetAfter);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, state.forgotten); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(2, limit); !st) return std::unexpected(st.error());
  int64_t count = 0;
  for (;; ++count) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Moved before the shard is checked, so that deletions belonging to other files are passed too
    // and not read again. After an error the state may therefore be past a row whose entries
    // remain, and must not be stored.
    state.forgotten = stmt->Int64(0);
    if (!shard.Holds(stmt->Int64(1))) continue;
    // The texts first: their statement asks whether the id is still the request's.
    for (const std::string* sql : {&kForgetEntry, &kForgetEntryID}) {
      auto forget = conn.Prepare(*sql);
      if (!forget) return std::unexpected(forget.error());
      if (auto st = forget->BindInt64(1, stmt->Int64(1)); !st) return std::unexpected(st.error());
      if (auto st = forget->BindText(2, stmt->Text(2).value_or("")); !st) {
        return std::unexpected(st.error());
      }
      if (auto st = forget->Run(); !st) return std::unexpected(st.error());
      *removed += conn.Changes();
    }
  }
  return count;
}

// Call it outside a transaction, where the checkpoint can run. The vacuum comes first because the
// pages it moves go through the log, which the checkpoint then empties. Errors are ignored, as
// only space is at stake, and main keeps both to the index's own file.
void GiveIndexSpaceBack(Connection& conn) {
  (void)conn.Exec("PRAGMA main.incremental_vacuum");
  (void)conn.Exec("PRAGMA main.wal_checkpoint(TRUNCATE)");
}

}  // namespace tapwise::store::sqlite
