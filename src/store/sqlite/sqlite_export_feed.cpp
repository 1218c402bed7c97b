// The exports' reading side of the SQLite store: records in rowid order, and the marks that
// say how far each export has got, kept in the same file.
#include <initializer_list>
#include <variant>

#include "store/export_feed_sql.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_storage_service.h"

namespace tapwise::store {

namespace {

using sqlite::Connection;
using sqlite::Statement;

// Columns after the record's own in the records query.
const int kKeyColumn = SelectedCount(kRequestColumns);
const int kParentColumn = kKeyColumn + 1;

using Value = std::variant<int64_t, std::string_view>;

// The statement with `values` bound to its placeholders from 1 on.
base::Result<Statement> Bound(Connection& conn, const std::string& sql,
                              std::initializer_list<Value> values) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const Value& v : values) {
    auto st = std::holds_alternative<int64_t>(v) ? stmt->BindInt64(index, std::get<int64_t>(v))
                                                 : stmt->BindText(index, std::get<1>(v));
    if (!st) return std::unexpected(st.error());
    ++index;
  }
  return stmt;
}

// The first column of the query's first row as an integer; 0 when there is no row.
base::Result<int64_t> SingleInt(Connection& conn, const std::string& sql,
                                std::initializer_list<Value> values) {
  auto stmt = Bound(conn, sql, values);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int64(0) : 0;
}

// The rows the statement changed.
base::Result<int64_t> Changed(Connection& conn, const std::string& sql,
                              std::initializer_list<Value> values) {
  auto stmt = Bound(conn, sql, values);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->Run(); !st) return std::unexpected(st.error());
  return conn.Changes();
}

base::Result<std::vector<KeyedRecord>> ReadKeyedRecords(Statement& stmt) {
  std::vector<KeyedRecord> out;
  while (true) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    KeyedRecord keyed;
    keyed.key = stmt.Int64(kKeyColumn);
    keyed.parent_id = std::string(stmt.Text(kParentColumn).value_or(""));
    // A row that does not decode is handed on without its record, so that an export passes
    // it instead of waiting for it forever.
    if (auto record = sqlite::DecodeRecordRow(stmt)) keyed.record = std::move(*record);
    out.push_back(std::move(keyed));
  }
}

// Moves the mark on the writer connection, creating the table on first use.
base::Result<bool> MoveMark(Connection& conn, const std::string& name, int64_t from, int64_t to) {
  if (auto st = conn.Exec(sqlite::kExportMarksSchema); !st) return std::unexpected(st.error());
  auto moved = Changed(conn, sqlite::kMoveExportMark, {to, name, from});
  if (!moved) return std::unexpected(moved.error());
  if (*moved == 1) return true;
  if (from != 0) return false;
  auto inserted = Changed(conn, sqlite::kInsertExportMark, {name, to});
  if (!inserted) return std::unexpected(inserted.error());
  return *inserted == 1;
}

}  // namespace

base::Result<std::vector<KeyedRecord>> sqliteStorageService::RecordsAfter(int64_t after,
                                                                          int64_t limit) {
  static const std::string kQuery =
      WithColumnsAfterRecord(sqlite::kSelectRecord, sqlite::kRecordKeyAndParent) +
      sqlite::kRecordsAfterCondition;
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to read records");
  auto stmt = Bound(**reader, kQuery, {after, limit});
  if (!stmt) return base::Fail(stmt.error(), "failed to read records");
  auto records = ReadKeyedRecords(*stmt);
  if (!records) return base::Fail(records.error(), "failed to read records");
  return records;
}

base::Result<int64_t> sqliteStorageService::CountRecordsAfter(int64_t after) {
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to count records");
  auto count = SingleInt(**reader, sqlite::kCountRecordsAfter, {after});
  if (!count) return base::Fail(count.error(), "failed to count records");
  return count;
}

base::Result<int64_t> sqliteStorageService::ExportMark(const std::string& name) {
  auto lease = db->Writer();
  if (!lease) return base::Fail(lease.error(), "failed to read export mark");
  if (auto st = (*lease)->Exec(sqlite::kExportMarksSchema); !st)
    return base::Fail(st.error(), "failed to read export mark");
  auto mark = SingleInt(**lease, sqlite::kSelectExportMark, {name});
  if (!mark) return base::Fail(mark.error(), "failed to read export mark");
  return mark;
}

base::Result<bool> sqliteStorageService::MoveExportMark(const std::string& name, int64_t from,
                                                        int64_t to) {
  auto lease = db->Writer();
  if (!lease) return base::Fail(lease.error(), "failed to move export mark");
  auto moved = MoveMark(**lease, name, from, to);
  if (!moved) return base::Fail(moved.error(), "failed to move export mark");
  return moved;
}

}  // namespace tapwise::store
