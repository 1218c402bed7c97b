/*
 * Runs a small HTTP/1.1 server for tests on loopback: one thread accepts connections, and each
 * accepted connection gets its own thread that reads a request, records it, asks the current
 * handler for a script and plays that script back. A connection loops over requests until an
 * answer ends it, the peer leaves or the server stops. The counters, the recorded requests and the
 * handler sit in one shared state under a single mutex, with one condition variable that wakes
 * waiting tests. Stopping is signalled through an eventfd that every blocking poll also watches,
 * so no thread can stay stuck while the destructor joins it.
 */
#include "support/fake_upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace tapwise::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The casts to unsigned char matter: tolower is undefined for negative values, which a plain char
// above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Fills the status line only. A code without its own case, such as 418, goes out as "418 Status".
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The body pieces as they go on the wire (before framing): gzip keeps one member across all
// pieces, each piece flushed so that it can be decoded on arrival.
std::vector<std::string> EncodePieces(const Script& script) {
  // Without gzip the script's chunks go out unchanged, so piece counts and delays match what the
  // test wrote.
  if (!script.gzip) return script.chunks;
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own zlib wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  auto run = [&zs](std::string_view in, int flush) {
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    // A completely filled buffer means deflate may hold more output, so the loop runs until a call
    // leaves room to spare.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
  };
  std::vector<std::string> pieces;
  for (const std::string& chunk : script.chunks) pieces.push_back(run(chunk, Z_SYNC_FLUSH));
  // Finishing yields the last deflate block and the gzip trailer. They join the last piece instead
  // of forming a new one, so three chunks stay three pieces and the piece-count faults and delays
  // still line up. With no chunks at all, the tail becomes the single piece, a valid gzip member
  // of an empty body.
  std::string tail = run({}, Z_FINISH);
  if (pieces.empty()) {
    pieces.push_back(tail);
  } else {
    pieces.back() += tail;
  }
  deflateEnd(&zs);
  return pieces;
}

// Lets HeadText leave out a header it would otherwise generate when the test has supplied its own,
// whatever the letter case.
bool HasHeader(const Script& script, std::string_view name) {
  return std::any_of(script.headers.begin(), script.headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

enum class Parse { kIncomplete, kDone, kBad };

// Decodes a chunked body starting at `pos`; on kDone, `end` is just past the last CRLF.
Parse DecodeChunked(const std::string& in, size_t pos, std::string* body, size_t* end) {
  // Each call decodes again from the start of the body, so output left by an earlier incomplete
  // attempt has to go first. For "5\r\nhello\r\n0\r\n\r\n" at position 0, the size line ends at 1,
  // the data starts at 3, the next size line at 10, and the end comes out as 15.
  body->clear();
  for (;;) {
    size_t line_end = in.find("\r\n", pos);
    if (line_end == std::string::npos) return Parse::kIncomplete;
    size_t size = 0;
    size_t i = pos;
    // Stops at the first character that is not a hex digit, so a chunk extension is ignored:
    // "1a;x=1" gives 26. A size line with no leading digit is rejected below.
    for (; i < line_end && std::isxdigit(static_cast<unsigned char>(in[i])); ++i) {
      size = size * 16 + std::stoul(std::string(1, in[i]), nullptr, 16);
    }
    if (i == pos) return Parse::kBad;
    pos = line_end + 2;
    if (size == 0) {  // skip trailers up to the blank line
      size_t blank = in.find("\r\n", pos);
      while (blank != std::string::npos && blank != pos) {
        pos = blank + 2;
        blank = in.find("\r\n", pos);
      }
      if (blank == std::string::npos) return Parse::kIncomplete;
      *end = blank + 2;
      return Parse::kDone;
    }
    // The extra 2 is the CRLF after the chunk data. Waiting for it as well keeps the next position
    // at the start of a size line.
    if (in.size() < pos + size + 2) return Parse::kIncomplete;
    body->append(in, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

// Tests for presence, not content: a header sent with an empty value counts here, while Header()
// returns "" both for that and for a missing one.
bool ReceivedRequest::HasHeader(std::string_view name) const { return !HeaderValues(name).empty(); }

std::vector<std::string> ReceivedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) values.push_back(v);
  }
  return values;
}

Script Script::Text(int status, std::string body, std::string content_type) {
  Script script;
  script.status = status;
  script.headers.emplace_back("Content-Type", std::move(content_type));
  script.chunks.push_back(std::move(body));
  return script;
}

Script Script::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

// Chunked framing sends each event text as its own chunk with no total length declared up front.
Script Script::Events(std::vector<std::string> events, std::chrono::milliseconds delay) {
  Script script;
  script.headers.emplace_back("Content-Type", "text/event-stream");
  script.chunks = std::move(events);
  script.framing = Framing::kChunked;
  script.chunk_delay = delay;
  return script;
}

Script& Script::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The mutex guards the handler, the requests, the connection threads and both counters. The
// descriptors and the port are set before the acceptor thread starts and are only read while
// threads run.
struct FakeUpstream::State {
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd, readable once stopping
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  ScriptHandler handler;
  std::vector<ReceivedRequest> requests;
  std::vector<std::thread> connections;
  int accepted = 0;
  int peer_closed = 0;

  void AcceptLoop();
  void Serve(int fd, int index);
  void NotePeerClosed() {
    std::lock_guard lock(mu);
    ++peer_closed;
    changed.notify_all();
  }
};

namespace {

// One client connection. Every wait also watches the stop signal and the peer: a peer that
// hangs up ends the connection (and is counted by the caller).
class Connection {
 public:
  // Tells why a wait or transfer failed. It stays kNone when the fake closes by itself or rejects
  // a malformed request, which keeps those cases out of the peer-closed count.
  enum class End { kNone, kPeer, kStop };

  Connection(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~Connection() { Close(); }

  End end() const { return end_; }
  std::string& input() { return in_; }

  // Waits up to `d` (forever when negative); false when the connection must end.
  bool Sleep(std::chrono::milliseconds d) {
    // The deadline is fixed once, so input arriving during the wait wakes the loop without
    // lengthening the delay.
    auto deadline = Clock::now() + d;
    for (;;) {
      int timeout = -1;
      if (d.count() >= 0) {
        // Rounding up avoids a zero timeout just before the deadline: 0.4 ms left becomes a 1 ms
        // poll rather than a busy loop.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        timeout = static_cast<int>(left.count());
      }
      if (!WaitFor(POLLIN, timeout)) return false;
      if (!ReadSome()) return false;  // bytes of a next request are kept
    }
  }

  // Reads more input; false when the peer closed or the fake stops.
  bool ReadMore() { return WaitFor(POLLIN, -1) && ReadSome(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // kill the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is non-blocking, so a full send buffer is waited out here, where a stop or a
        // hang-up can still interrupt.
        if (!WaitFor(POLLOUT, -1)) return false;
        continue;
      }
      end_ = End::kPeer;
      return false;
    }
    return true;
  }

  void Reset() {
    // Lingering with a zero timeout makes close drop unsent data and send a RST instead of the
    // normal FIN.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Clearing the descriptor makes a second call harmless, as when the destructor runs after Reset.
  // Otherwise it might close a number already reused by another thread.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Waits until the socket is ready for `events`; false on stop or when the peer hung up.
  bool WaitFor(short events, int timeout_ms) {
    // POLLRDHUP wakes the poll when the peer shuts down its sending side. A timeout or an
    // interrupted poll also returns true, so callers must cope with a socket that is not ready,
    // which the non-blocking calls do.
    pollfd fds[2] = {{fd_, static_cast<short>(events | POLLRDHUP), 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) return true;
    // The stop signal is checked before the peer's state, so a hang-up seen together with shutdown
    // is not counted as the client's doing.
    if (fds[1].revents) {
      end_ = End::kStop;
      return false;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      end_ = End::kPeer;
      return false;
    }
    // A half-closed peer (POLLRDHUP) still lets the pending bytes be read; ReadSome sees EOF.
    return true;
  }

  bool ReadSome() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // Nothing to read yet is not an end: the connection goes on and the caller decides whether to
    // wait again. A return of 0 is EOF and falls through to kPeer.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    end_ = End::kPeer;
    return false;
  }

  int fd_;
  int wake_fd_;
  std::string in_;
  End end_ = End::kNone;
};

// Reads one whole request from the connection; nullopt when it ended first or sent garbage.
std::optional<ReceivedRequest> ReadRequest(Connection& conn) {
  // This buffer outlives the request. Bytes past the end of one request stay in it and start the
  // next, so each success path erases exactly what it consumed.
  std::string& in = conn.input();
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!conn.ReadMore()) return std::nullopt;
  }
  ReceivedRequest request;
  std::string_view head(in.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target is what lies between the first and last space. In "POST /v1/messages HTTP/1.1" they
  // are at 4 and 17, which gives 12 characters from 5. A line with no space or just one is
  // rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  // The head excludes the final blank line, so the last header has no CRLF after it; the search
  // then gives npos, the rest is taken as that header and the loop ends.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view header = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
  }
  size_t body_start = head_end + 4;
  // Chunked framing is tested first, so a Content-Length sent beside it is not used.
  if (EqualFold(request.Header("Transfer-Encoding"), "chunked")) {
    request.chunked = true;
    for (;;) {
      size_t end = 0;
      Parse parsed = DecodeChunked(in, body_start, &request.body, &end);
      if (parsed == Parse::kBad) return std::nullopt;
      if (parsed == Parse::kDone) {
        in.erase(0, end);
        return request;
      }
      if (!conn.ReadMore()) return std::nullopt;
    }
  }
  // A request with neither framing header has an empty body and is complete once its head is in.
  size_t length = 0;
  if (std::string cl = request.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  while (in.size() < body_start + length) {
    if (!conn.ReadMore()) return std::nullopt;
  }
  request.body = in.substr(body_start, length);
  in.erase(0, body_start + length);
  return request;
}

std::string HeadText(const Script& script, const std::vector<std::string>& pieces) {
  std::string head =
      "HTTP/1.1 " + std::to_string(script.status) + " " + Reason(script.status) + "\r\n";
  for (const auto& [name, value] : script.headers) head += name + ": " + value + "\r\n";
  if (script.gzip && !HasHeader(script, "Content-Encoding")) head += "Content-Encoding: gzip\r\n";
  if (script.framing == Framing::kContentLength && !HasHeader(script, "Content-Length")) {
    // Counts the encoded pieces, after any gzip. With 10 bytes of pieces and 5 missing bytes the
    // head declares 15, and the client is still waiting for 5 when the connection closes.
    size_t total = script.missing_bytes;
    for (const std::string& piece : pieces) total += piece.size();
    head += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  if (script.framing == Framing::kChunked && !HasHeader(script, "Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (script.framing == Framing::kClose || !script.keep_alive) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Sends one piece with its framing; false when the connection ended.
bool SendPiece(Connection& conn, const Script& script, const std::string& piece) {
  bool chunked = script.framing == Framing::kChunked;
  if (chunked && piece.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // The chunk size is written in hex, so a piece of 26 bytes is announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  if (chunked && !conn.Send(size)) return false;
  if (script.byte_interval.count() > 0) {
    for (char c : piece) {
      // The pause follows every byte, the last one included, and also notices a client that leaves
      // midway.
      if (!conn.Send(std::string_view(&c, 1)) || !conn.Sleep(script.byte_interval)) return false;
    }
  } else if (!conn.Send(piece)) {
    return false;
  }
  return !chunked || conn.Send("\r\n");
}

// Only kKeepAlive lets Serve read another request. Whether the client is counted as having left
// depends on the connection's own end state, not on this value.
enum class After { kKeepAlive, kClosed, kEnded };

// Sends the scripted answer. kClosed: the fake closed the connection on purpose.
After Answer(Connection& conn, const Script& script, bool head_only) {
  if (script.reset_before_head) {
    conn.Reset();
    return After::kClosed;
  }
  if (script.head_delay.count() > 0 && !conn.Sleep(script.head_delay)) return After::kEnded;
  std::vector<std::string> pieces = EncodePieces(script);
  if (!conn.Send(HeadText(script, pieces))) return After::kEnded;
  if (script.silent_after_head) {
    // A negative wait has no deadline, so it returns only when the client leaves or the server
    // stops.
    conn.Sleep(std::chrono::milliseconds(-1));
    return After::kEnded;
  }
  if (head_only) return script.keep_alive ? After::kKeepAlive : After::kClosed;
  for (size_t i = 0;; ++i) {
    // Both fault checks come before the end-of-pieces test, so a fault can strike after the last
    // piece. With two pieces and a count of 2, the connection closes at i = 2 before the
    // terminating zero chunk; a count of 0 closes right after the head. The default of -1 matches
    // no index.
    if (static_cast<int>(i) == script.close_after_chunks) return After::kClosed;
    if (static_cast<int>(i) == script.reset_after_chunks) {
      conn.Reset();
      return After::kClosed;
    }
    if (i == pieces.size()) break;
    if (i > 0 && script.chunk_delay.count() > 0 && !conn.Sleep(script.chunk_delay)) {
      return After::kEnded;
    }
    if (!SendPiece(conn, script, pieces[i])) return After::kEnded;
  }
  if (script.framing == Framing::kChunked && !conn.Send("0\r\n\r\n")) return After::kEnded;
  if (script.missing_bytes > 0 || script.framing == Framing::kClose || !script.keep_alive) {
    return After::kClosed;
  }
  return After::kKeepAlive;
}

}  // namespace

void FakeUpstream::State::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // The accepted socket must be non-blocking, because Connection reads and writes without
    // knowing that the socket is ready.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;  // pieces go out as written, not held back for coalescing
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    int index = accepted++;
    // The thread is stored under the lock together with its count, and its handle is kept until
    // the destructor joins it.
    connections.emplace_back([this, fd, index] { Serve(fd, index); });
    changed.notify_all();
  }
}

void FakeUpstream::State::Serve(int fd, int index) {
  Connection conn(fd, wake_fd);
  for (;;) {
    auto request = ReadRequest(conn);
    if (!request) break;
    request->connection = index;
    ScriptHandler pick;
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is sent, so a test that already holds the response finds its
      // request in the list.
      requests.push_back(*request);
      pick = handler;
      changed.notify_all();
    }
    // The handler runs on a copy and outside the lock, so it may call back into the fake or take
    // its time without blocking other connections. An empty handler gives the default 200 with no
    // body.
    Script script = pick ? pick(*request) : Script();
    // Changing the script, not just the loop, makes the head announce "Connection: close" too.
    if (EqualFold(request->Header("Connection"), "close")) script.keep_alive = false;
    if (Answer(conn, script, request->method == "HEAD") != After::kKeepAlive) break;
  }
  if (conn.end() == Connection::End::kPeer) NotePeerClosed();
}

FakeUpstream::FakeUpstream() : FakeUpstream(Script()) {}

FakeUpstream::FakeUpstream(Script script)
    : FakeUpstream(ScriptHandler([script](const ReceivedRequest&) { return script; })) {}

FakeUpstream::FakeUpstream(ScriptHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback with port 0 lets the kernel choose a free port, so parallel tests do not collide;
  // getsockname then reads the number back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 64) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "fake upstream: cannot listen: %s\n", std::strerror(errno));
    std::abort();
  }
  state_->port = ntohs(addr.sin_port);
  // The thread holds a plain pointer, which stays valid because the destructor joins it before the
  // state is released. It starts last, once the descriptors it polls exist.
  state_->acceptor = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

FakeUpstream::~FakeUpstream() {
  state_->stopping = true;
  uint64_t one = 1;
  // Nobody reads the eventfd, so this one write keeps it readable and wakes every polling thread,
  // not just the first.
  [[maybe_unused]] ssize_t w = ::write(state_->wake_fd, &one, sizeof one);
  // The acceptor goes first: after this join no further connection thread can be added to the list
  // taken below.
  state_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mu);
    // The threads are moved out so that they can be joined without the lock, which a finishing
    // connection may need to record its request or count its peer. The descriptors are closed only
    // after these joins, when nothing polls them any more.
    connections.swap(state_->connections);
  }
  for (auto& t : connections) t.join();
  ::close(state_->listen_fd);
  ::close(state_->wake_fd);
}

int FakeUpstream::port() const { return state_->port; }

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeUpstream::SetScript(Script script) {
  SetHandler([script = std::move(script)](const ReceivedRequest&) { return script; });
}

void FakeUpstream::SetHandler(ScriptHandler handler) {
  // A request whose handler has already been copied is still answered by the old one.
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<ReceivedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

bool FakeUpstream::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The count covers the server's whole life, so this returns at once if enough requests came
  // earlier, and false if the timeout passes first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

int FakeUpstream::ConnectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

int FakeUpstream::PeerClosedCount() const {
  std::lock_guard lock(state_->mu);
  return state_->peer_closed;
}

// A client's close is noticed later by the connection's own thread, so a test should wait here
// rather than read the count straight after the client disconnects.
bool FakeUpstream::WaitForPeerClosed(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->peer_closed >= count; });
}

}  // namespace tapwise::testing
