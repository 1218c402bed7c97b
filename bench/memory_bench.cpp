// Peak memory of the proxy (VmHWM from /proc/<pid>/status) under large traffic, each case
// against a freshly started proxy:
//   - one 60 MB request body, and 20 such uploads at once (goal: below 2x the bytes in flight);
//   - a 256 MiB whole answer, and a 1 GiB event stream (goal: below 300 MiB apart from what
//     the record keeps of the stream);
//   - a 2 MB gzip answer that inflates to 2 GiB (goal: a clean 502, below the answer limit
//     plus 100 MiB).
// The upstream is generated here on the fly, so the bench process holds no such bodies.
//
//   build/memory_bench [--upload-mb 60] [--uploads 20] [--whole-mib 256] [--stream-mib 1024]
//                      [--gzip-mib 2048]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace {

using namespace std::chrono_literals;
using tapwise::testing::HttpTestClient;
using tapwise::testing::ProxyProcess;

// 64 bits wide, so that products such as 2048 * kMiB (2,147,483,648) do not overflow an int.
constexpr int64_t kMiB = 1 << 20;

enum class Mode { kSmall, kWhole, kStream, kGzip };

// Uploads are counted in decimal megabytes and the answers in MiB, as the flag names say: the
// default upload of 60,000,000 bytes is about 57.2 MiB.
struct Settings {
  int64_t upload_bytes = 60'000'000;
  int uploads = 20;
  int64_t whole_bytes = 256 * kMiB;
  int64_t stream_bytes = 1024 * kMiB;
  int64_t gzip_bytes = 2048 * kMiB;
};

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into a false return, where SIGPIPE would end the whole bench.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The gzip member of `size` blanks, made once.
std::string GzipOfBlanks(int64_t size) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string in(kMiB, ' ');
  std::string out;
  char buf[1 << 16];
  // Feeds the same 1 MiB buffer again and again, so the input is never held whole. A size of 2.5
  // MiB goes in as pieces of 1, 1 and 0.5 MiB.
  for (int64_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      size_t piece = static_cast<size_t>(std::min<int64_t>(left, kMiB));
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(piece);
      left -= static_cast<int64_t>(piece);
    }
    // `left` reaches 0 as soon as the last piece is loaded, so that piece is compressed with
    // Z_FINISH, which also writes the trailer.
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may have more to give. Once it leaves room, the input is
    // used up and the next piece can be loaded.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Serves each connection on a detached thread that uses `this`, so the object, and the Settings it
// refers to, must outlive the traffic. The one thing that changes between cases is the atomic
// mode_, which Serve reads after it has taken in the request body.
class GeneratedUpstream {
 public:
  // The gzip body is made here, before a proxy runs, so compressing it does not overlap with a
  // measured case.
  explicit GeneratedUpstream(const Settings& s) : settings_(s), gzip_(GzipOfBlanks(s.gzip_bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // The address was bound with port 0, which lets the kernel choose; getsockname tells which
    // port it took.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses fd_ at once.
    std::thread([this] { Accept(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode m) { mode_ = m; }
  size_t gzip_size() const { return gzip_.size(); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] {
        Serve(c);
        ::close(c);
      }).detach();
    }
  }

  // One request per connection: its body is read and dropped, then the answer of the mode.
  void Serve(int c) {
    std::string head;
    char buf[1 << 16];
    size_t end = std::string::npos;
    // The final piece may already hold the start of the body, so `head` can run past the blank
    // line at `end`.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    int64_t length = 0;
    // Looks for the two usual spellings of the header; without either the length stays 0 and no
    // body is awaited.
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(key);
      if (at != std::string::npos) length = std::atoll(head.c_str() + at + std::strlen(key));
    }
    // Counts the body bytes that came with the head: with 1000 bytes read and the blank line at
    // 296, 1000 - 296 - 4 = 700 are already here.
    for (int64_t got = static_cast<int64_t>(head.size() - end - 4); got < length;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += n;
    }
    switch (mode_.load()) {
      case Mode::kSmall:
        Answer(c, "application/json", R"({"type":"message","content":[]})");
        break;
      case Mode::kWhole: {
        const std::string open = R"({"type":"message","content":[{"type":"text","text":")";
        const std::string close = R"("}]})";
        // The padding makes the JSON exactly whole_bytes long, as Content-Length promises. The
        // opening and closing parts take 52 and 4 bytes, so 256 MiB needs 268,435,400 filler
        // characters.
        int64_t pad = settings_.whole_bytes - static_cast<int64_t>(open.size() + close.size());
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(settings_.whole_bytes) + "\r\nConnection: close\r\n\r\n";
        if (!SendAll(c, h + open)) return;
        SendRepeated(c, 'x', pad);
        SendAll(c, close);
        break;
      }
      case Mode::kStream: {
        // There is no Content-Length, so the answer ends when the accepting thread closes the
        // connection after Serve returns.
        std::string h =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        std::string event =
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
            "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
            std::string(64 * 1024, 'y') + "\"}}\n\n";
        if (!SendAll(c, h)) return;
        // Sends whole events, so the total may pass stream_bytes by less than one event. A failed
        // send ends the stream early.
        for (int64_t sent = 0; sent < settings_.stream_bytes; sent += event.size()) {
          if (!SendAll(c, event)) return;
        }
        break;
      }
      case Mode::kGzip: {
        // Content-Length counts the compressed bytes, as HTTP wants for an encoded body.
        std::string h =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Encoding: gzip\r\nContent-Length: " +
            std::to_string(gzip_.size()) + "\r\nConnection: close\r\n\r\n";
        // The && keeps the body back when the head could not be sent.
        SendAll(c, h) && SendAll(c, gzip_);
        break;
      }
    }
  }

  static void Answer(int c, std::string_view type, std::string_view body) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
    SendAll(c, h + std::string(body));
  }

  // Sends slices of one block, so a large answer costs this process 1 MiB; the last slice is cut
  // to what remains.
  static void SendRepeated(int c, char ch, int64_t count) {
    std::string block(kMiB, ch);
    for (; count > 0; count -= kMiB) {
      if (!SendAll(c, std::string_view(block).substr(0, std::min<int64_t>(count, kMiB)))) return;
    }
  }

  const Settings& settings_;
  std::string gzip_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kSmall};
};

// The kernel reports VmHWM in units of 1024 bytes, hence the factor. Returns -1 when the file or
// the line is missing, for example after the process has gone.
int64_t PeakRssBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// The result is exactly `size` bytes long. `size` must be at least the length of the JSON frame,
// because the filler length is an unsigned subtraction.
std::string Body(int64_t size, bool stream) {
  std::string open = std::string(R"({"model":"claude-sonnet-4","max_tokens":8,)") +
                     (stream ? R"("stream":true,)" : "") +
                     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":)"
                     R"("base64","media_type":"image/png","data":")";
  std::string close = R"("}}]}]})";
  return open + std::string(static_cast<size_t>(size) - open.size() - close.size(), 'A') + close;
}

// Sends a request and reads its answer to the end, dropping the bytes; the status.
int Exchange(int port, const std::string& body) {
  // Each call has its own connection, so several threads can run this at once over one shared
  // body.
  auto client = HttpTestClient::Connect(static_cast<uint16_t>(port));
  if (!client) return -1;
  if (!(*client)->Send("POST", "/v1/messages",
                       {{"Host", "localhost"}, {"Content-Type", "application/json"}}, body)) {
    return -1;
  }
  auto head = (*client)->ReadHead(600s);
  if (!head) return -1;
  // If the body breaks off, the loop ends but the status from the head is still returned; -1 is
  // kept for failures before that point.
  while (!(*client)->BodyDone()) {
    if (!(*client)->ReadBodySome(600s)) break;
  }
  return head->status;
}

struct Result {
  std::string name;
  int64_t peak;
  std::string statuses;
  std::string goal;
};

// VmHWM can only rise during the life of a process, so each case needs a new proxy, or the peak of
// an earlier case would hide its own. The mode is set before `run` sends anything. The goal is
// printed beside the figure, not checked.
template <class Run>
Result Measure(GeneratedUpstream& upstream, Mode mode, const std::string& name,
               const std::string& goal, Run run) {
  upstream.set_mode(mode);
  ProxyProcess proxy;
  if (!proxy.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}})) {
    std::fprintf(stderr, "memory_bench: the proxy did not start\n");
    std::exit(1);
  }
  int64_t idle = PeakRssBytes(proxy.process().pid());
  std::string statuses = run(proxy.port());
  // Read while `proxy` is still in scope, since the /proc entry goes away with the process.
  int64_t peak = PeakRssBytes(proxy.process().pid());
  std::printf("  %-44s peak RSS %8.1f MiB (idle %5.1f MiB)  status %s  goal: %s\n", name.c_str(),
              static_cast<double>(peak) / kMiB, static_cast<double>(idle) / kMiB, statuses.c_str(),
              goal.c_str());
  // Shows each finished case at once, even when the output goes to a pipe.
  std::fflush(stdout);
  return {name, peak, statuses, goal};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Arguments are taken in pairs of flag and value, so an unknown flag is passed over together
  // with its value.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    int64_t v = std::atoll(argv[++i]);
    if (flag == "--upload-mb") s.upload_bytes = v * 1'000'000;
    if (flag == "--uploads") s.uploads = static_cast<int>(v);
    if (flag == "--whole-mib") s.whole_bytes = v * kMiB;
    if (flag == "--stream-mib") s.stream_bytes = v * kMiB;
    if (flag == "--gzip-mib") s.gzip_bytes = v * kMiB;
  }
  // Must come after the flags are read, because the constructor compresses gzip_bytes right away.
  GeneratedUpstream upstream(s);
  std::printf("memory_bench: peak RSS of a fresh proxy per case (VmHWM)\n");

  const std::string upload = Body(s.upload_bytes, false);
  const double upload_mib = static_cast<double>(s.upload_bytes) / kMiB;
  char goal[128];

  // For the default upload, 2 x 57.2 MiB is printed as 114 MiB.
  std::snprintf(goal, sizeof goal, "< %.0f MiB (2x the body)", 2 * upload_mib);
  Measure(upstream, Mode::kSmall,
          "one " + std::to_string(s.upload_bytes / 1'000'000) + " MB request", goal,
          [&](int port) { return std::to_string(Exchange(port, upload)); });

  std::snprintf(goal, sizeof goal, "< %.0f MiB (2x the bytes in flight)",
                2 * upload_mib * s.uploads);
  Measure(upstream, Mode::kSmall,
          std::to_string(s.uploads) + " concurrent " + std::to_string(s.upload_bytes / 1'000'000) +
              " MB uploads",
          goal, [&](int port) {
            // Sized beforehand so that each thread writes its own element and no lock is needed.
            // The elements are read after the joins.
            std::vector<int> statuses(static_cast<size_t>(s.uploads));
            std::vector<std::thread> threads;
            for (int i = 0; i < s.uploads; ++i) {
              // `i` is captured by value because the loop goes on changing it while the threads
              // run.
              threads.emplace_back(
                  [&, i] { statuses[static_cast<size_t>(i)] = Exchange(port, upload); });
            }
            for (auto& t : threads) t.join();
            std::string out;
            for (int st : statuses) out += (out.empty() ? "" : ",") + std::to_string(st);
            return out;
          });

  const std::string small = Body(1000, false);
  Measure(upstream, Mode::kWhole, std::to_string(s.whole_bytes / kMiB) + " MiB whole answer",
          "held once (about 1x the answer plus its record)",
          [&](int port) { return std::to_string(Exchange(port, small)); });

  Measure(upstream, Mode::kStream, std::to_string(s.stream_bytes / kMiB) + " MiB event stream",
          "< 300 MiB apart from the recorded chunks",
          [&](int port) { return std::to_string(Exchange(port, Body(1000, true))); });

  // `goal` is reused from case to case; Measure turns it into a string before the next snprintf
  // overwrites it.
  std::snprintf(goal, sizeof goal, "502, < %lld MiB (limit + 100 MiB); %zu KB compressed",
                static_cast<long long>(256 + 100), upstream.gzip_size() / 1024);
  Measure(upstream, Mode::kGzip,
          "gzip answer inflating to " + std::to_string(s.gzip_bytes / kMiB) + " MiB", goal,
          [&](int port) { return std::to_string(Exchange(port, small)); });
  return 0;
}
