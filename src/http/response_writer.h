// The ResponseWriter of a server connection: buffers the body, frames it with a
// Content-Length when the handler returns without flushing, and switches to chunked
// framing (or, for HTTP/1.0, to a body ended by closing the connection) once it is flushed.
// Used by one thread at a time: the connection's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/socket.h"

namespace tapwise::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string HttpDateNow();

class ConnResponseWriter final : public ResponseWriter {
 public:
  struct Options {
    std::string method;      // the request's method (HEAD responses carry no body)
    bool http11 = true;      // the request was HTTP/1.1 or later
    bool keep_alive = true;  // the request allows another one on the connection
    int64_t write_timeout_ns = 0;
    const std::atomic<bool>* shutting_down = nullptr;  // closes the connection when set
  };

  // Buffered output past this size is flushed on its own.
  static constexpr size_t kAutoFlushBytes = 1 << 20;

  ConnResponseWriter(Socket& socket, Options options);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  void Flush() override;
  void Abandon() override;

  // Completes the response once the handler has returned. True when the connection may
  // serve another request.
  bool Finish();

  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  bool BodyAllowed() const;
  bool IsHead() const { return options_.method == "HEAD"; }
  // Decides the framing and the connection's fate, and renders the status line and headers.
  std::string RenderHead(Framing framing, int64_t length);
  void AppendBody(std::string& out, std::string_view data) const;
  void Send(std::string_view bytes);
  // Sends a large piece of body at once, without buffering a copy of it.
  void SendDirect(std::string_view data);

  Socket& socket_;
  Options options_;
  Headers headers_;
  Headers frozen_;  // the headers as they were at WriteHeader
  int status_ = 0;
  int64_t declared_length_ = -1;  // a Content-Length the handler set itself
  int64_t accepted_ = 0;          // body bytes taken by Write
  std::string buffer_;
  bool head_sent_ = false;
  Framing framing_ = Framing::kNone;
  bool close_ = false;
  bool abandoned_ = false;
  std::optional<base::Error> error_;
};

}  // namespace tapwise::http
