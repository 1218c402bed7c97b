// What the OpenTelemetry export costs the request path: two proxies in front of the same fake
// upstream, one without the export and one exporting every record to a collector stand-in,
// each driven by 50 kept-alive connections sending small POST /v1/messages requests (every
// one recorded). Sides are measured in interleaved rounds so that drift of the machine hits
// both alike. Prints each round's median latency, the median of each side's medians and
// their ratio (the goal: at most 1.05), and how many spans the collector took.
//
//   telemetry_cost_bench [--seconds 5] [--rounds 3]
//
// Other arguments (those of Google Benchmark) are ignored.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace {

using namespace std::chrono_literals;
using tapwise::testing::FakeUpstream;
using tapwise::testing::HttpTestClient;
using tapwise::testing::ProxyProcess;
using tapwise::testing::Script;

constexpr int kConnections = 50;
constexpr char kBody[] = R"({"model":"claude-bench","max_tokens":64,"messages":[{"role":"user",)"
                         R"("content":"Say hello in one short sentence."}]})";
constexpr char kAnswer[] =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-bench",)"
    R"("content":[{"type":"text","text":"Hello!"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":12,"output_tokens":3}})";

// Latencies in microseconds of every request the connections completed in `seconds`.
std::vector<int64_t> Load(int port, int seconds) {
  std::vector<std::vector<int64_t>> per(kConnections);
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> failures{0};
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      auto client = HttpTestClient::Connect(static_cast<uint16_t>(port));
      if (!client) return void(++failures);
      const tapwise::testing::HeaderList headers = {
          {"Content-Type", "application/json"},
          {"anthropic-version", "2023-06-01"},
          {"X-Claude-Code-Session-Id", "bench-session-" + std::to_string(i)}};
      while (std::chrono::steady_clock::now() < deadline) {
        const int64_t start = tapwise::base::MonotonicNanos();
        auto resp = (*client)->RoundTrip("POST", "/v1/messages", headers, kBody, 10s);
        if (!resp || resp->status != 200) return void(++failures);
        per[i].push_back((tapwise::base::MonotonicNanos() - start) / 1000);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) std::printf("  (%d connections failed)\n", failures.load());
  std::vector<int64_t> all;
  for (const auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

int64_t Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = Flag(argc, argv, "--seconds", 5);
  const int rounds = Flag(argc, argv, "--rounds", 3);
  FakeUpstream upstream(Script::Json(200, kAnswer));
  FakeUpstream collector(Script::Json(200, "{}"));
  ProxyProcess plain;
  ProxyProcess exporting;
  if (!plain.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}}) ||
      !exporting.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()},
                        {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()},
                        {"OTEL_BSP_SCHEDULE_DELAY", "1000"}})) {
    std::fprintf(stderr, "telemetry_cost_bench: a proxy did not start\n");
    return 1;
  }
  std::printf("%d connections, kept alive, %d s per run, %d interleaved rounds\n", kConnections,
              seconds, rounds);
  std::vector<int64_t> plain_medians, export_medians;
  int64_t exported_requests = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (bool with_export : {false, true}) {
      const std::vector<int64_t> latencies =
          Load((with_export ? exporting : plain).port(), seconds);
      const int64_t median = Median(latencies);
      (with_export ? export_medians : plain_medians).push_back(median);
      if (with_export) exported_requests += static_cast<int64_t>(latencies.size());
      std::printf("round %d %-14s median %6lld us  %8.0f requests/s\n", round,
                  with_export ? "with export" : "without export", static_cast<long long>(median),
                  static_cast<double>(latencies.size()) / seconds);
    }
  }
  const int64_t p = Median(plain_medians);
  const int64_t e = Median(export_medians);
  std::printf(
      "median of medians: without export %lld us, with export %lld us, ratio %.3f (goal <= 1.05)\n",
      static_cast<long long>(p), static_cast<long long>(e),
      p > 0 ? static_cast<double>(e) / static_cast<double>(p) : 0.0);
  // The last records reach the collector within a few schedule delays.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto health = [&] {
    auto r =
        tapwise::testing::DoRequest(exporting.port(), "GET", "/health", {{"Host", "localhost"}});
    return r ? r->body : std::string();
  };
  // Every request answered is to be sent: the exporter reads the store past its mark, so an
  // empty queue alone does not say it has read everything.
  auto sent = [&] {
    const std::string text = health();
    const size_t at = text.find("\"sent\":");
    return at == std::string::npos ? int64_t{0} : std::atoll(text.c_str() + at + 7);
  };
  while (std::chrono::steady_clock::now() < until && sent() < exported_requests) {
    std::this_thread::sleep_for(100ms);
  }
  std::printf("requests to the exporting proxy: %lld; collector exports received: %zu; %s\n",
              static_cast<long long>(exported_requests), collector.RequestCount(),
              health().c_str());
  return 0;
}
