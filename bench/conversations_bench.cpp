// The conversation listing measured in-process, through the endpoint's operation with the
// real log reader: the first GET /api/conversations (every file read), the repeated one
// (answered from the cache) and the peak resident memory. bench/conversations_bench.sh
// generates the tree and calls this with --root; run without it, it does nothing.
//
//   conversations_bench --root DIR [--repeat N] [--raw-ms MS]
//
// With --raw-ms (the time `cat` took for the same files) it also says whether the targets
// are met: first listing within 3 times the raw read, repeated listing under 50 ms, peak
// memory under 200 MB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "conversations/conversation_service.h"
#include "handler/conversation_handlers.h"

namespace {

using namespace tapwise;

class CountingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int code) override { status = code; }
  base::Result<size_t> Write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  void Flush() override {}

  int status = 200;
  size_t bytes = 0;

 private:
  http::Headers headers_;
};

// A line of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double ListOnce(handler::ConversationHandlers& handlers, size_t* bytes) {
  CountingWriter w;
  http::Request r;
  r.method = "GET";
  r.raw_query = "limit=50";
  const int64_t start = base::MonotonicNanos();
  handlers.GetConversations(w, r);
  const double ms = (base::MonotonicNanos() - start) / 1e6;
  if (w.status != 200) std::fprintf(stderr, "status %d\n", w.status);
  *bytes = w.bytes;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  int repeat = 10;
  double raw_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) root = argv[++i];
    if (arg == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    if (arg == "--raw-ms" && i + 1 < argc) raw_ms = std::atof(argv[++i]);
  }
  if (root.empty()) {
    std::printf("conversations_bench: measured by bench/conversations_bench.sh (needs --root)\n");
    return 0;
  }

  auto service = conversations::NewConversationServiceAt(root);
  handler::ConversationHandlers handlers(*service);
  const long rss_before = StatusKB("VmRSS");
  size_t bytes = 0;
  const double first = ListOnce(handlers, &bytes);
  const long hwm_first = StatusKB("VmHWM");
  std::vector<double> again;
  for (int i = 0; i < repeat; ++i) again.push_back(ListOnce(handlers, &bytes));
  std::sort(again.begin(), again.end());

  std::printf("in-process first listing:    %8.1f ms\n", first);
  std::printf("in-process repeated listing: %8.1f ms median, %.1f ms best of %d\n",
              again[again.size() / 2], again.front(), repeat);
  std::printf("reply bytes:                 %8zu\n", bytes);
  std::printf("resident memory:             %8.1f MB before, %.1f MB peak (VmHWM)\n",
              rss_before / 1024.0, hwm_first / 1024.0);
  if (raw_ms > 0) {
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double median = again[again.size() / 2];
    std::printf(
        "targets: first %.2f x cat (<= 3x: %s), repeated %.1f ms (< 50 ms: %s), "
        "peak %.1f MB (< 200 MB: %s)\n",
        first / raw_ms, verdict(first <= 3 * raw_ms), median, verdict(median < 50),
        hwm_first / 1024.0, verdict(hwm_first < 200 * 1024));
  }
  return 0;
}
