#include "support/response_recorder.h"

#include "http/request_target.h"

namespace tapwise::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Copied here so that later edits through Header() don't show in headers().
  sent_ = live_;
}

base::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return data.size();
}

void ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  // Writing "ab", flushing, writing "c" and flushing gives "ab" and "c"; a flush with nothing new
  // adds an empty part.
  parts_.push_back(body_.substr(flushed_upto_));
  flushed_upto_ = body_.size();
}

Request NewRequest(std::string_view method, std::string_view target, std::string body,
                   Headers headers) {
  Request r;
  r.method = std::string(method);
  if (!ParseRequestTarget(target, r)) {
    r.target = std::string(target);
    r.raw_path = r.path = std::string(target);
  }
  r.headers = std::move(headers);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<const std::string>(std::move(body));
  r.context = std::make_shared<Context>();
  r.remote_address = "127.0.0.1:40000";
  return r;
}

}  // namespace tapwise::http
