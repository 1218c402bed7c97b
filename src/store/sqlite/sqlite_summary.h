// The compact history entry computed from a stored row, so that a page of the list costs
// kilobytes instead of whole request bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/storage_service.h"

namespace tapwise::store::sqlite {

// The summary of the current row of a kSelectRecord statement. Fails for the rows that
// DecodeRecordRow rejects (a NULL where a text is needed, headers or body not JSON).
base::Result<RequestSummary> SummarizeRecordRow(const Statement& row);
base::Result<RequestSummary> SummarizeRecordTexts(const RecordTexts& texts);

// The text of the last user message of a request body that has any text: its content when
// that is a text, otherwise its last text block. White space runs become one blank, the
// ends are trimmed, and the result is cut to base::kPreviewBytes on a character boundary. "" when
// there is none.
std::string PreviewFromBody(std::string_view body_json);

}  // namespace tapwise::store::sqlite
