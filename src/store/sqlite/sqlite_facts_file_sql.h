// The SQL texts of the facts' file beside the history (`<db_path>-facts`): the request facts,
// the Agent calls and the session sums, which are derived data. They are written by a thread
// of their own (sqlite_facts_writer.h), so that the history's writer commits records alone,
// and rebuilt from the history's rows whenever the file is missing, unreadable or behind.
//
// The history keeps the rows it deleted (`search_forget`) until both the full-text index and
// the facts have let them go, and counts its clears; the state row says how far the facts
// have got with both, and with the records (the watermark).
#pragma once

#include <string>
#include <string_view>

#include "store/sqlite/sqlite_facts_sql.h"

namespace tapwise::store::sqlite {

// The name the facts' file is attached under on the history's connections.
inline constexpr std::string_view kFactsSchemaName = "facts";

// The layout of the facts' file, by PRAGMA user_version. A file of another version is
// made anew and filled from the rows.
inline constexpr int kFactsFileVersion = 1;

// The tables as the history's migrations left them at version 12, where they lived in the
// history file, and the state row.
inline const std::string kFactsFileSchema =
    kFactsTable +
    "ALTER TABLE request_facts ADD COLUMN user_name TEXT;\n"
    "ALTER TABLE request_facts ADD COLUMN failure_reason TEXT;\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_facts_id ON request_facts(id);\n"
    "CREATE INDEX IF NOT EXISTS idx_facts_message ON request_facts(message_id);\n" +
    kFactsUserSessionIndex + kFactsCoveringIndexes + kAgentCallsSchema + kSessionTotalsTable +
    IncrementalSessionSums(ErrorCondition) + DeleteSumsTrigger(ErrorCondition) +
    "CREATE TABLE IF NOT EXISTS derived_state (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tseq INTEGER NOT NULL,\n"
    "\tforgotten INTEGER NOT NULL,\n"
    "\tclears INTEGER NOT NULL,\n"
    "\thistory TEXT NOT NULL\n"
    ");\n";
inline const std::string kDropFactsFile =
    "DROP TABLE IF EXISTS agent_calls; DROP TABLE IF EXISTS session_totals; DROP TABLE IF "
    "EXISTS request_facts; DROP TABLE IF EXISTS derived_state;";

inline const std::string kFactsState =
    "SELECT seq, forgotten, clears, history FROM derived_state WHERE id = 1";
inline const std::string kSetFactsState =
    "INSERT INTO derived_state (id, seq, forgotten, clears, history) VALUES (1, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, forgotten = excluded.forgotten, "
    "clears = excluded.clears, history = excluded.history";
// The history's own name, made once at random: the facts of another history (a history file
// replaced while its facts' file stayed) are told by it.
inline const std::string kHistoryToken =
    "SELECT COALESCE((SELECT token FROM history.history_token WHERE id = 1), '')";

// A clear: every row of facts goes (the session sums first, so that the trigger that takes a
// deleted row off its session's sums finds nothing to update).
inline const std::string kClearFacts =
    "DELETE FROM session_totals; DELETE FROM agent_calls; DELETE FROM request_facts;";
// The rows whose facts were written before the facts saw a clear (a clear deletes them all):
// those the history still holds were stored after it.
inline const std::string kRowsThrough =
    "SELECT rowid FROM requests WHERE record_seq <= ? ORDER BY record_seq";
// At most ?3 rows with record writes in (?1, ?2], in order of their writes: the records whose
// hand-over was dropped, read again from the rows.
inline const std::string kRowsBetween =
    "SELECT rowid, record_seq FROM requests WHERE record_seq > ?1 AND record_seq <= ?2 ORDER BY "
    "record_seq LIMIT ?3";

// A deleted row's facts, while they are that request's, and its session.
inline const std::string kSessionOfFacts =
    "SELECT session_id FROM request_facts WHERE request_rowid = ?1 AND id = ?2";
inline const std::string kForgetFacts =
    "DELETE FROM request_facts WHERE request_rowid = ?1 AND id = ?2";
inline const std::string kForgetAgentCalls = "DELETE FROM agent_calls WHERE request_rowid = ?";
// A session's sums taken again after rows of it were deleted: the trigger takes a deleted
// row's counts off, but cannot know the session's new first and last times.
inline const std::string kSumSessionAgain = "INSERT OR REPLACE INTO session_totals " +
                                            SessionSums(ErrorCondition) + "? GROUP BY f.session_id";

// The last history version that keeps the facts in the history file: before the step to 13
// they are copied, as they are, into the facts' file attached as `moved` (its columns are in
// the same order), with the watermark, the deleted rows and the clears they are up to.
inline constexpr int kLastVersionWithFactsInside = 12;
inline const std::string kCopyFactsOut =
    "DELETE FROM moved.session_totals; DELETE FROM moved.agent_calls; "
    "DELETE FROM moved.request_facts; DELETE FROM moved.derived_state;\n"
    "INSERT INTO moved.request_facts SELECT * FROM main.request_facts;\n"
    "INSERT INTO moved.agent_calls SELECT * FROM main.agent_calls;\n"
    // The facts' insertions summed their sessions again: the sums are taken as they were.
    "DELETE FROM moved.session_totals;\n"
    "INSERT INTO moved.session_totals SELECT * FROM main.session_totals;\n"
    // The history's name is given at version 13: the facts take it at their first start.
    "INSERT INTO moved.derived_state (id, seq, forgotten, clears, history) VALUES (1, "
    "COALESCE((SELECT seq FROM main.derived_watermark WHERE id = 1), 0), COALESCE((SELECT "
    "MAX(seq) FROM main.search_forget), 0), COALESCE((SELECT clears FROM main.search_clears WHERE "
    "id = 1), 0), '');\n";

// History schema version 13: the facts, the Agent calls and the session sums leave the
// history file for a file of their own (copied there first, kCopyFactsOut). The watermark
// goes with them; the history keeps the highest record write number it gave, and gets a name
// of its own that its facts' file keeps.
inline const std::string kFactsFileMove =
    "UPDATE request_keys SET last_record_seq = MAX(last_record_seq, COALESCE((SELECT seq FROM "
    "derived_watermark WHERE id = 1), 0)) WHERE id = 1;\n"
    "DROP TRIGGER IF EXISTS requests_facts_delete;\n"
    "CREATE TRIGGER requests_facts_delete AFTER DELETE ON requests BEGIN\n"
    "\tINSERT INTO search_forget (request_rowid, id) VALUES (old.rowid, old.id);\n"
    "END;\n"
    "DROP TABLE IF EXISTS agent_calls;\n"
    "DROP TABLE IF EXISTS session_totals;\n"
    "DROP TABLE IF EXISTS request_facts;\n"
    "DROP TABLE IF EXISTS derived_watermark;\n"
    "CREATE TABLE history_token (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\ttoken TEXT NOT NULL\n"
    ");\n"
    "INSERT INTO history_token (id, token) VALUES (1, lower(hex(randomblob(16))));\n";

}  // namespace tapwise::store::sqlite
