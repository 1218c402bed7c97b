// The compact history entry computed from a stored row, so that a page of the list costs
// kilobytes instead of whole request bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/record_rows.h"
#include "store/storage_service.h"

namespace tapwise::store {

// The summary of a row's texts, as both engines read them. Fails for the rows whose records
// do not decode (headers or body not JSON).
base::Result<RequestSummary> SummarizeRecordTexts(const RecordTexts& texts);

// The text of the last user message of a request body that has any text: its content when
// that is a text, otherwise its last text block. White space runs become one blank, the
// ends are trimmed, and the result is cut to base::kPreviewBytes on a character boundary. "" when
// there is none.
std::string PreviewFromBody(std::string_view body_json);

}  // namespace tapwise::store
