// The exports' reading side of the PostgreSQL store: the records this Tapwise wrote, in the
// order of their sequence number, and the marks of its exports, kept on the server.
#include "store/export_feed_sql.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_sql.h"
#include "store/postgres/postgres_storage_service.h"
#include "store/record_rows.h"
#include "store/request_columns.h"

namespace tapwise::store {

namespace {

using postgres::Rows;

const int kKeyColumn = SelectedCount(kRequestColumns);
const int kParentColumn = kKeyColumn + 1;

KeyedRecord KeyedRow(const Rows& rows, int row, const ChainReader& read_chain) {
  KeyedRecord keyed;
  keyed.key = rows.Int64(row, kKeyColumn);
  keyed.parent_id = std::string(rows.Text(row, kParentColumn).value_or(""));
  // A row that does not decode is handed on without its record, so that an export passes
  // it instead of waiting for it forever.
  auto texts = postgres::ReadColumns(rows, row, kRequestColumns);
  if (texts && RebuildRecordBody(*texts, read_chain)) {
    if (auto record = DecodeRecordTexts(*texts)) keyed.record = std::move(*record);
  }
  return keyed;
}

}  // namespace

base::Result<std::vector<KeyedRecord>> PostgresStorageService::RecordsAfter(int64_t after,
                                                                            int64_t limit) {
  static const std::string kQuery =
      WithColumnsAfterRecord(postgres::kSelectRecord, postgres::kRecordKeyAndParent) +
      postgres::kRecordsAfterCondition;
  auto rows = Query(kQuery, {after, std::string_view(config_.Instance), limit}, true);
  if (!rows) return base::Fail(rows.error(), "failed to read records");
  std::vector<KeyedRecord> out;
  out.reserve(static_cast<size_t>(rows->size()));
  const ChainReader chains = Chains();
  for (int i = 0; i < rows->size(); ++i) out.push_back(KeyedRow(*rows, i, chains));
  return out;
}

base::Result<int64_t> PostgresStorageService::CountRecordsAfter(int64_t after) {
  auto rows =
      Query(postgres::kCountRecordsAfter, {after, std::string_view(config_.Instance)}, true);
  if (!rows) return base::Fail(rows.error(), "failed to count records");
  return rows->size() > 0 ? rows->Int64(0, 0) : 0;
}

// Each Tapwise of a team keeps marks of its own, under its instance name.
base::Result<int64_t> PostgresStorageService::ExportMark(const std::string& name) {
  const std::string key = config_.Instance + " " + name;
  if (auto made = Query(postgres::kExportMarksSchema, {}, true); !made)
    return base::Fail(made.error(), "failed to read export mark");
  auto rows = Query(postgres::kSelectExportMark, {std::string_view(key)}, true);
  if (!rows) return base::Fail(rows.error(), "failed to read export mark");
  return rows->size() > 0 ? rows->Int64(0, 0) : 0;
}

base::Result<bool> PostgresStorageService::MoveExportMark(const std::string& name, int64_t from,
                                                          int64_t to) {
  const std::string key = config_.Instance + " " + name;
  if (auto made = Query(postgres::kExportMarksSchema, {}, true); !made)
    return base::Fail(made.error(), "failed to move export mark");
  auto moved = Query(postgres::kMoveExportMark, {to, std::string_view(key), from}, false);
  if (!moved) return base::Fail(moved.error(), "failed to move export mark");
  if (moved->Affected() == 1) return true;
  if (from != 0) return false;
  auto inserted = Query(postgres::kInsertExportMark, {std::string_view(key), to}, false);
  if (!inserted) return base::Fail(inserted.error(), "failed to move export mark");
  return inserted->Affected() == 1;
}

}  // namespace tapwise::store
