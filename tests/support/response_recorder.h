// In-memory stand-ins for handler tests: a ResponseWriter that records what a handler
// answers, and a Request built from a method, a target and a body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace tapwise::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return live_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  void Flush() override;
  void Abandon() override { abandoned_ = true; }

  // 200 when the handler set none.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  // The headers as they were at WriteHeader (or the first Write); the live ones before.
  const Headers& headers() const { return status_ == 0 ? live_ : sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // Whether the handler ended the response as incomplete.
  bool abandoned() const { return abandoned_; }
  // Bytes written before each flush, so a test can see what went out per flush.
  const std::vector<std::string>& flushed_parts() const { return parts_; }

 private:
  Headers live_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool abandoned_ = false;
  std::vector<std::string> parts_;
  size_t flushed_upto_ = 0;
};

// A request as the server would hand it over: target split into path and query, headers,
// the body as a Reader with its Content-Length, a fresh context.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "",
                   Headers headers = {});

}  // namespace tapwise::http
