// Team mode under load: ten Tapwise processes, each with twenty clients streaming at once,
// all recording into one PostgreSQL server started for the run (durability settings on).
// Prints the requests per second the team's proxies served and the recording lag: how long
// after a client had its whole stream the record with its answer was on the server.
//
//   team_load_bench [--members 10] [--streams 20] [--seconds 15]
//
// The lag is measured by counting the stored answers every 50 ms: the k-th answered stream
// is on file at the first count that reaches k.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/postgres/postgres_connection.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/postgres_server.h"
#include "support/proxy_process.h"

namespace {

using namespace tapwise;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Streams are counted per member, so the defaults keep 10 x 20 = 200 clients busy at once.
struct Options {
  int members = 10;
  int streams = 20;
  int seconds = 15;
};

Options Parse(int argc, char** argv) {
  Options o;
  // Stopping one short of the end means that a flag always has a value after it to read, so a flag
  // given last without one is ignored. Each match steps i over its value, and unknown arguments
  // are passed by.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--members") o.members = std::atoi(argv[++i]);
    if (a == "--streams") o.streams = std::atoi(argv[++i]);
    if (a == "--seconds") o.seconds = std::atoi(argv[++i]);
  }
  return o;
}

// One complete answer as server-sent events, each closed by a blank line: the start, ten text
// deltas and the two closing events, 13 in all.
std::vector<std::string> Events() {
  std::vector<std::string> events = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\","
      "\"model\":\"claude-sonnet-4\",\"usage\":{\"input_tokens\":50,\"output_tokens\":0}}}\n\n"};
  for (int i = 0; i < 10; ++i) {
    events.push_back(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"part " +
        std::to_string(i) + " of the answer\"}}\n\n");
  }
  events.push_back(
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"},\"usage\":{\"output_tokens\":10}}\n\n");
  events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return events;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is q times the size, cut to a whole number: with 10 values, 0.5 picks index 5, the
  // sixth smallest. For 1.0 it would be 10, one past the end, so it is held at 9, which makes 1.0
  // the maximum.
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::string error;
  testing::PostgresOptions server_options;
  // Keeps the server's durability settings on, so that the lag includes the price of a durable
  // commit.
  server_options.fast_and_unsafe = false;
  auto server = testing::PostgresServer::Start(&error, server_options);
  if (!server) {
    std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  const std::string url = server->CreateDatabase();
  testing::FakeUpstream upstream(testing::Script::Events(Events(), 10ms));

  // Declared after the server and the upstream, so the proxies are destroyed before the two things
  // they talk to.
  std::vector<std::unique_ptr<testing::ProxyProcess>> members;
  for (int m = 0; m < o.members; ++m) {
    auto member = std::make_unique<testing::ProxyProcess>();
    if (!member->Start({{"ANTHROPIC_FORWARD_URL", upstream.url()},
                        {"DATABASE_URL", url},
                        {"TAPWISE_USER", "member" + std::to_string(m)},
                        {"UPSTREAM_TIMEOUT", "60s"}})) {
      std::fprintf(stderr, "member %d did not start: %s\n", m, member->process().Stderr().c_str());
      return 1;
    }
    members.push_back(std::move(member));
  }

  const std::string body =
      R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user",)"
      R"("content":"write the benchmark a short answer"}]})";
  const testing::HeaderList headers = {
      {"Host", "localhost"}, {"Content-Type", "application/json"}, {"x-api-key", "sk-bench"}};
  std::mutex mu;
  std::vector<Clock::time_point> answered;  // when each stream was complete at the client
  std::atomic<int> failures{0};
  std::atomic<bool> running{true};
  // Taken once every member has started, so their startup does not eat into the measured time.
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int m = 0; m < o.members; ++m) {
    for (int s = 0; s < o.streams; ++s) {
      // m is copied because the loop changes it while the thread runs. The vector of members is
      // complete by now, so the threads index it without a lock.
      clients.emplace_back([&, m] {
        const auto port = static_cast<uint16_t>(members[m]->port());
        // The flag is looked at only between requests, so a stream under way at the end is still
        // finished and counted.
        while (running) {
          auto resp = testing::DoRequest(port, "POST", "/v1/messages", headers, body, 60s);
          if (!resp || resp->status != 200) {
            failures++;
            continue;
          }
          std::lock_guard lock(mu);
          answered.push_back(Clock::now());
        }
      });
    }
  }

  // The stored answers, counted every 50 ms until every answered stream is on file.
  auto conn = store::postgres::Connection::Open(url);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    return 1;
  }
  std::vector<std::pair<Clock::time_point, int64_t>> on_file;
  const auto end = start + std::chrono::seconds(o.seconds);
  size_t total_answered = 0;
  for (;;) {
    // Counts over all members together, leaving out rows whose answer is still NULL or a stored
    // 'null'. A failed query adds no sample, and the next round tries again.
    auto counted = (*conn)->Query(
        "SELECT count(*) FROM requests WHERE response IS NOT NULL AND response <> 'null'");
    // The time is read after the count returns, so the answers were on file by then at the latest,
    // and the lag errs upwards by up to one polling round.
    if (counted) on_file.emplace_back(Clock::now(), counted->Int64(0, 0));
    // Entered once, when the time is up. The clients are joined before the size is read, so the
    // total is final and the polling that follows has a fixed number to reach.
    if (Clock::now() >= end && running) {
      running = false;
      for (auto& c : clients) c.join();
      std::lock_guard lock(mu);
      total_answered = answered.size();
    }
    if (!running && !on_file.empty() &&
        on_file.back().second >= static_cast<int64_t>(total_answered))
      break;
    // Gives up a minute after the load's end, in case some answers never show up in the count.
    if (Clock::now() > end + 60s) break;
    std::this_thread::sleep_for(50ms);
  }

  std::sort(answered.begin(), answered.end());
  std::vector<double> lags;
  // The count needed grows with k, so f never has to move back. With samples of 0, 3 and 7
  // answers, the first three streams take the second sample's time and the next four the third's.
  size_t f = 0;
  for (size_t k = 0; k < answered.size(); ++k) {
    while (f < on_file.size() && on_file[f].second < static_cast<int64_t>(k + 1)) ++f;
    // Streams that no sample accounts for get no lag, so the quantiles cover only those seen on
    // file.
    if (f == on_file.size()) break;
    // Streams and records are paired by rank, not by identity, and a record can be counted before
    // its client notes the time, so a negative difference becomes 0.
    lags.push_back(std::max(0.0, Seconds(on_file[f].first - answered[k])));
  }
  const int64_t stored = on_file.empty() ? 0 : on_file.back().second;
  std::printf(
      "%d members x %d streams for %d s: %zu streams answered (%.0f requests/s), %d failed; "
      "%lld answers on file\n",
      o.members, o.streams, o.seconds, answered.size(), answered.size() / double(o.seconds),
      failures.load(), static_cast<long long>(stored));
  std::printf(
      "recording lag (client has the whole stream -> answer on file, 50 ms sampling): "
      "p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
      Quantile(lags, 0.5) * 1000, Quantile(lags, 0.95) * 1000, Quantile(lags, 1.0) * 1000);
  return 0;
}
