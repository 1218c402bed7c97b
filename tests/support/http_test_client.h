// A small blocking HTTP/1.1 client for tests, over loopback TCP. It speaks just enough HTTP
// to check a server: requests on a new or kept-alive connection, responses framed by
// Content-Length, chunked encoding or the close of the connection, streamed bodies read
// piece by piece or line by line, raw bytes for malformed requests, and detection of a
// closed connection. Every read waits at most the given time-out.
//
//   auto client = HttpTestClient::Connect(port);
//   auto resp = (*client)->RoundTrip("GET", "/health");
//   EXPECT_EQ(resp->status, 200);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tapwise::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

inline constexpr milliseconds kDefaultTimeout{10000};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // as received, in order
  std::string body;    // de-chunked; empty after ReadHead
  bool chunked = false;

  // First value of a header, the name compared without regard to letter case; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class HttpTestClient {
 public:
  static base::Result<std::unique_ptr<HttpTestClient>> Connect(uint16_t port,
                                                               std::string host = "127.0.0.1");
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends one request. Host is added unless given; Content-Length is added for a non-empty
  // body (or for POST and PUT) unless a Content-Length or Transfer-Encoding is given.
  base::Status Send(std::string_view method, std::string_view target,
                    const HeaderList& headers = {}, std::string_view body = "");
  base::Status SendRaw(std::string_view bytes);

  // The next complete response.
  base::Result<HttpResponse> ReadResponse(milliseconds timeout = kDefaultTimeout);
  base::Result<HttpResponse> RoundTrip(std::string_view method, std::string_view target,
                                       const HeaderList& headers = {}, std::string_view body = "",
                                       milliseconds timeout = kDefaultTimeout);

  // Streaming: the status line and headers only; then the body through ReadBodySome or
  // ReadBodyLine until BodyDone.
  base::Result<HttpResponse> ReadHead(milliseconds timeout = kDefaultTimeout);
  // The next bytes of the body as they arrive (one read's worth); "" once the body is over.
  base::Result<std::string> ReadBodySome(milliseconds timeout = kDefaultTimeout);
  // The next line of the body without its line feed; an error once the body is over.
  base::Result<std::string> ReadBodyLine(milliseconds timeout = kDefaultTimeout);
  bool BodyDone() const { return mode_ == Mode::kDone; }

  // Raw bytes from the server as they arrive; "" when the server closed the connection.
  base::Result<std::string> ReadRawSome(milliseconds timeout = kDefaultTimeout);
  // Reads and discards until the server closes the connection (true) or the time-out.
  bool WaitClosed(milliseconds timeout = kDefaultTimeout);

  // Ends the writing side only (the server sees the end of the stream).
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  enum class Mode {
    kNone,
    kLength,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kUntilClose,
    kDone
  };

  explicit HttpTestClient(int fd) : fd_(fd) {}
  // Appends what arrives to buf_; an error on the time-out; false in *closed at the end.
  base::Status Fill(std::chrono::steady_clock::time_point deadline, bool* closed = nullptr);
  base::Result<std::string> TakeLine(std::chrono::steady_clock::time_point deadline);
  // The next de-chunked body bytes from the connection (bypassing line_).
  base::Result<std::string> ReadBodyPiece(milliseconds timeout);

  int fd_ = -1;
  std::string buf_;   // received, not yet consumed
  std::string line_;  // body bytes of an unfinished line
  Mode mode_ = Mode::kDone;
  uint64_t remaining_ = 0;
  std::vector<std::string> sent_methods_;  // of requests whose response is still to come
};

// One request on a connection of its own.
base::Result<HttpResponse> DoRequest(uint16_t port, std::string_view method,
                                     std::string_view target, const HeaderList& headers = {},
                                     std::string_view body = "",
                                     milliseconds timeout = kDefaultTimeout);

}  // namespace tapwise::testing
