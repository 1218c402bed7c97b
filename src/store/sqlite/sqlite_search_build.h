// The steps of the full-text index's writer (sqlite_search_index.h) that read the history
// itself: opening the index file (made anew when missing or unreadable), its state, entries
// made from the stored rows, and the entries of deleted rows taken out. Each runs on the
// index's connection, where the history is attached read-only as `history`, inside the
// caller's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// How far the index has got (sqlite_search_sql.h).
struct SearchState {
  static constexpr int64_t kUnbuilt = -1;
  int64_t seq = kUnbuilt;  // the watermark; kUnbuilt while a build from every row is due
  int64_t forgotten = 0;   // the last deleted row (search_forget) taken out
  int64_t clears = 0;      // the history's clears the index was built again for
};

// One file of the index: the rows whose rowid % count is `index`.
struct Shard {
  int index = 0;
  int count = 1;
  bool Holds(int64_t rowid) const { return rowid % count == index; }
};

// The path of shard `shard` of the index beside the history at `history_path`:
// `<history_path>-search`, then `-search2`, ...
std::string SearchIndexPath(const std::string& history_path, int shard = 0);

// Opens the index at `path` with the history at `history_path` attached. A file that is
// missing or not a database is made anew (logged), in incremental auto-vacuum: the index is
// then built from every row.
base::Result<std::unique_ptr<Connection>> OpenSearchIndex(const std::string& path,
                                                          const std::string& history_path);

base::Result<SearchState> ReadSearchState(Connection& conn);
base::Status WriteSearchState(Connection& conn, const SearchState& state);

// Drops every entry and starts the state over (a build from every row is then due), as of
// the history's forgotten rows and clears now. Not in a transaction of the caller's: the
// freed pages are given back and the log emptied, so that no entry's text is left in the
// file.
base::Status ResetSearchIndex(Connection& conn);

// Writes the entry of `rowid` for request `id`, in place of the one the rowid had (looked for
// when `replace`). The texts are bound in place: they must outlive the call.
base::Status PutSearchEntry(Connection& conn, int64_t rowid, bool replace, std::string_view id,
                            std::string_view new_text, std::string_view answer_text,
                            std::string_view tool_inputs);

// The history's numbers the state is compared with.
base::Result<int64_t> HistoryClears(Connection& conn);
base::Result<int64_t> LastHistorySeq(Connection& conn);

// Entries for at most `limit` of the shard's rows with record writes in (state.seq, through], made
// from the rows as stored; the watermark moves to the last of them, or to `through` once none is
// left. The number of rows.
base::Result<int64_t> IndexRowsPast(Connection& conn, SearchState& state, int64_t through,
                                    int64_t limit, Shard shard);

// Entries for at most `limit` of the shard's rows after rowid `*after` (a build from every row),
// `*after` moved past them. The number of rows.
base::Result<int64_t> IndexRowsFrom(Connection& conn, int64_t* after, int64_t limit, Shard shard);

// Takes out the shard's entries of at most `limit` rows deleted after state.forgotten (an
// entry of the same rowid made for a later request stays), state.forgotten moved past them
// (the other shards' rows among them included). The number of rows looked at.
base::Result<int64_t> ForgetDeletedRows(Connection& conn, SearchState& state, int64_t limit,
                                        Shard shard, int64_t* removed);

// The pages the removed entries freed are handed back to the file system and the log is
// emptied (tried once), so that their texts are left in neither.
void GiveIndexSpaceBack(Connection& conn);

}  // namespace tapwise::store::sqlite
