// The latency the proxy adds, against the same fake Anthropic upstream (fake_anthropic) reached
// directly and through nginx as a plain reverse proxy, in one run:
//
//   - a 50 KB non-streaming POST /v1/messages (--kb sets another size): the whole exchange,
//     request sent to last byte read, on a kept-alive connection (the proxy decodes, routes
//     and records it in SQLite);
//   - a streamed answer: for every text delta, the time from the fake's write (a monotonic
//     stamp inside the event) to its arrival at the client.
//
// Paths are measured in interleaved rounds so that drift of the machine hits all three alike.
//
//   proxy_latency_bench [--requests 500] [--streams 100] [--kb 50]
//
// Needs build/tapwise and build/fake_anthropic beside this program, and nginx on the PATH
// for its path (left out, and said so, when nginx does not start).
// Other arguments (those of Google Benchmark) are ignored.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/process.h"

namespace {

using tapwise::base::MonotonicNanos;

// ---------- child processes ----------

class Child {
 public:
  // Starts argv[0] with just the variables in `env`, not those of this process, and sends its
  // output to log_stem plus .out and .err. If the start fails, pid_ is -1 and Stop does nothing.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
        const std::string& cwd, const std::string& log_stem)
      : out_(log_stem + ".out") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // The pointers are taken after env_strings is complete: a later push_back could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (log_stem + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so the log files are opened before the
    // directory changes, and a relative log_stem means the same file to the child and to Stdout.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers the early returns of main. After an explicit Stop, pid_ is -1 and this has no effect.
  ~Child() { Stop(SIGTERM); }

  // Waits without a time limit until the child has ended. Resetting pid_ keeps a second call from
  // signalling a process that has since been given the same number.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Reads the file afresh on each call, so main can poll it while the child is still writing.
  std::string Stdout() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Binds to port 0 to have the kernel pick a port, then closes the socket so that the child can
// bind the same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------- a minimal keep-alive HTTP/1.1 client ----------

using BodySink = void (*)(void* ctx, std::string_view piece, int64_t arrived_ns);

// Keeps one connection open over many exchanges. Send opens it when needed and ReadResponse must
// read each answer to its end, because buf_ carries unread bytes over to the next read. The object
// owns the socket, so it must not be copied.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { Close(); }

  bool Send(std::string_view data) {
    // The connection is opened on first use, and again after the peer or a "Connection: close" has
    // ended the last one.
    if (fd_ < 0 && !Open()) return false;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; the body goes to `sink` piece by piece as it arrives. The status, or
  // 0 when the connection failed.
  int ReadResponse(BodySink sink, void* ctx) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    // Keeps the CRLF of the last header line, so that the searches below, which want a CRLF on
    // both sides, also match the last header.
    std::string head = buf_.substr(0, head_end + 2);
    // Drops the blank line too; what stays in buf_ is the start of the body.
    buf_.erase(0, head_end + 4);
    // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    // Header names may come in any case, so the searches run on a lower-case copy.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool close_after = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    // Chunked coding is looked for first. With neither header the length is 0 and the answer
    // counts as having no body.
    bool ok = lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos
                  ? ReadChunked(sink, ctx)
                  : ReadLength(HeaderNumber(lower, "content-length"), sink, ctx);
    if (!ok) return 0;
    // Closed after the body has been read; the next Send opens a new connection.
    if (close_after) Close();
    return status;
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
    // acknowledged, and that wait would show up in the latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Left-over bytes of the old connection would otherwise be read as the start of the next
    // answer.
    buf_.clear();
  }
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      Close();
      return false;
    }
    // Stamped right after recv returns, before the bytes are copied on. Whatever arrived in one
    // recv shares this time.
    arrived_ns_ = MonotonicNanos();
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Expects a lower-case head and name. The offset of name.size() + 3 passes the CRLF and the
  // colon, 17 characters for content-length, and strtoul skips the space after it. Returns 0 for a
  // missing header.
  static size_t HeaderNumber(const std::string& lower_head, const std::string& name) {
    size_t pos = lower_head.find("\r\n" + name + ":");
    return pos == std::string::npos
               ? 0
               : std::strtoul(lower_head.c_str() + pos + name.size() + 3, nullptr, 10);
  }
  // Hands on whatever is there instead of waiting for the full length, so that the sink sees each
  // piece with its arrival time. Bytes beyond `length` stay in buf_ for the next read.
  bool ReadLength(size_t length, BodySink sink, void* ctx) {
    while (length > 0) {
      if (buf_.empty() && !Fill()) return false;
      size_t take = std::min(length, buf_.size());
      // The view points into buf_, which is erased next, so a sink must copy what it wants to
      // keep.
      sink(ctx, std::string_view(buf_).substr(0, take), arrived_ns_);
      buf_.erase(0, take);
      length -= take;
    }
    return true;
  }
  bool ReadLine(std::string* line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }
  bool ReadChunked(BodySink sink, void* ctx) {
    std::string line;
    for (;;) {
      if (!ReadLine(&line)) return false;
      // The size is hexadecimal, so "1a" means 26 bytes; strtoul stops at an extension after a
      // semicolon.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // After the last chunk come optional trailer lines and an empty one. They must be
        // consumed, or the next answer on this connection would begin with them.
        do {
          if (!ReadLine(&line)) return false;
        } while (!line.empty());
        return true;
      }
      // The extra ReadLine takes the CRLF that follows the data of each chunk.
      if (!ReadLength(size, sink, ctx) || !ReadLine(&line)) return false;
    }
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
  int64_t arrived_ns_ = 0;
};

// ---------- measurements ----------

// Finds the fake's "t=<ns> " stamps in a streamed body and notes each one's travel time.
// Also notes when the first event arrived, counted from the request's start.
struct StampScanner {
  // Holds the whole stream read so far, because a stamp may be split between two pieces.
  std::string text;
  // Where the search goes on, so that a stamp already counted is not found again.
  size_t pos = 0;
  std::vector<double>* event_us;
  // Set to null once the first event is noted, which limits it to one sample per stream.
  std::vector<double>* first_us = nullptr;
  int64_t start_ns = 0;

  // Static so that it fits BodySink; `ctx` carries the scanner.
  static void Feed(void* ctx, std::string_view piece, int64_t arrived_ns) {
    auto* s = static_cast<StampScanner*>(ctx);
    s->text.append(piece);
    if (s->first_us != nullptr && s->text.find("data:") != std::string::npos) {
      s->first_us->push_back(static_cast<double>(arrived_ns - s->start_ns) / 1000.0);
      s->first_us = nullptr;
    }
    size_t at;
    while ((at = s->text.find("t=", s->pos)) != std::string::npos) {
      // An unfinished stamp leaves `pos` where it was, so the next call finds the same "t=" again,
      // now with more text behind it.
      size_t end = s->text.find(' ', at);
      if (end == std::string::npos) return;  // the rest of the stamp is still on its way
      int64_t sent = std::strtoll(s->text.c_str() + at + 2, nullptr, 10);
      // Sender and reader run on one machine and so share the monotonic clock. A stamp of
      // 5,000,000 read at 5,120,000 gives 120.0 µs.
      s->event_us->push_back(static_cast<double>(arrived_ns - sent) / 1000.0);
      s->pos = end;
    }
  }
};

void Discard(void*, std::string_view, int64_t) {}

struct Path {
  // The connection sits behind a pointer so that a Path can move when the vector grows; copying a
  // Connection would lead to the same socket being closed twice.
  Path(std::string n, int p) : name(std::move(n)), port(p), conn(std::make_unique<Connection>(p)) {}
  std::string name;
  int port;
  std::unique_ptr<Connection> conn;
  std::vector<double> whole_us;  // non-streaming exchanges
  std::vector<double> event_us;  // stream events, fake's write to client's read
  std::vector<double> stream_us;
  std::vector<double> first_us;  // request sent to the stream's first event read
  // Failed warm-up exchanges count as well.
  int failures = 0;
};

// Head and body form one string, so they go out together. No Connection header is needed, since
// HTTP/1.1 keeps connections open by default.
std::string MessagesRequest(int port, const std::string& body) {
  return "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAnthropic-Version: 2023-06-01\r\n"
         "X-Api-Key: sk-bench\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A Messages request of `size` bytes with one long user message.
std::string RequestBody(size_t size, bool stream) {
  std::string head = R"({"model":"claude-sonnet-4-5","max_tokens":1024,)";
  if (stream) head += R"("stream":true,)";
  head += R"("messages":[{"role":"user","content":")";
  std::string tail = R"("}]})";
  std::string text;
  const std::string words = "the quick brown fox jumps over the lazy dog while reviewing code ";
  while (head.size() + text.size() + tail.size() < size) text += words;
  // Trims the text so that the request is exactly `size` bytes, which must be no less than head
  // and tail together. The filler has no characters that JSON escapes, so it can be cut anywhere.
  text.resize(size - head.size() - tail.size());
  return head + text + tail;
}

void Exchange(Path& p, const std::string& request, bool stream, bool keep) {
  StampScanner scanner{{}, 0, &p.event_us};
  std::vector<double> ignored, ignored_first;
  // With `keep` false, as in the warm-up, the samples go to local vectors that are thrown away.
  if (!keep) scanner.event_us = &ignored;
  scanner.first_us = keep ? &p.first_us : &ignored_first;
  // Taken before Send, so the time includes connecting when the connection is not open yet.
  int64_t start = MonotonicNanos();
  scanner.start_ns = start;
  int status = p.conn->Send(request)
                   ? p.conn->ReadResponse(stream ? &StampScanner::Feed : &Discard, &scanner)
                   : 0;
  double us = static_cast<double>(MonotonicNanos() - start) / 1000.0;
  // A failed exchange gives no whole-exchange time, since a quick error would pull the median
  // down.
  if (status != 200) {
    ++p.failures;
    return;
  }
  if (keep) (stream ? p.stream_us : p.whole_us).push_back(us);
}

// Picks the nearest sample and does not interpolate: for 500 values the median is index 250 and
// the 99% point index 494. Takes a copy, so sorting leaves the caller's order alone. Returns 0 for
// no samples.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

bool WaitForHttp(int port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    Connection c(port);
    std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Any status will do, since an answer of whatever kind shows that the server is up. Each
    // attempt uses a new connection.
    if (c.Send(get) && c.ReadResponse(&Discard, nullptr) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string NginxConfig(const std::string& dir, int port, int upstream) {
  std::string d = dir, p = std::to_string(port), u = std::to_string(upstream);
  // Keeps nginx's files inside `d`. Buffering is off so that events pass through as they come.
  // HTTP/1.1 with an empty Connection header lets nginx reuse its upstream connections, and the
  // high keepalive_requests stops it from closing the client's connection during the run.
  return "worker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " +
         d + "/body;\n  proxy_temp_path " + d +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         d + "/fastcgi;\n  uwsgi_temp_path " + d +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         d +
         "/scgi;\n  client_body_buffer_size 1m;\n"
         "  client_max_body_size 64m;\n  keepalive_requests 1000000;\n"
         "  upstream fake { server 127.0.0.1:" +
         u +
         "; keepalive 16; }\n"
         "  server {\n    listen 127.0.0.1:" +
         p +
         ";\n    location / {\n"
         "      proxy_pass http://fake;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n}\n";
}

// A negative direct_median marks the direct path itself, whose row gets no "added" column.
void PrintRow(const char* label, const std::vector<double>& v, double direct_median) {
  double med = Quantile(v, 0.5);
  std::printf("  %-8s median %8.1f µs   p99 %8.1f µs", label, med, Quantile(v, 0.99));
  if (direct_median >= 0) std::printf("   added at the median %8.1f µs", med - direct_median);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 500, streams = 100, kb = 50;
  // Flags are recognised only with a value after them; an unknown argument is skipped on its own,
  // not as a pair.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0)
      requests = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--streams") == 0)
      streams = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--kb") == 0)
      kb = std::atoi(argv[++i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Found through the running program, so the bench can be started from any directory.
  std::string build = std::filesystem::canonical("/proc/self/exe").parent_path();
  // Declared before the children and so destroyed after them: on every return they are stopped
  // before their directory object goes.
  tapwise::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // nginx workers may run as another user
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/usr/sbin"},
      {"HOME", dir.path()}};

  const int events = 10;
  auto fake_env = env;
  fake_env["FAKE_EVENTS"] = std::to_string(events);
  // The printed heading says "2 ms apart", so the two must be changed together.
  fake_env["FAKE_INTERVAL_US"] = "2000";
  Child fake({build + "/fake_anthropic"}, fake_env, dir.path(), dir.path() + "/fake");
  int fake_port = 0;
  // Polls for up to about two seconds. The fake comes first because the proxy and nginx need its
  // port in their settings.
  for (int i = 0; i < 100 && fake_port == 0; ++i) {
    std::string out = fake.Stdout();
    if (out.starts_with("PORT "))
      fake_port = std::atoi(out.c_str() + 5);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fake_port == 0) {
    std::printf("proxy_latency_bench: %s/fake_anthropic did not start\n", build.c_str());
    return 1;
  }

  // The proxy, started through a link in a bin/ directory so that no config.yaml applies.
  std::filesystem::create_directories(dir.path() + "/proxy/bin");
  std::filesystem::create_symlink(build + "/tapwise", dir.path() + "/proxy/bin/tapwise");
  int proxy_port = FreePort();
  auto proxy_env = env;
  proxy_env["PORT"] = std::to_string(proxy_port);
  proxy_env["DB_PATH"] = dir.path() + "/proxy/requests.db";
  proxy_env["ANTHROPIC_FORWARD_URL"] = "http://127.0.0.1:" + std::to_string(fake_port);
  Child proxy({dir.path() + "/proxy/bin/tapwise"}, proxy_env, dir.path() + "/proxy",
              dir.path() + "/proxy/log");

  int nginx_port = FreePort();
  std::string ndir = dir.path() + "/nginx";
  std::filesystem::create_directories(ndir);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before nginx reads it.
  std::ofstream(ndir + "/nginx.conf") << NginxConfig(ndir, nginx_port, fake_port);
  // With "daemon off;" nginx stays in the foreground, so the process started here is the one that
  // Stop signals and waits for.
  Child nginx({"nginx", "-p", ndir, "-e", ndir + "/error.log", "-c", ndir + "/nginx.conf", "-g",
               "daemon off;"},
              env, ndir, ndir + "/run");

  if (!WaitForHttp(proxy_port, 100)) {
    std::printf("proxy_latency_bench: the proxy did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }
  const bool with_nginx = WaitForHttp(nginx_port, 100);
  if (!with_nginx) std::printf("nginx did not start: its path is left out\n");

  std::vector<Path> paths;
  // The order matters: the report takes index 0 as the direct baseline and index 1 as the proxy.
  paths.emplace_back("direct", fake_port);
  paths.emplace_back("tapwise", proxy_port);
  if (with_nginx) paths.emplace_back("nginx", nginx_port);

  const std::string body = RequestBody(static_cast<size_t>(kb) * 1024, false);
  // The streamed request stays at 50 KB whatever --kb says.
  const std::string stream_body = RequestBody(50 * 1024, true);
  const int rounds = 10;
  for (auto& p : paths) {  // warm-up: connections, pools, caches
    for (int i = 0; i < 20; ++i) Exchange(p, MessagesRequest(p.port, body), false, false);
    for (int i = 0; i < 5; ++i) Exchange(p, MessagesRequest(p.port, stream_body), true, false);
  }
  for (int round = 0; round < rounds; ++round) {
    for (auto& p : paths) {
      // Built ahead of the timed calls, so putting the strings together is not measured.
      std::string req = MessagesRequest(p.port, body), sreq = MessagesRequest(p.port, stream_body);
      // Integer division: 500 requests make 50 per round, and so do 505. Fewer than 10 give none.
      for (int i = 0; i < requests / rounds; ++i) Exchange(p, req, false, true);
      for (int i = 0; i < streams / rounds; ++i) Exchange(p, sreq, true, true);
    }
  }

  std::printf(
      "fake upstream on 127.0.0.1:%d; requests sequential on one kept-alive connection "
      "per path, interleaved in %d rounds\n",
      fake_port, rounds);
  std::printf("%d KB non-streaming POST /v1/messages, whole exchange, %d per path:\n", kb,
              requests);
  double direct = Quantile(paths[0].whole_us, 0.5);
  for (size_t i = 0; i < paths.size(); ++i) {
    PrintRow(paths[i].name.c_str(), paths[i].whole_us, i == 0 ? -1 : direct);
  }
  std::printf(
      "stream events (%d deltas 2 ms apart per stream, %d streams per path), fake's "
      "write to client's read:\n",
      events, streams);
  double direct_event = Quantile(paths[0].event_us, 0.5);
  for (size_t i = 0; i < paths.size(); ++i) {
    PrintRow(paths[i].name.c_str(), paths[i].event_us, i == 0 ? -1 : direct_event);
  }
  std::printf("first event of a stream, request sent to its arrival:\n");
  double direct_first = Quantile(paths[0].first_us, 0.5);
  for (size_t i = 0; i < paths.size(); ++i) {
    PrintRow(paths[i].name.c_str(), paths[i].first_us, i == 0 ? -1 : direct_first);
  }
  std::printf("whole streamed exchange:\n");
  double direct_stream = Quantile(paths[0].stream_us, 0.5);
  for (size_t i = 0; i < paths.size(); ++i) {
    PrintRow(paths[i].name.c_str(), paths[i].stream_us, i == 0 ? -1 : direct_stream);
  }

  int failures = 0;
  for (auto& p : paths) failures += p.failures;
  // The error_code form keeps a missing file from throwing. The sizes are read while the proxy
  // still runs, because SQLite normally removes the WAL file when the last connection closes.
  std::error_code ec;
  auto db_size = std::filesystem::file_size(dir.path() + "/proxy/requests.db", ec);
  auto wal_size = std::filesystem::file_size(dir.path() + "/proxy/requests.db-wal", ec);
  std::printf("proxy request store after the run: %.1f MB (+ %.1f MB WAL)\n",
              static_cast<double>(db_size) / 1e6, ec ? 0.0 : static_cast<double>(wal_size) / 1e6);
  // The full-text index, where it is files of its own beside the history (-search,
  // -search2, ...).
  double index_mb = 0;
  double index_log_mb = 0;
  for (const std::string suffix : {"", "2", "3", "4"}) {
    const std::string file = dir.path() + "/proxy/requests.db-search" + suffix;
    std::error_code index_ec;
    auto index_size = std::filesystem::file_size(file, index_ec);
    // An index file that does not exist is passed over, and with none at all nothing is printed
    // about the index.
    if (index_ec) continue;
    index_mb += static_cast<double>(index_size) / 1e6;
    auto log_size = std::filesystem::file_size(file + "-wal", index_ec);
    if (!index_ec) index_log_mb += static_cast<double>(log_size) / 1e6;
  }
  if (index_mb > 0) {
    std::printf("its full-text index beside it: %.1f MB (+ %.1f MB WAL)\n", index_mb,
                index_log_mb);
  }
  // The targets, added at the median: at most 500 µs for a whole request of up to 50 KB, 1 ms
  // for a larger one, and 400 µs for the first event of a stream.
  auto target = [](const char* what, double bound, double added) {
    std::printf("target: at most %.0f µs added at the median for %s: %s (%.1f µs)\n", bound,
                what, added <= bound ? "met" : "MISSED", added);
  };
  const std::string whole = "the whole " + std::to_string(kb) + " KB request";
  // The added time is a difference of two medians, not the median of paired differences.
  target(whole.c_str(), kb <= 50 ? 500 : 1000, Quantile(paths[1].whole_us, 0.5) - direct);
  target("the first event of a stream", 400,
         Quantile(paths[1].first_us, 0.5) - Quantile(paths[0].first_us, 0.5));
  if (failures > 0) std::printf("failed exchanges: %d\n", failures);

  // The proxy and nginx stop before the fake they forward to. SIGQUIT asks nginx for a graceful
  // shutdown.
  proxy.Stop(SIGINT);
  nginx.Stop(SIGQUIT);
  fake.Stop(SIGTERM);
  // Failed exchanges, warm-up included, make the run fail.
  return failures > 0 ? 1 : 0;
}
