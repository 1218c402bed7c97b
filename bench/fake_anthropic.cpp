// A minimal stand-in for the Anthropic Messages API, used by the latency benchmark as the one
// upstream behind every path measured (direct, through the proxy, through nginx).
//
// It listens on 127.0.0.1 at a free port, prints "PORT <n>" on standard output and serves
// until it is killed, one thread per connection, keep-alive HTTP/1.1 with Content-Length
// request bodies ("Expect: 100-continue" answered). A request body holding "stream":true is
// answered with an event stream sent chunked, one chunk per event; every text delta carries
// "t=<ns>", the CLOCK_MONOTONIC time just before its chunk was written, so that a client on
// the same machine can tell how long each event took to reach it. Any other request gets a
// small JSON message with a Content-Length.
//
// Environment: FAKE_EVENTS (text deltas per stream, default 10), FAKE_INTERVAL_US (pause
// between deltas, default 2000).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

int g_events = 10;
long g_interval_us = 2000;

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SendChunk(int fd, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk = size;
  chunk += data;
  chunk += "\r\n";
  return SendAll(fd, chunk);
}

std::string Event(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}

bool SendStream(int fd) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string first =
      Event("message_start", R"({"type":"message_start","message":{"id":"msg_bench","type":)"
                             R"("message","role":"assistant","model":"claude-bench","content":[],)"
                             R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)"
                             R"(12000,"output_tokens":1}}})");
  first += Event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // The head and the opening events go out in one write, as an upstream sends them.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", first.size());
  if (!SendAll(fd, head + size + first + "\r\n")) return false;
  for (int i = 0; i < g_events; ++i) {
    if (g_interval_us > 0) ::usleep(static_cast<useconds_t>(g_interval_us));
    std::string delta =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"t=)" +
        std::to_string(MonotonicNanos()) + R"( "}})";
    if (!SendChunk(fd, Event("content_block_delta", delta))) return false;
  }
  std::string last = Event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  last += Event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":)" +
          std::to_string(g_events) + "}}");
  last += Event("message_stop", R"({"type":"message_stop"})");
  return SendChunk(fd, last) && SendAll(fd, "0\r\n\r\n");
}

bool SendMessage(int fd) {
  static const std::string body =
      R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-bench",)"
      R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":12000,"output_tokens":1}})";
  return SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The value of a header in a raw head, names compared without regard to letter case.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (head.size() - pos > name.size() &&
        strncasecmp(head.data() + pos, name.data(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
      size_t end = head.find("\r\n", start);
      return std::string(head.substr(start, end - start));
    }
  }
  return "";
}

void Serve(int fd) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return (void)::close(fd);
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end + 2);
    buf.erase(0, head_end + 4);
    size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
    if (strcasecmp(HeaderValue(head, "Expect").c_str(), "100-continue") == 0 &&
        !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    while (buf.size() < length) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return (void)::close(fd);
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string_view body(buf.data(), length);
    bool stream = body.find("\"stream\":true") != std::string_view::npos;
    bool ok = stream ? SendStream(fd) : SendMessage(fd);
    buf.erase(0, length);
    if (!ok) break;
  }
  ::close(fd);
}

}  // namespace

int main() {
  if (const char* e = std::getenv("FAKE_EVENTS")) g_events = std::atoi(e);
  if (const char* e = std::getenv("FAKE_INTERVAL_US")) g_interval_us = std::atol(e);
  ::signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 256) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fake_anthropic: listen");
    return 1;
  }
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, fd).detach();
  }
}
