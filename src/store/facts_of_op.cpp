/*
 * Rebuilds from a queued operation just enough of a request or an answer to derive its facts. What
 * the operation already carries wins over reading the body, headers or JSON again, which is what
 * lets ReleaseBodies drop those texts once the operations are stored.
 */
#include "store/facts_of_op.h"

#include "base/text_cut.h"
#include "store/record_rows.h"

namespace tapwise::store {

// A blank is held back until the next visible character, so none lands at either end: " a \n b "
// gives "a b".
std::string FactsPreview(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
    // Stopping only past the limit bounds the work on a long text, yet lets CutAtWord see that
    // more follows.
    if (out.size() > base::kPreviewBytes + 4) break;
  }
  return std::string(base::CutAtWord(out, base::kPreviewBytes));
}

model::RequestFacts RequestFactsOf(const model::RequestLog& request) {
  if (request.Facts) return *request.Facts;
  return model::ReadRequestFacts(request.BodyJSON(), request.Headers);
}

model::AnswerFacts AnswerFactsOf(const model::ResponseLog& response) {
  return model::FactsOf(response);
}

model::RequestLog RequestOfInsert(const RecordOp& op) {
  model::RequestLog request;
  request.RequestID = op.row.id;
  // The row shares the request's body; without one the stored text is "null".
  if (op.row.body) {
    request.SharedBody = op.row.body;
  } else {
    request.Body = std::string(op.row.BodyText());
  }
  // The headers serve the facts alone: known facts need none.
  request.Facts = op.request_facts;
  if (!request.Facts) {
    auto headers = model::DecodeHeaders(op.row.headers);
    // Headers that fail to decode stay empty, and the insertion goes on without them.
    if (headers) request.Headers = std::move(*headers);
  }
  request.Model = op.row.model;
  request.OriginalModel = op.row.original_model;
  request.RoutedModel = op.row.routed_model;
  request.UserAgent = op.row.user_agent;
  request.User = op.row.user_name;
  request.MappedAgent = op.mapped_agent;
  return request;
}

void ReleaseBodies(std::vector<RecordOp>& ops) {
  for (RecordOp& op : ops) {
    if (op.request_facts) op.row.body.reset();
    if (op.answer) op.json = std::string();
  }
}

base::Result<model::RequestLog> RequestOfResponse(const RecordOp& op) {
  model::RequestLog request;
  request.RequestID = op.id;
  // Checked before the JSON, which ReleaseBodies may have emptied for an operation that carries
  // its answer.
  if (op.answer) {
    request.Response = *op.answer;
    return request;
  }
  auto response = model::DecodeResponseLog(op.json);
  if (!response) return std::unexpected(response.error());
  request.Response = std::move(*response);
  request.Response->FirstByteTime = op.first_byte_ms;
  return request;
}

}  // namespace tapwise::store
