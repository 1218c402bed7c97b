// What both stores' request facts are read from: the record a queued operation carries,
// and the preview kept for a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "model/request_log.h"
#include "store/record_ops.h"

namespace tapwise::store {

// The facts of a request or an answer: those read where it was at hand, else read now.
model::RequestFacts RequestFactsOf(const model::RequestLog& request);
model::AnswerFacts AnswerFactsOf(const model::ResponseLog& response);

// The text with white space runs as one blank, trimmed, cut to base::kPreviewBytes at a
// word (base::CutAtWord).
std::string FactsPreview(std::string_view text);

// The request an insertion stores (body, models, mapped agent, and its facts when the
// operation carries them, else its headers to read them from).
model::RequestLog RequestOfInsert(const RecordOp& op);

// Lets go of the request bodies and answer texts of committed operations whose facts they
// carry: their derived data needs them no more, the client's buffer is not held meanwhile,
// and a backlog of derived data holds little memory.
void ReleaseBodies(std::vector<RecordOp>& ops);

// The request id and answer of a response operation, with its time to first byte: the
// answer's status, times and facts as the operation carries them, else decoded from its
// stored text.
base::Result<model::RequestLog> RequestOfResponse(const RecordOp& op);

}  // namespace tapwise::store
