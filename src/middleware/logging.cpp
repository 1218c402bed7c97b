#include "middleware/logging.h"

#include <chrono>
#include <cstdio>

#include "base/log_text.h"
#include "base/logger.h"
#include "http/status.h"
#include "model/messages_request.h"

namespace tapwise::middleware {
namespace {

// Passes everything to the server's writer and remembers the status the operation set.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int code) override {
    // A later call overwrites an earlier one, so the log shows the last code set.
    statusCode = code;
    wrapped_.WriteHeader(code);
  }
  base::Result<size_t> Write(std::string_view data) override { return wrapped_.Write(data); }
  void Flush() override { wrapped_.Flush(); }
  void Abandon() override { wrapped_.Abandon(); }

  // Stays 200 for a handler that writes without ever calling WriteHeader.
  int statusCode = 200;

 private:
  http::ResponseWriter& wrapped_;
};

// The model of a Messages request: the one the operation read, else read here (an
// operation that ran without reading it, e.g. in tests).
std::string ModelPart(const http::Request& r, std::string_view body) {
  if (r.path != "/v1/messages" || r.method != "POST") return "";
  std::string model;
  if (r.log_model) {
    model = *r.log_model;
  } else {
    if (body.empty()) return "";
    auto parsed = model::ReadMessagesRequest(body);
    if (!parsed) return "";
    model = parsed->fields.Model;
  }
  return " " + base::Logger::Standard().Paint("\x1b[2m", base::EscapeForLog(model));
}

}  // namespace

// Below a second the integer division truncates, so 999'999'999 gives 999ms and never 1000ms. From
// a second on, snprintf rounds: 1'236'000'000 gives 1.24s.
std::string formatDuration(int64_t nanos) {
  if (nanos < 1'000'000) return std::to_string(nanos / 1000) + "µs";
  if (nanos < 1'000'000'000) return std::to_string(nanos / 1'000'000) + "ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(nanos) / 1e9);
  return buf;
}

// Checked from the top down, so each test needs only its lower bound.
std::string_view getStatusColor(int status) {
  if (status >= 500) return "\x1b[31m";
  if (status >= 400) return "\x1b[33m";
  if (status >= 300) return "\x1b[34m";
  if (status >= 200) return "\x1b[32m";
  return "\x1b[0m";
}

http::Handler Logging(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    // The body as it came: the operation may point the request at a rewritten one.
    const std::shared_ptr<const std::string> body = r.body;
    responseWriter recorder(w);
    next(recorder, r);

    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    base::Logger& log = base::Logger::Standard();
    std::string line = base::EscapeForLog(r.method) + " " + base::EscapeForLog(r.path) + " ";
    line += log.Paint(getStatusColor(recorder.statusCode), std::to_string(recorder.statusCode));
    line += " ";
    line += http::StatusText(recorder.statusCode);
    line += ModelPart(r, body ? std::string_view(*body) : std::string_view());
    line += " (" + formatDuration(elapsed) + ")";
    log.Log(line);
  };
}

}  // namespace tapwise::middleware
