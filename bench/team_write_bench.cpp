// What ONE Tapwise instance in team mode commits per second: 50 kept-alive connections send
// small POST /v1/messages through the proxy to bench/fake_anthropic, first answered whole,
// then streamed, every one recorded into a PostgreSQL server started for the run (durability
// settings on). For each phase it prints the requests/s the clients got, the records/s the
// instance committed with their answers, the recording lag (client has its whole answer ->
// the record with that answer is on the server) and the derived-data lag (record on the
// server -> the instance's watermark past it), p50 and p95, and how long after the load the
// derived data caught up. The goal: at least 5,000 records/s with a recording lag p95 of at
// most 100 ms.
//
//   team_write_bench [--connections 50] [--seconds 10] [--events 10] [--event-gap-us 0]
//                    [--statements]
//
// --statements loads pg_stat_statements into the server and prints, after each phase, the
// statements that took the server the most time in it, with their run and planning times.
//
// Each text delta of fake_anthropic carries a word of its own (its send time), so a streamed
// answer adds a dozen new words to the search index: more work for the server than real
// answers' words, most of which it has seen before.
//
// Needs build/tapwise and build/fake_anthropic beside this program. One connection polls the
// server about every millisecond for the answers stored since its last look (by record_seq,
// which grows in commit order as one instance has one writer) and for the watermark; the k-th
// answer a client got counts as on file at the first look that found k answers. The proxy's
// pid is printed first, for `perf record -g -p`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres/postgres_connection.h"
#include "support/http_test_client.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/proxy_process.h"

namespace {

using namespace tapwise;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kInstance[] = "bench-instance";

struct Options {
  int connections = 50;
  int seconds = 10;
  int events = 10;
  int event_gap_us = 0;
  bool statements = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--statements") o.statements = true;
    if (i + 1 == argc) break;
    if (a == "--connections") o.connections = std::atoi(argv[++i]);
    if (a == "--seconds") o.seconds = std::atoi(argv[++i]);
    if (a == "--events") o.events = std::atoi(argv[++i]);
    if (a == "--event-gap-us") o.event_gap_us = std::atoi(argv[++i]);
  }
  return o;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// One look at the server: the answers on file so far and the highest record write among
// them, and the instance's watermark.
struct Look {
  Clock::time_point at;
  int64_t answers = 0;
  int64_t last_seq = 0;
  int64_t watermark = 0;
};

// Polls the server on a thread of its own until stopped.
class Poller {
 public:
  explicit Poller(std::unique_ptr<store::postgres::Connection> conn)
      : conn_(std::move(conn)), thread_([this] { Run(); }) {}
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  // The last look, and all of them so far.
  Look Latest() const {
    std::lock_guard lock(mu_);
    return looks_.empty() ? Look{} : looks_.back();
  }
  std::vector<Look> Looks() const {
    std::lock_guard lock(mu_);
    return looks_;
  }

 private:
  void Run() {
    Look look;
    while (!stop_) {
      auto found = conn_->Query(
          "SELECT count(*), coalesce(max(record_seq), $1), coalesce((SELECT seq FROM "
          "derived_watermark WHERE instance = $2), 0) FROM requests WHERE instance = $2 AND "
          "record_seq > $1 AND response IS NOT NULL AND response <> 'null'",
          {look.last_seq, std::string_view(kInstance)});
      if (found) {
        look.at = Clock::now();
        look.answers += found->Int64(0, 0);
        look.last_seq = found->Int64(0, 1);
        look.watermark = found->Int64(0, 2);
        std::lock_guard lock(mu_);
        looks_.push_back(look);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::unique_ptr<store::postgres::Connection> conn_;
  mutable std::mutex mu_;
  std::vector<Look> looks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct PhaseResult {
  std::vector<Clock::time_point> answered;  // when each client had its whole answer
  int failures = 0;
};

PhaseResult Load(uint16_t port, const Options& o, const std::string& body) {
  const testing::HeaderList headers = {{"Content-Type", "application/json"},
                                       {"anthropic-version", "2023-06-01"},
                                       {"X-Claude-Code-Session-Id", "bench-session"}};
  std::vector<std::vector<Clock::time_point>> per_client(o.connections);
  std::atomic<int> failures{0};
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> clients;
  for (int c = 0; c < o.connections; ++c) {
    clients.emplace_back([&, c] {
      std::unique_ptr<testing::HttpTestClient> client;
      while (Clock::now() < end) {
        if (!client) {
          auto connected = testing::HttpTestClient::Connect(port);
          if (!connected) {
            failures++;
            std::this_thread::sleep_for(10ms);
            continue;
          }
          client = std::move(*connected);
        }
        auto resp = client->RoundTrip("POST", "/v1/messages", headers, body, 60s);
        if (!resp || resp->status != 200) {
          failures++;
          client.reset();
          continue;
        }
        per_client[c].push_back(Clock::now());
      }
    });
  }
  for (auto& c : clients) c.join();
  PhaseResult result;
  for (auto& times : per_client)
    result.answered.insert(result.answered.end(), times.begin(), times.end());
  std::sort(result.answered.begin(), result.answered.end());
  result.failures = failures;
  return result;
}

// Runs one phase and prints its figures; `before` is the last look before it began.
void Phase(const char* name, uint16_t port, const Options& o, const std::string& body,
           Poller& poller) {
  const Look before = poller.Latest();
  const auto start = Clock::now();
  PhaseResult r = Load(port, o, body);
  const auto ended = Clock::now();
  const int64_t expected = before.answers + static_cast<int64_t>(r.answered.size());
  // Until every answer is on file and the derived data is past all of them.
  const auto give_up = ended + 60s;
  for (Look l = poller.Latest(); l.answers < expected || l.watermark < l.last_seq;
       l = poller.Latest()) {
    if (Clock::now() > give_up) break;
    std::this_thread::sleep_for(1ms);
  }
  std::vector<Look> looks = poller.Looks();
  std::erase_if(looks, [&](const Look& l) { return l.at < start; });

  std::vector<double> lags;
  size_t f = 0;
  for (size_t k = 0; k < r.answered.size(); ++k) {
    const int64_t needed = before.answers + static_cast<int64_t>(k) + 1;
    while (f < looks.size() && looks[f].answers < needed) ++f;
    if (f == looks.size()) break;
    lags.push_back(std::max(0.0, Ms(looks[f].at - r.answered[k])));
  }
  // Each look's new answers wait for the first look whose watermark passes their writes.
  std::vector<double> derived;
  Clock::time_point caught_up = ended;
  size_t w = 0;
  int64_t seen = before.answers;
  for (const Look& l : looks) {
    if (l.answers == seen) continue;
    while (w < looks.size() && (looks[w].watermark < l.last_seq || looks[w].at < l.at)) ++w;
    if (w == looks.size()) break;
    derived.insert(derived.end(), static_cast<size_t>(l.answers - seen), Ms(looks[w].at - l.at));
    caught_up = std::max(caught_up, looks[w].at);
    seen = l.answers;
  }
  int64_t in_window = before.answers;
  for (const Look& l : looks) {
    if (l.at <= ended) in_window = l.answers;
  }
  const double secs = std::chrono::duration<double>(ended - start).count();
  const Look last = poller.Latest();
  std::printf("%s, %d connections for %.1f s:\n", name, o.connections, secs);
  std::printf("  clients: %zu answers (%.0f req/s), %d failed; on file %lld of them\n",
              r.answered.size(), r.answered.size() / secs, r.failures,
              static_cast<long long>(last.answers - before.answers));
  std::printf("  committed with their answers during the load: %.0f records/s\n",
              (in_window - before.answers) / secs);
  std::printf(
      "  recording lag (answer at the client -> on file): p50 %.1f ms, p95 %.1f ms, "
      "max %.1f ms\n",
      Quantile(lags, 0.5), Quantile(lags, 0.95), Quantile(lags, 1.0));
  std::printf(
      "  derived-data lag (on file -> watermark past it): p50 %.1f ms, p95 %.1f ms, "
      "max %.1f ms; caught up %.0f ms after the load ended\n",
      Quantile(derived, 0.5), Quantile(derived, 0.95), Quantile(derived, 1.0),
      Ms(caught_up - ended));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const std::string build = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::string error;
  testing::PostgresOptions server_options;
  server_options.fast_and_unsafe = false;
  auto server = testing::PostgresServer::Start(&error, server_options);
  if (!server) {
    std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const std::string url = server->CreateDatabase();
  const std::string db = testing::PostgresServer::DatabaseOf(url);
  if (o.statements) {
    server->Query(db, "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
    if (!server->Stop(&error) || !server->Resume(&error)) {
      std::fprintf(stderr, "cannot restart PostgreSQL: %s\n", error.c_str());
      return 1;
    }
    server->Query(db, "CREATE EXTENSION pg_stat_statements");
    server->Query(db, "ALTER SYSTEM SET pg_stat_statements.track_planning = on");
    server->Query(db, "SELECT pg_reload_conf()");
  }
  // The statements of one phase that took the server the most time.
  auto top_statements = [&] {
    if (!o.statements) return;
    std::printf("  calls | run ms | planned ms | mean us | statement\n%s",
                server
                    ->Query(db,
                            "SELECT calls, round(total_exec_time), round(total_plan_time), "
                            "round(mean_exec_time * 1000), "
                            "regexp_replace(left(query, 110), '\\s+', ' ', 'g') FROM "
                            "pg_stat_statements ORDER BY total_exec_time DESC LIMIT 15")
                    .c_str());
    server->Query(db, "SELECT pg_stat_statements_reset()");
  };

  testing::TempDir dir;
  auto fake_env = testing::BaseEnv(dir.path());
  fake_env["FAKE_EVENTS"] = std::to_string(o.events);
  fake_env["FAKE_INTERVAL_US"] = std::to_string(o.event_gap_us);
  testing::Process fake({.program = build + "/fake_anthropic", .cwd = dir.path(), .env = fake_env});
  if (!fake.WaitForStdout("PORT ", 5s)) {
    std::fprintf(stderr, "%s/fake_anthropic did not start\n", build.c_str());
    return 1;
  }
  std::string fake_port = fake.Stdout().substr(fake.Stdout().find("PORT ") + 5);
  fake_port = fake_port.substr(0, fake_port.find('\n'));

  testing::ProxyProcess proxy;
  if (!proxy.Start({{"ANTHROPIC_FORWARD_URL", "http://127.0.0.1:" + fake_port},
                    {"DATABASE_URL", url},
                    {"TAPWISE_INSTANCE", kInstance},
                    {"UPSTREAM_TIMEOUT", "60s"}})) {
    std::fprintf(stderr, "the proxy did not start: %s\n", proxy.process().Stderr().c_str());
    return 1;
  }
  std::printf("proxy pid %d\n", proxy.process().pid());
  std::fflush(stdout);
  auto conn = store::postgres::Connection::Open(url);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    return 1;
  }
  Poller poller(std::move(*conn));
  const auto port = static_cast<uint16_t>(proxy.port());
  const std::string head = R"({"model":"claude-bench","max_tokens":64,)";
  const std::string messages =
      R"("messages":[{"role":"user","content":"Say hello in one short sentence."}]})";
  if (o.statements) server->Query(db, "SELECT pg_stat_statements_reset()");
  Phase("whole answers", port, o, head + messages, poller);
  top_statements();
  Phase("streamed answers", port, o, head + R"("stream":true,)" + messages, poller);
  top_statements();
  return 0;
}
