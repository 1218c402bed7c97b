#include "store/record_op_encoding.h"

#include <algorithm>

#include "store/recorded_response.h"
#include "store/sqlite_record_rows.h"

namespace tapwise::store {

base::Result<RecordOp> InsertOp(const model::RequestLog& request,
                                const config::StorageConfig& config) {
  RecordOp op;
  op.kind = RecordOp::Kind::kInsertRequest;
  auto headers = sqlite::EncodeHeaders(request.Headers);
  if (!headers) return base::Fail(headers.error(), "failed to marshal headers");
  auto body = sqlite::EncodeBody(request.BodyJSON());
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
    row.body = request.SharedBody;
  } else {
    row.body = std::make_shared<const std::string>(*body);
  }
  row.user_agent = request.UserAgent;
  row.content_type = request.ContentType;
  row.model = request.Model;
  row.original_model = request.OriginalModel;
  row.routed_model = request.RoutedModel;
  row.user_name = request.User.empty() ? config.User : request.User;
  row.instance = request.Instance.empty() ? config.Instance : request.Instance;
  row.replay_of = request.ReplayOf;
  op.mapped_agent = request.MappedAgent;
  return op;
}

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
  } else {
    op.json = "null";
  }
  return op;
}

base::Result<RecordOp> GradeOp(const std::string& request_id, const model::PromptGrade& grade) {
  auto encoded = sqlite::EncodeGrade(grade);
  if (!encoded) return base::Fail(encoded.error(), "failed to marshal grade");
  RecordOp op;
  op.kind = RecordOp::Kind::kSetGrade;
  op.id = request_id;
  op.json = std::move(*encoded);
  return op;
}

RecordWriter::Options WriterOptions(const config::StorageConfig& config) {
  RecordWriter::Options options;
  options.queue_bytes = static_cast<size_t>(std::max<int64_t>(config.QueueBytes, 0));
  return options;
}

RetentionPolicy RetentionOf(const config::StorageConfig& config) {
  return RetentionPolicy{.max_age_ns = config.Retention, .max_bytes = config.MaxBytes};
}

}  // namespace tapwise::store
