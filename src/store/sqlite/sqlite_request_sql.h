// The SQL texts of the request store. Every value is bound with a ? placeholder.
#pragma once

#include <string>

#include "store/export_feed_sql.h"
#include "store/request_columns.h"
#include "store/sqlite/sqlite_columns.h"

namespace tapwise::store::sqlite {

// The table and its three indexes, run as one text. An existing table is used unchanged.
inline const std::string kSchema =
    "CREATE TABLE IF NOT EXISTS requests (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\ttimestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "\tmethod TEXT NOT NULL,\n"
    "\tendpoint TEXT NOT NULL,\n"
    "\theaders TEXT NOT NULL,\n"
    "\tbody TEXT NOT NULL,\n"
    "\tuser_agent TEXT,\n"
    "\tcontent_type TEXT,\n"
    "\tprompt_grade TEXT,\n"
    "\tresponse TEXT,\n"
    "\tmodel TEXT,\n"
    "\toriginal_model TEXT,\n"
    "\trouted_model TEXT,\n"
    "\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON requests(timestamp DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_endpoint ON requests(endpoint);\n"
    "CREATE INDEX IF NOT EXISTS idx_model ON requests(model);\n";

// Lets a filtered page be found from the index alone: the model test and the ordering never
// read the table rows, whose later columns sit behind the large body.
inline const std::string kListingIndex =
    "CREATE INDEX IF NOT EXISTS idx_timestamp_model ON requests(timestamp DESC, model);";

// Version 2: who sent each record and which Tapwise wrote it; older rows hold ''.
inline const std::string kRecordOriginColumns =
    "ALTER TABLE requests ADD COLUMN user_name TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE requests ADD COLUMN instance TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS idx_user_timestamp ON requests(user_name, timestamp DESC);\n";

// Version 8: the request a replay was sent again from ('' for the others), and the rows
// whose bodies build on a row, found without reading the table (a delete keeps them whole).
inline const std::string kReplayOfColumn =
    "ALTER TABLE requests ADD COLUMN replay_of TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS idx_body_base ON requests(body_base) WHERE body_base IS NOT "
    "NULL;\n";

// Version 12: the highest row key and record write number ever given, kept past the deletes
// of the rows that held them, so that neither is given again: a row's key (its rowid) joins
// its facts, Agent calls and full-text entry and marks the exports' progress, and SQLite by
// itself gives a new row the key after the highest one left. The trigger writes only when
// the row deleted is past every row left (a look at the ends of two b-trees otherwise), and
// the counters start past every key the file may still remember: its rows' and the marks of
// its exports.
inline const std::string kRequestKeysSchema =
    "CREATE TABLE IF NOT EXISTS request_keys (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tlast_rowid INTEGER NOT NULL,\n"
    "\tlast_record_seq INTEGER NOT NULL\n"
    ");\n" +
    kExportMarksSchema +
    ";\n"
    "INSERT OR IGNORE INTO request_keys (id, last_rowid, last_record_seq) VALUES (1, "
    "MAX(COALESCE((SELECT MAX(rowid) FROM requests), 0), COALESCE((SELECT MAX(mark) FROM "
    "export_marks), 0)), COALESCE((SELECT MAX(record_seq) FROM requests), 0));\n"
    "CREATE TRIGGER IF NOT EXISTS requests_keep_last_keys AFTER DELETE ON requests\n"
    "WHEN old.rowid > COALESCE((SELECT MAX(rowid) FROM requests), 0) OR old.record_seq > "
    "COALESCE((SELECT MAX(record_seq) FROM requests), 0) BEGIN\n"
    "\tUPDATE request_keys SET last_rowid = MAX(last_rowid, old.rowid), last_record_seq = "
    "MAX(last_record_seq, COALESCE(old.record_seq, 0)) WHERE id = 1;\n"
    "END;\n";
// The key of a new row: past the highest row and past every key given before. Both are read
// from the end of a b-tree, a few cached pages.
inline const std::string kNextRowKey =
    "(SELECT MAX(COALESCE((SELECT MAX(rowid) FROM requests), 0), last_rowid) + 1 FROM "
    "request_keys WHERE id = 1)";

// A new row, its key past every key given before, with its response when both were queued
// for the same commit.
inline const ColumnExpression kNewRowKey[] = {{"rowid", kNextRowKey}};
inline const std::string kInsertRequest = InsertSQL("requests", kRequestColumns, kNewRowKey);
inline const std::string kUpdateResponse =
    "UPDATE requests SET response = ?, record_seq = ? WHERE id = ?";
// The rows that have no response yet. The file is one person's history: every such row is
// one that a stop left unanswered (should another proxy share the file, its answer still
// replaces the mark when it comes).
inline const std::string kUnanswered = " WHERE response IS NULL OR response = 'null'";
// Marks them as interrupted; ? is the response record. Each marked row's record write number
// goes past every one given, so that its facts are derived again.
inline const std::string kMarkInterrupted =
    "UPDATE requests SET response = ?, record_seq = (SELECT MAX(COALESCE((SELECT MAX(record_seq) "
    "FROM requests), 0), COALESCE((SELECT last_record_seq FROM request_keys WHERE id = 1), 0))) + "
    "rowid" +
    kUnanswered;
inline const std::string kUpdateGrade = "UPDATE requests SET prompt_grade = ? WHERE id = ?";
inline const std::string kDeleteAll = "DELETE FROM requests";
inline const std::string kVacuum = "VACUUM";

// The columns of a record, as ReadRecordTexts reads them.
inline const std::string kSelectRecord =
    "SELECT " + SelectList(kRequestColumns) + "\nFROM requests";

inline const std::string kModelCondition = " WHERE LOWER(model) LIKE ?";
inline const std::string kUserCondition = "user_name = ?";
// The same rows as kModelCondition for the lower-cased patterns it is given: LIKE already
// folds ASCII letter case, and LOWER folds nothing else, so calling it per row only costs
// (about three times the time of a filtered count).
inline const std::string kPageModelCondition = " WHERE model LIKE ?";
// Timestamps have whole seconds; among records of the same second the one inserted last
// comes first (row keys only grow). The timestamp index holds the rowid, so this needs no
// extra sort.
inline const std::string kNewestFirst = " ORDER BY timestamp DESC, rowid DESC";

inline const std::string kCountAll = "SELECT COUNT(*) FROM requests";

// One page of row ids; the records are then read one by one by their rowid.
inline const std::string kPageRowIDs = "SELECT rowid FROM requests";
inline const std::string kLimitOffset = " LIMIT ? OFFSET ?";
// The page query of a model filter alone, as the listing builds it.
inline const std::string kFilteredPageRowIDs =
    kPageRowIDs + kPageModelCondition + kNewestFirst + kLimitOffset;
inline const std::string kRecordByRowID = kSelectRecord + " WHERE rowid = ?";

inline const std::string kRecordByShortID =
    kSelectRecord + " WHERE id LIKE ?" + kNewestFirst + " LIMIT 1";
inline const std::string kRecordByID = kSelectRecord + " WHERE id = ?";

inline const std::string kBegin = "BEGIN";
// The writer's batches take the write lock at once, so that a lock held elsewhere shows at
// the start and no statement of the batch runs in vain.
inline const std::string kBeginImmediate = "BEGIN IMMEDIATE";
inline const std::string kCommit = "COMMIT";
inline const std::string kRollback = "ROLLBACK";

}  // namespace tapwise::store::sqlite
