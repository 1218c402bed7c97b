// The SQL texts of the request facts: a narrow table beside `requests` (one row per request,
// keyed by its rowid), the Agent calls each answer made, and the full-text index over what
// is new in each request. Every value is bound with a ? placeholder.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "store/column_table.h"
#include "store/facts_columns.h"
#include "store/sqlite/sqlite_columns.h"

namespace tapwise::store::sqlite {

// Whether a row of facts (`r`: a row name with its dot, such as "new.", or "") counts as an
// error. Up to schema version 6: an answered status outside 2xx.
inline std::string StatusErrorCondition(const std::string& r) {
  return "(" + r + "status_code IS NOT NULL AND (" + r + "status_code < 200 OR " + r +
         "status_code > 299))";
}
// From version 9: also every request that ended with a failure (no upstream answer, a cut
// stream, an interrupted one), whatever status its client got.
inline std::string ErrorCondition(const std::string& r) {
  return "(" + r + "failure_reason IS NOT NULL OR " + StatusErrorCondition(r) + ")";
}
using RowCondition = std::string (*)(const std::string&);

// The sums of each session, kept by triggers on request_facts so that the session listing
// reads one row per session instead of grouping every request. A written row of facts sums
// its session again (from the covering session index); a deleted one is taken off the sums.
inline std::string SessionSums(RowCondition error) {
  return "SELECT f.session_id, MIN(f.timestamp), MAX(f.timestamp), MAX(f.request_rowid), "
         "COUNT(*), SUM(CASE WHEN " +
         error("f.") +
         " THEN 1 ELSE 0 END), TOTAL(f.input_tokens), TOTAL(f.output_tokens), "
         "TOTAL(f.cache_read_tokens), TOTAL(f.cache_creation_tokens), TOTAL(f.cost_usd), "
         "SUM(CASE WHEN f.cost_usd IS NULL AND f.input_tokens IS NOT NULL THEN 1 ELSE 0 END) "
         "FROM request_facts f WHERE f.session_id = ";
}
inline const std::string kSessionSums = SessionSums(StatusErrorCondition);

// Takes a deleted row of facts off its session's sums.
inline std::string DeleteSumsTrigger(RowCondition error) {
  return "CREATE TRIGGER IF NOT EXISTS facts_delete_sums AFTER DELETE ON request_facts "
         "WHEN old.session_id IS NOT NULL BEGIN\n"
         "\tUPDATE session_totals SET requests = requests - 1, errors = errors - (CASE WHEN " +
         error("old.") +
         " THEN 1 ELSE 0 END), input_tokens = input_tokens - COALESCE(old.input_tokens, 0), "
         "output_tokens = output_tokens - COALESCE(old.output_tokens, 0), cache_read_tokens = "
         "cache_read_tokens - COALESCE(old.cache_read_tokens, 0), cache_creation_tokens = "
         "cache_creation_tokens - COALESCE(old.cache_creation_tokens, 0), cost_usd = cost_usd - "
         "COALESCE(old.cost_usd, 0), unpriced = unpriced - (CASE WHEN old.cost_usd IS NULL AND "
         "old.input_tokens IS NOT NULL THEN 1 ELSE 0 END) WHERE session_id = old.session_id;\n"
         "\tDELETE FROM session_totals WHERE session_id = old.session_id AND requests <= 0;\n"
         "END;\n";
}

// The table of the session sums and its listing index.
inline const std::string kSessionTotalsTable =
    "CREATE TABLE IF NOT EXISTS session_totals (\n"
    "\tsession_id TEXT PRIMARY KEY,\n"
    "\tfirst_time TEXT,\n"
    "\tlast_time TEXT,\n"
    "\tlast_rowid INTEGER,\n"
    "\trequests INTEGER NOT NULL,\n"
    "\terrors INTEGER NOT NULL,\n"
    "\tinput_tokens INTEGER NOT NULL,\n"
    "\toutput_tokens INTEGER NOT NULL,\n"
    "\tcache_read_tokens INTEGER NOT NULL,\n"
    "\tcache_creation_tokens INTEGER NOT NULL,\n"
    "\tcost_usd REAL NOT NULL,\n"
    "\tunpriced INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_session_totals_last ON session_totals(last_time DESC, "
    "last_rowid DESC);\n";
inline const std::string kSessionTotalsSchema =
    kSessionTotalsTable +
    "CREATE TRIGGER IF NOT EXISTS facts_insert_sums AFTER INSERT ON request_facts "
    "WHEN new.session_id IS NOT NULL BEGIN\n"
    "\tINSERT OR REPLACE INTO session_totals " +
    kSessionSums +
    "new.session_id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS facts_update_sums AFTER UPDATE ON request_facts BEGIN\n"
    "\tDELETE FROM session_totals WHERE session_id = old.session_id;\n"
    "\tINSERT OR REPLACE INTO session_totals " +
    kSessionSums +
    "old.session_id GROUP BY f.session_id;\n"
    "\tINSERT OR REPLACE INTO session_totals " +
    kSessionSums +
    "new.session_id GROUP BY f.session_id;\n"
    "END;\n" +
    DeleteSumsTrigger(StatusErrorCondition);

// What one row of facts (`row`: new or old) adds to each of its session's sums, by column.
inline std::vector<std::pair<std::string, std::string>> SessionShares(const std::string& row,
                                                                      RowCondition error) {
  const std::string r = row + ".";
  return {
      {"errors", "(CASE WHEN " + error(r) + " THEN 1 ELSE 0 END)"},
      {"input_tokens", "COALESCE(" + r + "input_tokens, 0)"},
      {"output_tokens", "COALESCE(" + r + "output_tokens, 0)"},
      {"cache_read_tokens", "COALESCE(" + r + "cache_read_tokens, 0)"},
      {"cache_creation_tokens", "COALESCE(" + r + "cache_creation_tokens, 0)"},
      {"cost_usd", "COALESCE(" + r + "cost_usd, 0)"},
      {"unpriced", "(CASE WHEN " + r + "cost_usd IS NULL AND " + r +
                       "input_tokens IS NOT NULL THEN 1 ELSE 0 END)"},
  };
}

// The shares of the new row, as values: "e1, e2, ...".
inline std::string NewSessionShares(RowCondition error) {
  std::string out;
  for (const auto& [column, share] : SessionShares("new", error)) out += ", " + share;
  return out;
}

// Each sum plus what the new row adds, or (with `less_old`) minus what the old one added.
inline std::string AddedSessionShares(bool less_old, RowCondition error) {
  std::string out;
  const auto added = SessionShares(less_old ? "new" : "excluded", error);
  const auto taken = SessionShares("old", error);
  for (size_t i = 0; i < added.size(); ++i) {
    const std::string& column = added[i].first;
    out += (i ? ", " : "") + column + " = " + column + " + " +
           (less_old ? added[i].second + " - " + taken[i].second : "excluded." + column);
  }
  return out;
}

// The rows whose full-text entries are still to be written (sqlite_search_writes.h).
inline const std::string kSearchPendingSchema =
    "CREATE TABLE IF NOT EXISTS search_pending (request_rowid INTEGER PRIMARY KEY);\n";

// The watermark of the derived data (facts, Agent calls, full-text entries, session sums):
// each write of a record (a new row, its answer) gives the row the next `record_seq`, and
// every record up to the watermark has its derived data written. The rows past it are
// derived again at start. The marks of search_pending become sequence numbers past the
// watermark, so their entries are made again.
inline const std::string kDerivedWatermarkSchema =
    "ALTER TABLE requests ADD COLUMN record_seq INTEGER;\n"
    "CREATE INDEX IF NOT EXISTS idx_requests_record_seq ON requests(record_seq);\n"
    "CREATE TABLE IF NOT EXISTS derived_watermark (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tseq INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO derived_watermark (id, seq) VALUES (1, 0);\n"
    "UPDATE requests SET record_seq = rowid WHERE rowid IN (SELECT request_rowid FROM "
    "search_pending);\n"
    "DROP TABLE IF EXISTS search_pending;\n";
// The first sequence number free for a record: past every row's, past the watermark and
// past those of the rows deleted (request_keys). The largest is read from the end of the
// index; a scan of the table would read every row's body on the way to its last column.
inline const std::string kLastRecordSeq =
    "SELECT MAX(COALESCE((SELECT MAX(record_seq) FROM requests), 0), "
    "COALESCE((SELECT last_record_seq FROM request_keys WHERE id = 1), 0))";
// Read and written where the facts' file is the main database (sqlite_facts_file.h).
inline const std::string kDerivedWatermark =
    "SELECT COALESCE((SELECT seq FROM derived_state WHERE id = 1), 0)";
inline const std::string kSetDerivedWatermark =
    "UPDATE derived_state SET seq = MAX(seq, ?) WHERE id = 1";
inline const std::string kRowsPastWatermark =
    "SELECT rowid, record_seq FROM requests WHERE record_seq > ? ORDER BY record_seq";
inline const std::string kRowOwner = "SELECT 1 FROM requests WHERE rowid = ? AND id = ?";
inline const std::string kFactsRowOwner =
    "SELECT 1 FROM request_facts WHERE request_rowid = ? AND id = ?";

// The session sums kept by adding each row's share instead of summing the session again:
// a row of facts costs the same in a session of ten thousand requests as in one of ten. A
// new row adds its share; an update that keeps the row in its session at its time adds the
// difference of its shares; one that moves it (rare: a backfill) sums both sessions again.
inline std::string IncrementalSessionSums(RowCondition error) {
  return "DROP TRIGGER IF EXISTS facts_insert_sums;\n"
         "DROP TRIGGER IF EXISTS facts_update_sums;\n"
         "CREATE TRIGGER facts_insert_sums AFTER INSERT ON request_facts "
         "WHEN new.session_id IS NOT NULL BEGIN\n"
         "\tINSERT INTO session_totals (session_id, first_time, last_time, last_rowid, requests, "
         "errors, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd, "
         "unpriced) VALUES (new.session_id, new.timestamp, new.timestamp, new.request_rowid, 1" +
         NewSessionShares(error) +
         ")\n"
         "\tON CONFLICT(session_id) DO UPDATE SET "
         "first_time = CASE WHEN excluded.first_time IS NOT NULL AND (first_time IS NULL OR "
         "excluded.first_time < first_time) THEN excluded.first_time ELSE first_time END, "
         "last_time = CASE WHEN excluded.last_time IS NOT NULL AND (last_time IS NULL OR "
         "excluded.last_time > last_time) THEN excluded.last_time ELSE last_time END, "
         "last_rowid = MAX(COALESCE(last_rowid, excluded.last_rowid), excluded.last_rowid), "
         "requests = requests + 1, " +
         AddedSessionShares(false, error) +
         ";\n"
         "END;\n"
         "CREATE TRIGGER facts_update_sums AFTER UPDATE ON request_facts "
         "WHEN new.session_id IS NOT NULL AND old.session_id IS new.session_id AND "
         "old.timestamp IS new.timestamp AND old.request_rowid = new.request_rowid BEGIN\n"
         "\tUPDATE session_totals SET " +
         AddedSessionShares(true, error) +
         " WHERE session_id = new.session_id;\n"
         "END;\n"
         "CREATE TRIGGER facts_move_sums AFTER UPDATE ON request_facts "
         "WHEN old.session_id IS NOT new.session_id OR old.timestamp IS NOT new.timestamp OR "
         "old.request_rowid <> new.request_rowid BEGIN\n"
         // Deleted first and inserted plainly: inside a statement that has an upsert of its own
         // (the facts' insertion), SQLite would turn INSERT OR REPLACE into a plain insertion.
         "\tDELETE FROM session_totals WHERE session_id IN (old.session_id, new.session_id);\n"
         "\tINSERT INTO session_totals " +
         SessionSums(error) +
         "old.session_id GROUP BY f.session_id;\n"
         "\tINSERT INTO session_totals " +
         SessionSums(error) +
         "new.session_id AND new.session_id IS NOT old.session_id GROUP BY f.session_id;\n"
         "END;\n";
}
inline const std::string kIncrementalSessionSums = IncrementalSessionSums(StatusErrorCondition);

// The facts live in a table of their own rather than as columns of `requests`: there they
// would sit behind the large body, and every aggregate over sessions or days would walk each
// row's overflow pages. Deleting a request deletes its facts.
// The table of the facts as version 3 made it (later versions add columns).
inline const std::string kFactsTable =
    "CREATE TABLE IF NOT EXISTS request_facts (\n"
    "\trequest_rowid INTEGER PRIMARY KEY,\n"
    "\tid TEXT NOT NULL,\n"
    "\ttimestamp TEXT,\n"
    "\tmodel TEXT,\n"
    "\toriginal_model TEXT,\n"
    "\tuser_agent TEXT,\n"
    "\tis_streaming INTEGER,\n"
    "\tsession_id TEXT,\n"
    "\tagent TEXT,\n"
    "\tis_subagent INTEGER NOT NULL DEFAULT 0,\n"
    "\tfirst_user_hash TEXT,\n"
    "\tparent_tool_use_id TEXT,\n"
    "\tpreview TEXT,\n"
    "\tstatus_code INTEGER,\n"
    "\tttfb_ms INTEGER,\n"
    "\ttotal_ms INTEGER,\n"
    "\tstop_reason TEXT,\n"
    "\tinput_tokens INTEGER,\n"
    "\toutput_tokens INTEGER,\n"
    "\tcache_read_tokens INTEGER,\n"
    "\tcache_creation_tokens INTEGER,\n"
    "\tcache_creation_5m_tokens INTEGER,\n"
    "\tcache_creation_1h_tokens INTEGER,\n"
    "\tcost_usd REAL,\n"
    "\tupstream_request_id TEXT,\n"
    "\tmessage_id TEXT\n"
    ");\n";
inline const std::string kAgentCallsSchema =
    "CREATE TABLE IF NOT EXISTS agent_calls (\n"
    "\trequest_rowid INTEGER NOT NULL,\n"
    "\tsession_id TEXT NOT NULL,\n"
    "\ttool_use_id TEXT NOT NULL,\n"
    "\tsubagent_type TEXT,\n"
    "\tprompt_hash TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_calls ON agent_calls(session_id, prompt_hash);\n"
    "CREATE INDEX IF NOT EXISTS idx_agent_calls_request ON agent_calls(request_rowid);\n";
inline const std::string kFactsSchema =
    kFactsTable +
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_facts_id ON request_facts(id);\n"
    // Holds every column the session listing sums, so that it reads this index alone.
    "CREATE INDEX IF NOT EXISTS idx_facts_session ON request_facts(session_id, timestamp, "
    "request_rowid, status_code, input_tokens, output_tokens, cache_read_tokens, "
    "cache_creation_tokens, cost_usd);\n"
    // Holds every column the stats read, so that they scan this index alone, in time order.
    "CREATE INDEX IF NOT EXISTS idx_facts_time ON request_facts(timestamp, model, agent, "
    "status_code, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
    "cost_usd, total_ms, ttfb_ms);\n"
    "CREATE INDEX IF NOT EXISTS idx_facts_message ON request_facts(message_id);\n" +
    kAgentCallsSchema +
    "CREATE VIRTUAL TABLE IF NOT EXISTS request_search USING fts5(new_text, answer_text, "
    "tool_inputs);\n"
    "CREATE TRIGGER IF NOT EXISTS requests_facts_delete AFTER DELETE ON requests BEGIN\n"
    "\tDELETE FROM request_facts WHERE request_rowid = old.rowid;\n"
    "\tDELETE FROM agent_calls WHERE request_rowid = old.rowid;\n"
    "\tDELETE FROM request_search WHERE rowid = old.rowid;\n"
    "END;\n" +
    kSessionTotalsSchema;

// Who sent each request, beside its other facts (filled in from the rows at migration), and
// the stats' covering index with it.
inline const std::string kFactsUserSchema =
    "ALTER TABLE request_facts ADD COLUMN user_name TEXT;\n"
    "UPDATE request_facts SET user_name = (SELECT r.user_name FROM requests r WHERE r.rowid = "
    "request_facts.request_rowid);\n"
    "DROP INDEX IF EXISTS idx_facts_time;\n"
    "CREATE INDEX idx_facts_time ON request_facts(timestamp, model, agent, user_name, "
    "status_code, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
    "cost_usd, total_ms, ttfb_ms);\n";

inline const std::string kFactsUserSessionIndex =
    "CREATE INDEX IF NOT EXISTS idx_facts_user_session ON request_facts(user_name, session_id);\n";

// The covering indexes of the sessions and the stats, as version 10 made them.
inline const std::string kFactsCoveringIndexes =
    "CREATE INDEX idx_facts_session ON request_facts(session_id, timestamp, request_rowid, "
    "status_code, failure_reason, input_tokens, output_tokens, cache_read_tokens, "
    "cache_creation_tokens, cost_usd);\n"
    "CREATE INDEX idx_facts_time ON request_facts(timestamp, model, agent, user_name, "
    "status_code, failure_reason, input_tokens, output_tokens, cache_read_tokens, "
    "cache_creation_tokens, cost_usd, total_ms, ttfb_ms);\n";

// Version 10: why a request ended without its answer (the reason of its record's failure),
// filled in from the stored records; the session sums and the covering indexes count it as
// an error.
inline const std::string kFactsFailureSchema =
    "ALTER TABLE request_facts ADD COLUMN failure_reason TEXT;\n"
    "UPDATE request_facts SET failure_reason = (SELECT json_extract(r.response, "
    "'$.failure.reason') FROM requests r WHERE r.rowid = request_facts.request_rowid AND "
    "json_valid(r.response));\n"
    "DROP TRIGGER IF EXISTS facts_delete_sums;\n"
    "DROP TRIGGER IF EXISTS facts_move_sums;\n" +
    IncrementalSessionSums(ErrorCondition) + DeleteSumsTrigger(ErrorCondition) +
    "UPDATE session_totals SET errors = (SELECT COUNT(*) FROM request_facts f WHERE "
    "f.session_id = session_totals.session_id AND " +
    ErrorCondition("f.") +
    ");\n"
    "DROP INDEX IF EXISTS idx_facts_session;\n"
    "DROP INDEX IF EXISTS idx_facts_time;\n" +
    kFactsCoveringIndexes;

inline const std::string kRowIDOfRequest = "SELECT rowid, timestamp FROM requests WHERE id = ?";

// SQLite's own columns of the facts: the row they belong to (its rowid, the key), and the
// request's id and user.
inline constexpr std::array kFactsKey = {
    FactsColumn{"request_rowid", ColumnType::kInteger, Nulls::kRefused,
                [](const FactsSource& s) -> ColumnValue { return s.key; }, nullptr}};
inline constexpr std::array kFactsOwn = {
    FactsColumn{"id", ColumnType::kText, Nulls::kRefused,
                [](const FactsSource& s) { return facts_columns::Text(s.request.RequestID); },
                nullptr},
    FactsColumn{"user_name", ColumnType::kText, Nulls::kRead,
                [](const FactsSource& s) { return facts_columns::Text(s.request.User); }, nullptr}};
inline constexpr auto kRequestFactsRow = Concat(Concat(kFactsKey, kFactsOwn), kRequestFactsColumns);
// Both sides at once, for a row whose answer is stored with it.
inline constexpr auto kAnsweredFactsRow = Concat(kRequestFactsRow, kAnswerFactsColumns);

inline const std::string kUpsertRequestFacts =
    InsertSQL("request_facts", kRequestFactsRow) + "\nON CONFLICT(request_rowid) DO UPDATE SET " +
    ExcludedList(Concat(kFactsOwn, kRequestFactsColumns));
inline const std::string kUpsertAnsweredFacts =
    InsertSQL("request_facts", kAnsweredFactsRow) + "\nON CONFLICT(request_rowid) DO UPDATE SET " +
    ExcludedList(Concat(Concat(kFactsOwn, kRequestFactsColumns), kAnswerFactsColumns));
// The answer's side, then the rowid.
inline const std::string kUpdateAnswerFacts =
    "UPDATE request_facts SET " + AssignmentList(kAnswerFactsColumns) + " WHERE request_rowid = ?";

inline const std::string kFactsForAnswer =
    "SELECT " + SelectList(kRequestFactsColumns) + " FROM request_facts WHERE request_rowid = ?";

inline const std::string kSetAgent =
    "UPDATE request_facts SET agent = ?, parent_tool_use_id = ? WHERE request_rowid = ?";

inline const std::string kFindAgentCall =
    "SELECT tool_use_id, subagent_type FROM agent_calls WHERE session_id = ? AND prompt_hash = "
    "? ORDER BY rowid DESC LIMIT 1";

inline const std::string kDeleteAgentCalls = "DELETE FROM agent_calls WHERE request_rowid = ?";
inline const std::string kInsertAgentCall =
    "INSERT INTO agent_calls (request_rowid, session_id, tool_use_id, subagent_type, "
    "prompt_hash) VALUES (?, ?, ?, ?, ?)";

// Requests that have no facts yet, oldest first: the rows written before the facts existed.
inline const std::string kRowsWithoutFacts =
    "SELECT r.rowid FROM requests r LEFT JOIN request_facts f ON f.request_rowid = r.rowid "
    "WHERE f.request_rowid IS NULL ORDER BY r.rowid";
inline const std::string kCountRowsWithoutFacts =
    "SELECT COUNT(*) FROM requests r LEFT JOIN request_facts f ON f.request_rowid = r.rowid "
    "WHERE f.request_rowid IS NULL";

}  // namespace tapwise::store::sqlite
