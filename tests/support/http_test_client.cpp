/*
 * Drives one HTTP/1.1 connection over a plain POSIX socket. Requests go out as text, and answers
 * are read in steps: ReadHead parses the status line and headers and picks a body mode, then the
 * body readers run that mode as a state machine until the body is done. Received bytes collect in
 * buf_, which may already hold the start of a later answer, and line_ holds decoded body text not
 * yet handed out as a line. A body must therefore be read to its end before the next ReadHead, or
 * its remaining bytes would be parsed as a status line.
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tapwise::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only, independent of the locale: 'A' (65) plus 32 is 'a' (97). Other bytes
// must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns a copy, not a view, because ReadHead passes in a temporary substring that is gone after
// the statement.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Rounds up, so that 0.3 ms left becomes a poll of 1 ms and a wait doesn't end before its
// deadline. A deadline in the past gives 0, since a negative value would make poll wait forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return true;
  }
  return false;
}

// Keeps repeated headers apart, in arrival order; Header() returns just the first of them.
std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) out.push_back(v);
  }
  return out;
}

// The host must be a numeric IPv4 or IPv6 address. No name lookup is done, so "localhost" fails.
base::Result<std::unique_ptr<HttpTestClient>> HttpTestClient::Connect(uint16_t port,
                                                                      std::string host) {
  // Large enough and suitably aligned for either address family; zeroed so that the fields not set
  // below are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail("test client: not an address: " + host);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("test client: socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before close(), which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return base::Fail("test client: connect: " + why);
  }
  // Without TCP_NODELAY the kernel may hold back a small write while earlier data is
  // unacknowledged. Non-blocking mode is set only after connect(), so that the connect itself
  // simply blocks, while later reads and writes wait in poll with a deadline.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return std::unique_ptr<HttpTestClient>(new HttpTestClient(fd));
}

HttpTestClient::~HttpTestClient() { Close(); }

// Can be called repeatedly: fd_ becomes -1, so the destructor doesn't close a descriptor number
// that may have been reused since.
void HttpTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends the sending direction only; the answer can still be read.
void HttpTestClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// One deadline of kDefaultTimeout covers the whole write, however many partial sends it takes. No
// method is recorded here, unlike in Send.
base::Status HttpTestClient::SendRaw(std::string_view bytes) {
  auto deadline = Clock::now() + kDefaultTimeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(std::string("test client: send: ") + std::strerror(errno));
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) == 0) return base::Fail("test client: send timeout");
  }
  return {};
}

// Headers are written as given, and a Host or framing header from the caller suppresses the
// default one. The body is never encoded here, so with "Transfer-Encoding: chunked" the caller
// passes it already chunked.
base::Status HttpTestClient::Send(std::string_view method, std::string_view target,
                                  const HeaderList& headers, std::string_view body) {
  std::string req(method);
  req += " ";
  req.append(target);
  req += " HTTP/1.1\r\n";
  bool has_host = false, has_framing = false;
  for (const auto& [k, v] : headers) {
    has_host |= EqualNoCase(k, "Host");
    has_framing |= EqualNoCase(k, "Content-Length") || EqualNoCase(k, "Transfer-Encoding");
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: localhost\r\n";
  // A POST or PUT with an empty body still states "Content-Length: 0"; a GET without a body gets
  // no framing header.
  if (!has_framing && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  // Queued so that ReadHead can tell which request an answer belongs to when several are sent
  // before the first is read.
  sent_methods_.emplace_back(method);
  return SendRaw(req);
}

// Appends at least one byte to buf_ or reports why not. A close or reset by the peer is an error
// when `closed` is null, and otherwise success with *closed set, so callers for whom the end is a
// valid outcome pass the flag. It tries recv before poll, so bytes that have already arrived are
// returned even after the deadline.
base::Status HttpTestClient::Fill(Clock::time_point deadline, bool* closed) {
  if (closed) *closed = false;
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return {};
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (closed) *closed = true;
      if (closed) return {};
      return base::Fail("test client: connection closed");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(std::string("test client: recv: ") + std::strerror(errno));
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r == 0) return base::Fail("test client: timeout");
  }
}

// Takes one line off buf_ without its LF or CRLF. On a timeout the partial line stays in buf_, so
// a later call can go on from there.
base::Result<std::string> HttpTestClient::TakeLine(Clock::time_point deadline) {
  for (;;) {
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (auto s = Fill(deadline); !s) return std::unexpected(s.error());
  }
}

base::Result<HttpResponse> HttpTestClient::ReadHead(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  HttpResponse resp;
  // An answer with no queued method, such as one to a request written with SendRaw, is treated as
  // an answer to a GET.
  std::string method = sent_methods_.empty() ? "GET" : sent_methods_.front();
  for (;;) {  // interim 1xx answers are skipped
    auto status_line = TakeLine(deadline);
    if (!status_line) return std::unexpected(status_line.error());
    // "HTTP/1.1 200 OK"
    size_t sp1 = status_line->find(' ');
    if (sp1 == std::string::npos || !status_line->starts_with("HTTP/")) {
      return base::Fail("test client: bad status line: " + *status_line);
    }
    size_t sp2 = status_line->find(' ', sp1 + 1);
    // When the reason is missing, as in "HTTP/1.1 204", sp2 is npos and the oversized count makes
    // substr take the rest of the line, "204".
    resp.status = std::atoi(status_line->substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    resp.reason = sp2 == std::string::npos ? "" : status_line->substr(sp2 + 1);
    // Drops the headers of a skipped interim answer, so they don't mix with the final ones.
    resp.headers.clear();
    for (;;) {
      auto line = TakeLine(deadline);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) return base::Fail("test client: bad header: " + *line);
      resp.headers.emplace_back(line->substr(0, colon), Trim(line->substr(colon + 1)));
    }
    // 101 ends the loop although it is below 200, because no further HTTP head follows it.
    if (resp.status >= 200 || resp.status == 101) break;
  }
  // Removed once per final answer, so a 100 before a 200 uses up one entry, not two.
  if (!sent_methods_.empty()) sent_methods_.erase(sent_methods_.begin());
  resp.chunked = EqualNoCase(resp.Header("Transfer-Encoding"), "chunked");
  line_.clear();
  // These answers have no body even if they carry a Content-Length; waiting for one would run into
  // the timeout. Chunked framing is then checked before Content-Length and wins when both are
  // present.
  if (method == "HEAD" || resp.status == 204 || resp.status == 304) {
    mode_ = Mode::kDone;
  } else if (resp.chunked) {
    mode_ = Mode::kChunkSize;
  } else if (resp.HasHeader("Content-Length")) {
    remaining_ = std::strtoull(resp.Header("Content-Length").c_str(), nullptr, 10);
    mode_ = remaining_ == 0 ? Mode::kDone : Mode::kLength;
  } else {
    mode_ = Mode::kUntilClose;
  }
  return resp;
}

// Hands out first what ReadBodyLine had decoded but not returned, so the two can be mixed without
// losing or reordering bytes.
base::Result<std::string> HttpTestClient::ReadBodySome(milliseconds timeout) {
  if (!line_.empty()) return std::exchange(line_, std::string());
  return ReadBodyPiece(timeout);
}

// Returns the next decoded bytes as soon as there are some; an empty string means the body has
// ended. A piece never spans two chunks, but a chunk may arrive as several pieces. For
// "5\r\nhello\r\n0\r\n\r\n" the modes run: size 5, data "hello", the CRLF after it, size 0, the
// empty trailer line, done.
base::Result<std::string> HttpTestClient::ReadBodyPiece(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    switch (mode_) {
      case Mode::kNone:
      case Mode::kDone:
        return std::string();
      case Mode::kLength:
      case Mode::kChunkData: {
        if (buf_.empty()) {
          // Called without a `closed` flag, so a connection that ends before the declared length
          // is an error, not a short body.
          if (auto s = Fill(deadline); !s) return std::unexpected(s.error());
        }
        size_t n = std::min<uint64_t>(remaining_, buf_.size());
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        remaining_ -= n;
        if (remaining_ == 0) mode_ = mode_ == Mode::kLength ? Mode::kDone : Mode::kChunkEnd;
        return out;
      }
      case Mode::kChunkSize: {
        auto line = TakeLine(deadline);
        if (!line) return std::unexpected(line.error());
        // Parsing stops at the first non-hex character, so a chunk extension is ignored: "1a;x=y"
        // gives 26.
        remaining_ = std::strtoull(line->c_str(), nullptr, 16);
        mode_ = remaining_ == 0 ? Mode::kTrailers : Mode::kChunkData;
        break;
      }
      case Mode::kChunkEnd: {
        auto line = TakeLine(deadline);
        if (!line) return std::unexpected(line.error());
        mode_ = Mode::kChunkSize;
        break;
      }
      case Mode::kTrailers: {
        auto line = TakeLine(deadline);
        if (!line) return std::unexpected(line.error());
        if (line->empty()) mode_ = Mode::kDone;
        break;
      }
      case Mode::kUntilClose: {
        if (buf_.empty()) {
          bool closed = false;
          if (auto s = Fill(deadline, &closed); !s) return std::unexpected(s.error());
          if (closed) {
            mode_ = Mode::kDone;
            return std::string();
          }
        }
        std::string out = std::move(buf_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buf_.clear();
        return out;
      }
    }
  }
}

// Lines can span pieces: after "data: a\nda" the first call returns "data: a" and leaves "da" in
// line_, and a following "ta: b\n" completes "data: b". Only the LF is removed; a CR stays. A last
// line without LF is returned at the end of the body, and the call after that fails.
base::Result<std::string> HttpTestClient::ReadBodyLine(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t lf = line_.find('\n');
    if (lf != std::string::npos) {
      std::string line = line_.substr(0, lf);
      line_.erase(0, lf + 1);
      return line;
    }
    if (BodyDone()) {
      if (line_.empty()) return base::Fail("test client: end of body");
      return std::exchange(line_, std::string());
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Uses ReadBodyPiece because ReadBodySome would hand back line_ itself, and the loop would
    // append the same text again without reading on.
    auto piece = ReadBodyPiece(left.count() > 0 ? left : milliseconds(0));
    if (!piece) return std::unexpected(piece.error());
    line_ += *piece;
  }
}

// Head and body share one timeout: the body gets what the head left over.
base::Result<HttpResponse> HttpTestClient::ReadResponse(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto resp = ReadHead(timeout);
  if (!resp) return resp;
  while (!BodyDone()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto piece = ReadBodySome(left.count() > 0 ? left : milliseconds(0));
    if (!piece) return std::unexpected(piece.error());
    resp->body += *piece;
  }
  return resp;
}

base::Result<HttpResponse> HttpTestClient::RoundTrip(std::string_view method,
                                                     std::string_view target,
                                                     const HeaderList& headers,
                                                     std::string_view body, milliseconds timeout) {
  if (auto s = Send(method, target, headers, body); !s) return std::unexpected(s.error());
  return ReadResponse(timeout);
}

// Bypasses the body framing and leaves the body mode as it is, so chunk sizes and heads show up as
// received. An empty string means the peer closed the connection.
base::Result<std::string> HttpTestClient::ReadRawSome(milliseconds timeout) {
  if (buf_.empty()) {
    bool closed = false;
    if (auto s = Fill(Clock::now() + timeout, &closed); !s) return std::unexpected(s.error());
    if (closed) return std::string();
  }
  return std::exchange(buf_, std::string());
}

// Discards whatever still arrives, including unread bytes in buf_. A reset counts as closed; a
// timeout or another receive error gives false.
bool HttpTestClient::WaitClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    buf_.clear();
    bool closed = false;
    if (!Fill(deadline, &closed)) return false;
    if (closed) return true;
  }
}

// Uses a fresh connection for the request, which is closed on return when the client is destroyed.
base::Result<HttpResponse> DoRequest(uint16_t port, std::string_view method,
                                     std::string_view target, const HeaderList& headers,
                                     std::string_view body, milliseconds timeout) {
  auto client = HttpTestClient::Connect(port);
  if (!client) return std::unexpected(client.error());
  return (*client)->RoundTrip(method, target, headers, body, timeout);
}

}  // namespace tapwise::testing
