// The SQL texts of the request store. Every value is bound with a ? placeholder.
#pragma once

#include <string>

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

// A new row, with its response when both were queued for the same commit.
inline const std::string kInsertRequest = InsertSQL("requests", kRequestColumns);
inline const std::string kUpdateResponse =
    "UPDATE requests SET response = ?, record_seq = ? WHERE id = ?";
// The rows that have no response yet. The file is one person's history: every such row is
// one that a stop left unanswered (should another proxy share the file, its answer still
// replaces the mark when it comes).
inline const std::string kUnanswered = " WHERE response IS NULL OR response = 'null'";
// Marks them as interrupted, the facts first while they can still be found; ? is the
// response record.
inline const std::string kMarkInterruptedFacts =
    "UPDATE request_facts SET failure_reason = 'interrupted' WHERE request_rowid IN (SELECT "
    "rowid FROM requests" +
    kUnanswered + ")";
inline const std::string kMarkInterrupted = "UPDATE requests SET response = ?" + kUnanswered;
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
// comes first. The timestamp index holds the rowid, so this needs no extra sort.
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
