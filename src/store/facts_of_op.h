// What both stores' request facts are read from: the record a queued operation carries,
// and the preview kept for a request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/request_log.h"
#include "store/record_ops.h"

namespace tapwise::store {

// The text with white space runs as one blank, trimmed, cut to base::kPreviewBytes at a
// word (base::CutAtWord).
std::string FactsPreview(std::string_view text);

// The request an insertion stores (body, headers, models, mapped agent).
model::RequestLog RequestOfInsert(const RecordOp& op);

// The request id and answer of a response operation, with its time to first byte.
base::Result<model::RequestLog> RequestOfResponse(const RecordOp& op);

}  // namespace tapwise::store
