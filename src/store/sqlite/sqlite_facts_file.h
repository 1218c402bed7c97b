// The facts' file beside the history (sqlite_facts_file_sql.h): opening it (made anew when
// missing, unreadable or of another layout), its state, and the steps of its writer that
// read the history itself. Each runs on the facts' connection, where the history is attached
// read-only as `history` (its tables are found there by their plain names), inside the
// caller's transaction unless it says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// How far the facts have got.
struct FactsState {
  int64_t seq = 0;        // the watermark: every record write up to it has its facts
  int64_t forgotten = 0;  // the last deleted row (search_forget) whose facts are out
  int64_t clears = 0;     // the history's clears the facts were emptied for
  std::string history;    // the name of the history they are of ("": not known yet)
};

// `<history_path>-facts`.
std::string FactsFilePath(const std::string& history_path);

base::Result<std::unique_ptr<Connection>> OpenFactsFile(const std::string& history_path);

// Brings the history on `history` (its writer) to the latest schema, with its facts' file
// beside it. A history from before the facts had a file of their own has them copied there as
// they are, with how far they had got, before the history lets go of them.
base::Status MigrateHistory(Connection& history, const std::string& history_path);

// The state; nullopt while the file has never been filled from the history.
base::Result<std::optional<FactsState>> ReadFactsState(Connection& conn);
base::Status WriteFactsState(Connection& conn, const FactsState& state);
// Drops every table and makes them anew, empty and without a state (not in a transaction
// of the caller's).
base::Status ResetFactsFile(Connection& conn);

// The history's numbers the state is compared with.
struct HistoryMarks {
  int64_t last_seq = 0;   // the last record write number given
  int64_t forgotten = 0;  // the last deleted row listed
  int64_t clears = 0;
  std::string token;  // its name
};
base::Result<HistoryMarks> ReadHistoryMarks(Connection& conn);

// The deleted rows after state.forgotten, at most `limit`: their facts and Agent calls go,
// and the sums of their sessions are taken again; state.forgotten moves past them. The number
// of rows looked at.
base::Result<int64_t> ForgetDeletedFacts(Connection& conn, FactsState& state, int64_t limit);

// At most `limit` rows whose last record writes are in (after, through], in order of their
// writes: by rowid, the write number.
base::Result<std::map<int64_t, int64_t>> RowsBetween(Connection& conn, int64_t after,
                                                     int64_t through, int64_t limit);
// The rowids of the rows whose last record writes are up to `through`.
base::Result<std::vector<int64_t>> RowsThrough(Connection& conn, int64_t through);

}  // namespace tapwise::store::sqlite
