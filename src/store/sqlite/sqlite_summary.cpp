/*
 * Reads the row's texts first, then summarizes them; a failed read returns early with context
 * added to its error.
 */
#include "store/sqlite/sqlite_summary.h"

#include "store/sqlite/sqlite_record_rows.h"

namespace tapwise::store::sqlite {

base::Result<RequestSummary> SummarizeRecordRow(const Statement& row) {
  auto texts = ReadRecordTexts(row);
  if (!texts) return base::Fail(texts.error(), "failed to query request");
  return SummarizeRecordTexts(*texts);
}

}  // namespace tapwise::store::sqlite
