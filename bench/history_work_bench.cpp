// The history put to work, measured against the targets: an export of 100,000 records as
// JSON lines streams at 50 MB/s or more with the process under 100 MiB resident; a diff of
// two 1 MB requests takes at most 20 ms; pruning 100,000 records while 50 writers record
// adds at most 10% to their median latency (record written and committed, as an answer
// waits for it).
//
//   history_work_bench [--rows 100000] [--body 5000] [--dir DIR]
//
// The store is built in a temporary directory (removed at the end) unless --dir names one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "handler/history_handlers.h"
#include "model/prompt_diff.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/response_recorder.h"

namespace {

using namespace tapwise;
using Clock = std::chrono::steady_clock;

struct Options {
  int rows = 100000;
  int body = 5000;
  std::string dir;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A response body that is counted and dropped, as a fast client would take it.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  base::Result<size_t> Write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  void Flush() override {}
  size_t bytes = 0;

 private:
  http::Headers headers_;
};

model::RequestLog Record(int i, const std::string& timestamp, int body_bytes) {
  model::RequestLog r;
  r.RequestID = "req-" + std::to_string(i);
  r.Timestamp = timestamp;
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Model = "claude-sonnet-4";
  r.Headers["X-Claude-Code-Session-Id"] = {"sess-" + std::to_string(i / 50)};
  std::string text;
  while (static_cast<int>(text.size()) < body_bytes) text += "word" + std::to_string(i % 97) + " ";
  r.Body = R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":")" + text + "\"}]}";
  return r;
}

std::unique_ptr<store::StorageService> Open(const config::StorageConfig& cfg) {
  auto store = store::NewSQLiteStorageService(cfg);
  if (!store) {
    std::fprintf(stderr, "cannot open the store: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

void Fill(store::StorageService& store, const Options& o) {
  auto start = Clock::now();
  for (int i = 0; i < o.rows; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-%02dT%02d:%02d:%02dZ", 1 + i / 86400, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    (void)store.SaveRequest(Record(i, ts, o.body));
    // Within the recorder's queue bound.
    if (i % 10000 == 9999) store.Flush(Clock::now() + std::chrono::minutes(1));
  }
  store.Flush(Clock::now() + std::chrono::minutes(10));
  std::printf("filled %d records of %d bytes in %.1f s\n", o.rows, o.body,
              Millis(Clock::now() - start) / 1000);
}

void Export(store::StorageService& store) {
  handler::HistoryHandlers handlers(store, std::make_shared<const config::PriceTable>());
  std::atomic<bool> done{false};
  long peak = ResidentKiB();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const long before = ResidentKiB();
  CountingWriter w;
  http::Request r = http::NewRequest("GET", "/api/export?format=jsonl");
  auto start = Clock::now();
  handlers.Export(w, r);
  const double seconds = Millis(Clock::now() - start) / 1000;
  done = true;
  sampler.join();
  const double mbps = static_cast<double>(w.bytes) / 1e6 / seconds;
  std::printf(
      "export: %.1f MB in %.2f s = %.1f MB/s (target >= 50), resident peak %.1f MiB "
      "(target < 100)\n",
      static_cast<double>(w.bytes) / 1e6, seconds, mbps, static_cast<double>(peak) / 1024);
}

// Two coding-assistant prompts of about 1 MB: the second appends two turns and changes a
// system block in the middle.
void Diff() {
  std::string system = "[";
  for (int i = 0; i < 8; ++i) {
    if (i) system += ',';
    system += R"({"type":"text","text":")" + std::string(20000, static_cast<char>('a' + i)) + "\"}";
  }
  system += "]";
  std::string messages;
  for (int i = 0; i < 400; ++i) {
    if (i) messages += ',';
    messages += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") +
                R"(","content":[{"type":"text","text":")" + std::string(2000, 'x') + "\"}]}";
  }
  const std::string older =
      R"({"model":"m","system":)" + system + R"(,"messages":[)" + messages + "]}";
  std::string changed_system = system;
  changed_system[changed_system.find(std::string(100, 'e')) + 50] = 'Z';
  const std::string newer =
      R"({"model":"m","system":)" + changed_system + R"(,"messages":[)" + messages +
      R"(,{"role":"assistant","content":"ok"},{"role":"user","content":"next"}]})";
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto diff = model::DiffPrompts(older, newer);
    times.push_back(Millis(Clock::now() - start));
    if (!diff || !diff->broken_at) std::printf("diff: unexpected result\n");
  }
  std::printf("diff of %.1f MB and %.1f MB: median %.2f ms (target <= 20)\n",
              static_cast<double>(older.size()) / 1e6, static_cast<double>(newer.size()) / 1e6,
              Median(times));
}

// The median time of a record written and committed, by 50 writers at once, over `span`
// or until `until` says stop.
template <class Until>
double WriterMedian(store::StorageService& store, Until until, std::atomic<int>& next_id) {
  std::vector<std::vector<double>> per(50);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 50; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        model::RequestLog r = Record(next_id++, base::FormatRFC3339(base::Now()), 5000);
        auto start = Clock::now();
        (void)store.SaveRequest(r);
        r.Response.emplace();
        r.Response->StatusCode = 200;
        r.Response->Body = R"({"usage":{"input_tokens":1,"output_tokens":1}})";
        (void)store.UpdateRequestWithResponse(r);
        per[static_cast<size_t>(t)].push_back(Millis(Clock::now() - start));
      }
    });
  }
  while (!until()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return Median(all);
}

void PruneUnderLoad(config::StorageConfig cfg, int rows) {
  std::atomic<int> next_id{rows};
  double quiet;
  {
    auto store = Open(cfg);
    const auto end = Clock::now() + std::chrono::seconds(3);
    quiet = WriterMedian(
        *store, [&] { return Clock::now() > end; }, next_id);
  }
  cfg.Retention = int64_t{30} * 24 * 3600 * 1'000'000'000;
  auto store = Open(cfg);
  auto start = Clock::now();
  const double pruning = WriterMedian(
      *store,
      [&] {
        auto old = store->Sessions()->FindRequests({.until = "2025-01-01T00:00:00Z", .limit = 1});
        return (old && old->total == 0) || Clock::now() - start > std::chrono::minutes(5);
      },
      next_id);
  std::printf(
      "prune of %d records took %.1f s; 50 writers' median %.2f ms quiet, %.2f ms while "
      "pruning: +%.1f%% (target <= 10%%)\n",
      rows, Millis(Clock::now() - start) / 1000, quiet, pruning, (pruning / quiet - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--rows"))
      o.rows = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--body"))
      o.body = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--dir"))
      o.dir = argv[++i];
  }
  const bool temporary = o.dir.empty();
  if (temporary) {
    o.dir = (std::filesystem::temp_directory_path() /
             ("history_work_bench." + std::to_string(::getpid())))
                .string();
  }
  std::filesystem::create_directories(o.dir);
  config::StorageConfig cfg;
  cfg.DBPath = o.dir + "/requests.db";
  cfg.User = "bench@host";
  Diff();
  {
    auto store = Open(cfg);
    Fill(*store, o);
  }
  // The export in a process of its own, so that its resident size is its own and not what
  // filling the store left behind.
  std::fflush(stdout);
  if (pid_t child = ::fork(); child == 0) {
    auto store = Open(cfg);
    Export(*store);
    std::fflush(stdout);
    ::_exit(0);
  } else {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  PruneUnderLoad(cfg, o.rows);
  if (temporary) std::filesystem::remove_all(o.dir);
  return 0;
}
