/*
 * Turns a stored request row back into a record, on the connection that read the row.
 * ReadRecordTexts takes the column texts and has RebuildRecordBody fetch, through ReadBodyChain,
 * the stored pieces that the body builds on; DecodeRecordRow then decodes the result.
 * ReadRowByRowID runs the same path for a single rowid.
 */
#include "store/sqlite/sqlite_record_rows.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "store/body_sql.h"
#include "store/request_columns.h"
#include "store/sqlite/sqlite_columns.h"
#include "store/sqlite/sqlite_request_sql.h"

namespace tapwise::store::sqlite {

base::Result<std::vector<StoredPiece>> ReadBodyChain(sqlite3* db, std::string_view base) {
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(db, kBodyChain.data(), static_cast<int>(kBodyChain.size()), &raw, nullptr);
  // Finalizes the statement on each return below, the early error returns included.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db, rc));
  Statement stmt(db, raw);
  if (auto st = stmt.BindTextInPlace(1, base); !st) return std::unexpected(st.error());
  std::vector<StoredPiece> chain;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    StoredPiece& piece = chain.emplace_back();
    piece.tail = stmt.Text(0).value_or("");
    // A NULL here leaves `base` unset, which keeps a piece without a base apart from one whose
    // base is an empty text.
    if (auto next = stmt.Text(1)) piece.base = std::string(*next);
    piece.prefix = stmt.Int64(2);
    piece.suffix = stmt.Int64(3);
  }
  return chain;
}

base::Result<RecordTexts> ReadRecordTexts(const Statement& row) {
  auto texts = ReadColumns(row, kRequestColumns);
  if (!texts) return texts;
  auto read_chain = [&row](std::string_view base) { return ReadBodyChain(row.db(), base); };
  if (auto st = RebuildRecordBody(*texts, read_chain); !st) return std::unexpected(st.error());
  return texts;
}

base::Result<model::RequestLog> DecodeRecordRow(const Statement& row) {
  auto texts = ReadRecordTexts(row);
  if (!texts) return base::Fail(texts.error(), "failed to query request");
  return DecodeRecordTexts(*texts);
}

base::Result<std::optional<StoredRow>> ReadRowByRowID(Connection& conn, int64_t rowid) {
  auto stmt = conn.Prepare(kRecordByRowID);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, rowid); !st) return std::unexpected(st.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // A missing row is a success that holds nullopt, not an error.
  if (!*row) return std::optional<StoredRow>();
  static const int kID = SelectedIndex(kRequestColumns, "id");
  StoredRow stored{std::string(stmt->Text(kID).value_or("")), std::nullopt};
  // A failed decode is not passed on: the caller still gets the id, with `record` left empty.
  if (auto decoded = DecodeRecordRow(*stmt)) stored.record = std::move(*decoded);
  return std::optional<StoredRow>(std::move(stored));
}

}  // namespace tapwise::store::sqlite
