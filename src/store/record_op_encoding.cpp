/*
 * Turns requests, answers and grades into the RecordOp values that a record backend commits, and
 * storage settings into writer and retention options. Each operation has its texts encoded and its
 * facts attached here, so whoever applies it needs neither the original request nor the full
 * answer. An encoding failure returns an error in place of an operation.
 */
#include "store/record_op_encoding.h"

#include <algorithm>
#include <memory>

#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "store/record_rows.h"
#include "store/recorded_response.h"

namespace tapwise::store {
namespace {

// The answer as its facts need it: status, times, failure and what it says, without its
// body.
std::shared_ptr<const model::ResponseLog> AnswerHead(const model::ResponseLog& response) {
  auto head = std::make_shared<model::ResponseLog>();
  head->StatusCode = response.StatusCode;
  head->ResponseTime = response.ResponseTime;
  head->IsStreaming = response.IsStreaming;
  head->FirstByteTime = response.FirstByteTime;
  head->Failure = response.Failure;
  // Facts already read are shared. Otherwise they are read from the full response, since the head
  // carries no body to read them from.
  head->Facts = response.Facts
                    ? response.Facts
                    : std::make_shared<const model::AnswerFacts>(model::ReadAnswerFacts(response));
  return head;
}

}  // namespace

// Builds the insert of a new record. Headers and body are encoded before the row is filled, so a
// failure yields no half-filled operation.
base::Result<RecordOp> InsertOp(const model::RequestLog& request,
                                const config::StorageConfig& config) {
  RecordOp op;
  op.kind = RecordOp::Kind::kInsertRequest;
  auto headers = EncodeHeaders(request.Headers);
  if (!headers) return base::Fail(headers.error(), "failed to marshal headers");
  auto body = EncodeBody(request.BodyJSON());
  if (!body) return base::Fail(body.error(), "failed to marshal body");
  RequestRow& row = op.row;
  row.id = request.RequestID;
  row.timestamp = request.Timestamp;
  row.method = request.Method;
  row.endpoint = request.Endpoint;
  row.headers = std::move(*headers);
  // The client's bytes are bound as they are shared; only a body held by the record alone is
  // copied into the row.
  if (request.SharedBody && body->data() == request.SharedBody->data()) {
    // The test above compares addresses, not text: only when encoding handed back the shared
    // buffer itself does the row join its ownership. The same text at another address is copied.
    row.body = request.SharedBody;
  } else {
    row.body = std::make_shared<const std::string>(*body);
  }
  row.user_agent = request.UserAgent;
  row.content_type = request.ContentType;
  row.model = request.Model;
  row.original_model = request.OriginalModel;
  row.routed_model = request.RoutedModel;
  // An empty user or instance falls back to the configured one, so a request that names its own
  // sender keeps it.
  row.user_name = request.User.empty() ? config.User : request.User;
  row.instance = request.Instance.empty() ? config.Instance : request.Instance;
  row.replay_of = request.ReplayOf;
  op.mapped_agent = request.MappedAgent;
  op.request_facts = request.Facts
                         ? request.Facts
                         : std::make_shared<const model::RequestFacts>(
                               model::ReadRequestFacts(request.BodyJSON(), request.Headers));
  return op;
}

// Builds the update that adds the answer to the record with this request's id; the row's other
// columns are not carried.
base::Result<RecordOp> ResponseOp(const model::RequestLog& request,
                                  const config::StorageConfig& config) {
  RecordOp op;
  op.kind = RecordOp::Kind::kSetResponse;
  op.id = request.RequestID;
  if (request.Response) {
    // Encoded straight from the answer the relay holds, cut to the record's bound on the way.
    auto encoded =
        EncodeRecordedResponse(*request.Response, RecordedResponseLimit(config.MaxResponseBytes));
    if (!encoded) return base::Fail(encoded.error(), "failed to marshal response");
    op.json = std::move(*encoded);
    op.first_byte_ms = request.Response->FirstByteTime;
    op.answer = AnswerHead(*request.Response);
  } else {
    // Without an answer the stored text is the JSON null, and first_byte_ms and answer keep their
    // defaults.
    op.json = "null";
  }
  return op;
}

base::Result<RecordOp> GradeOp(const std::string& request_id, const model::PromptGrade& grade) {
  auto encoded = EncodeGrade(grade);
  if (!encoded) return base::Fail(encoded.error(), "failed to marshal grade");
  RecordOp op;
  op.kind = RecordOp::Kind::kSetGrade;
  op.id = request_id;
  op.json = std::move(*encoded);
  return op;
}

RecordWriter::Options WriterOptions(const config::StorageConfig& config) {
  RecordWriter::Options options;
  // A negative setting becomes 0 first; cast directly to size_t, -1 would turn into the largest
  // possible size.
  options.queue_bytes = static_cast<size_t>(std::max<int64_t>(config.QueueBytes, 0));
  return options;
}

// Both limits pass through unchanged, with no clamping like that of the queue size.
RetentionPolicy RetentionOf(const config::StorageConfig& config) {
  return RetentionPolicy{.max_age_ns = config.Retention, .max_bytes = config.MaxBytes};
}

}  // namespace tapwise::store
