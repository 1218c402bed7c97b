// A scriptable HTTP/1.1 server on 127.0.0.1 (port 0) that stands in for an upstream API in
// tests. It is built on plain POSIX sockets, independent of the proxy's own server code.
//
// Every request it receives is recorded (method, target, headers with their exact names and
// values in arrival order, body bytes), and answered by a Script: status, headers and a body
// sent at once or as pieces with delays between them, optionally gzip-encoded, framed by
// Content-Length, chunked encoding or connection close, with faults on request (close or
// reset after some pieces, a body shorter than its Content-Length, silence after the head,
// one byte at a time). Connections are kept alive between requests unless the script says
// otherwise, and the fake counts the connections that the client closed, so a test can check
// that an upstream exchange was cancelled.
//
//   FakeUpstream upstream(Script::Events({"data: {\"a\":1}\n\n", "data: {}\n\n"}, 200ms));
//   ... send a request to upstream.url() + "/v1/messages" ...
//   EXPECT_EQ(upstream.Requests().at(0).Header("x-api-key"), "secret");
//
// Thread-safety: every method may be called from any thread while the server runs. The
// destructor stops the server, closes every connection and joins all its threads; a script
// that is still waiting (delays, silence) ends at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tapwise::testing {

struct ReceivedRequest {
  int connection = 0;   // index of the accepted connection it came on, counting from 0
  std::string method;   // "POST"
  std::string target;   // "/v1/messages?beta=true", as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // exactly as sent, in order
  std::string body;      // the body bytes (de-chunked when it came chunked)
  bool chunked = false;  // the body came with chunked framing

  // Header lookups ignore letter case. Header() is the first value, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

enum class Framing {
  kContentLength,  // "Content-Length" of the bytes sent (plus Script::missing_bytes)
  kChunked,        // "Transfer-Encoding: chunked", one chunk per piece
  kClose,          // no length; the body ends when the fake closes the connection
};

struct Script {
  int status = 200;
  // Written as given, in order, before the framing headers. A "Content-Length" or
  // "Transfer-Encoding" given here replaces the one the framing would write.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // the body, in pieces
  Framing framing = Framing::kContentLength;
  // Compresses the body as one gzip member and adds "Content-Encoding: gzip". Each piece is
  // flushed on its own, so a client can decode every piece as soon as it arrives.
  bool gzip = false;
  bool keep_alive = true;  // false: "Connection: close", and the fake closes after the answer

  std::chrono::milliseconds head_delay{0};     // wait before sending the head
  std::chrono::milliseconds chunk_delay{0};    // wait before every piece but the first
  std::chrono::milliseconds byte_interval{0};  // > 0: body bytes go one at a time, this apart

  // Faults. A piece count counts pieces already sent when the fault strikes.
  int close_after_chunks = -1;     // close the connection after this many pieces
  int reset_after_chunks = -1;     // reset the connection (TCP RST) after this many pieces
  size_t missing_bytes = 0;        // declare this many bytes more than are sent, then close
  bool silent_after_head = false;  // send the head, then nothing until the client leaves
  bool reset_before_head = false;  // reset the connection once the request is in

  // A whole body with a "Content-Type".
  static Script Text(int status, std::string body,
                     std::string content_type = "text/plain; charset=utf-8");
  static Script Json(int status, std::string body);
  // A "text/event-stream" body sent chunked, one event text per piece, `delay` apart.
  static Script Events(std::vector<std::string> events,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Adds a header; returns the script for chaining.
  Script& WithHeader(std::string name, std::string value);
};

// Picks the answer for each received request (routing tests). Runs on connection threads.
using ScriptHandler = std::function<Script(const ReceivedRequest&)>;

class FakeUpstream {
 public:
  FakeUpstream();  // answers every request with 200 and an empty body
  explicit FakeUpstream(Script script);
  explicit FakeUpstream(ScriptHandler handler);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Replace the answer for requests that arrive from now on.
  void SetScript(Script script);
  void SetHandler(ScriptHandler handler);

  // Requests whose head and body have been received completely, in arrival order.
  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  int ConnectionCount() const;  // connections accepted so far
  // Connections the client closed or reset (at any point: idle, mid-request, mid-answer).
  // Closes the fake makes itself (faults, "Connection: close") are not counted.
  int PeerClosedCount() const;
  bool WaitForPeerClosed(int count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tapwise::testing
