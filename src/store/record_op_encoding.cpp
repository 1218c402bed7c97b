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
  row.body = std::move(*body);
  row.user_agent = request.UserAgent;
  row.content_type = request.ContentType;
  row.model = request.Model;
  row.original_model = request.OriginalModel;
  row.routed_model = request.RoutedModel;
  row.user_name = request.User.empty() ? config.User : request.User;
  row.instance = request.Instance.empty() ? config.Instance : request.Instance;
  return op;
}

base::Result<RecordOp> ResponseOp(const model::RequestLog& request,
                                  const config::StorageConfig& config) {
  RecordOp op;
  op.kind = RecordOp::Kind::kSetResponse;
  op.id = request.RequestID;
  if (request.Response) {
    size_t limit = RecordedResponseLimit(config.MaxResponseBytes);
    model::ResponseLog response = *request.Response;
    CapRecordedResponse(response, limit);
    auto encoded = model::EncodeResponseLog(response);
    if (!encoded) return base::Fail(encoded.error(), "failed to marshal response");
    op.json = std::move(*encoded);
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

}  // namespace tapwise::store
