// The SQL texts of the exports' reading side (StorageService::RecordsAfter and the export
// marks), for both engines. Every value is bound as a parameter.
#pragma once

#include <string>

namespace tapwise::store {

// A record query with more columns after the record's own (which its reader reads from the
// first column on): the extra ones are inserted before its FROM.
inline std::string WithColumnsAfterRecord(const std::string& select_record,
                                          const std::string& extra) {
  const size_t from = select_record.rfind("\nFROM ");
  return select_record.substr(0, from) + extra + select_record.substr(from);
}

namespace sqlite {

inline const std::string kExportMarksSchema =
    "CREATE TABLE IF NOT EXISTS export_marks (name TEXT PRIMARY KEY, mark INTEGER NOT NULL)";
// The record columns, then its rowid and the id of the request whose Agent call started it.
inline const std::string kRecordKeyAndParent =
    ", requests.rowid, (SELECT pf.id FROM request_facts f JOIN agent_calls a ON a.session_id = "
    "f.session_id AND a.tool_use_id = f.parent_tool_use_id JOIN request_facts pf ON "
    "pf.request_rowid = a.request_rowid WHERE f.request_rowid = requests.rowid LIMIT 1)";
inline const std::string kRecordsAfterCondition =
    " WHERE requests.rowid > ? ORDER BY requests.rowid LIMIT ?";
inline const std::string kCountRecordsAfter = "SELECT COUNT(*) FROM requests WHERE rowid > ?";
inline const std::string kSelectExportMark = "SELECT mark FROM export_marks WHERE name = ?";
inline const std::string kMoveExportMark =
    "UPDATE export_marks SET mark = ? WHERE name = ? AND mark = ?";
inline const std::string kInsertExportMark =
    "INSERT INTO export_marks (name, mark) VALUES (?, ?) ON CONFLICT (name) DO NOTHING";

}  // namespace sqlite

namespace postgres {

inline const std::string kExportMarksSchema =
    "CREATE TABLE IF NOT EXISTS export_marks (name text PRIMARY KEY, mark bigint NOT NULL)";
inline const std::string kRecordKeyAndParent =
    ", requests.seq, (SELECT p.id FROM request_facts f JOIN agent_calls a ON "
    "a.session_id = f.session_id AND a.tool_use_id = f.parent_tool_use_id JOIN requests p ON "
    "p.seq = a.request_seq WHERE f.seq = requests.seq ORDER BY a.seq LIMIT 1)";
// Each Tapwise of a team exports the records it wrote itself.
inline const std::string kRecordsAfterCondition =
    " WHERE requests.seq > $1 AND requests.instance = $2 ORDER BY requests.seq LIMIT $3";
inline const std::string kCountRecordsAfter =
    "SELECT count(*) FROM requests WHERE seq > $1 AND instance = $2";
inline const std::string kSelectExportMark = "SELECT mark FROM export_marks WHERE name = $1";
inline const std::string kMoveExportMark =
    "UPDATE export_marks SET mark = $1 WHERE name = $2 AND mark = $3";
inline const std::string kInsertExportMark =
    "INSERT INTO export_marks (name, mark) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";

}  // namespace postgres

}  // namespace tapwise::store
