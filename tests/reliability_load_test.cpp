// The built proxy under load: 200 streamed requests at once and 2,000 whole ones in a row,
// to the fake upstream. Every request must succeed and be recorded with its response, the
// store must never report itself busy, and the figures (time, peak memory) are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <iostream>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

// The two counts drive the loops and add up to the 2,200 rows expected in the history; the stream
// count also sizes the barrier.
constexpr int kConcurrentStreams = 200;
constexpr int kSequential = 2000;
constexpr int kDeltas = 5;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reports failure by its return value, so client threads need no assertions of their own: a failed
// connect, send or read, a status other than 200 or a wrong number of events all give false.
bool StreamOnce(uint16_t port, const std::string& marker) {
  auto client = HttpTestClient::Connect(port);
  if (!client) return false;
  if (!(*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                       rel::MessagesBody(marker, true))) {
    return false;
  }
  auto head = (*client)->ReadHead(30s);
  if (!head || head->status != 200) return false;
  std::string body;
  // A read that fails before the body is done means the stream was cut off, so the events gathered
  // so far don't count as success.
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(30s);
    if (!piece) return false;
    body += *piece;
  }
  // With kDeltas at 5 a complete stream has 8 data lines; a body that ends properly but lost an
  // event still fails here.
  return rel::DataLines(body).size() == kDeltas + 3;
}

TEST(LoadTest, ConcurrentStreamsAndSequentialRequestsAreAllServedAndRecorded) {
  // The request body picks the answer. The match is on exact text without a space after the colon,
  // so the test's bodies must be written that way to be streamed.
  testing::FakeUpstream upstream([](const testing::ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return Script::Events(rel::AnthropicEvents(kDeltas), 20ms);
    }
    return Script::Json(200, rel::kWholeAnswer);
  });
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                     {{"ANTHROPIC_FORWARD_URL", upstream.url()}, {"UPSTREAM_TIMEOUT", "30s"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout() << proxy.Stderr();
  const auto port = static_cast<uint16_t>(proxy.port());
  // Both idle figures are taken before any client connects; the thread count is the ceiling
  // checked after the load.
  const long idle_memory = proxy.MemoryKiB();
  const long idle_threads = proxy.SettledThreadCount();

  // 200 streams released at once.
  std::atomic<int> streamed_ok{0};
  // Each thread blocks until all 200 have arrived, so thread creation doesn't stagger the
  // requests. The barrier's count must equal the number of threads started: with fewer, they would
  // wait forever and the joins below would hang.
  std::barrier start_line(kConcurrentStreams);
  std::vector<std::thread> clients;
  auto streams_start = Clock::now();
  for (int i = 0; i < kConcurrentStreams; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      start_line.arrive_and_wait();
      if (StreamOnce(port, "load-stream-" + std::to_string(i))) streamed_ok.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  double streams_seconds = SecondsSince(streams_start);
  // Read before the sequential phase, so that the peak due to the streams can be told from the
  // overall one.
  const long streams_peak = proxy.PeakMemoryKiB();
  EXPECT_EQ(streamed_ok.load(), kConcurrentStreams);

  // 2,000 whole requests, one after the other, on one kept-alive connection.
  auto client = HttpTestClient::Connect(port);
  ASSERT_TRUE(client.has_value());
  int sequential_ok = 0;
  auto sequential_start = Clock::now();
  for (int i = 0; i < kSequential; ++i) {
    auto resp = (*client)->RoundTrip("POST", "/v1/messages", rel::JsonHeaders(),
                                     rel::MessagesBody("load-whole-" + std::to_string(i), false));
    if (resp && resp->status == 200 && resp->body == rel::kWholeAnswer) {
      ++sequential_ok;
    } else {
      ADD_FAILURE() << "request " << i << ": "
                    << (resp ? std::to_string(resp->status) + " " + resp->body
                             : resp.error().message());
      // One failure ends the run, leaving sequential_ok below 2,000, so the count check after the
      // loop fails too.
      break;
    }
  }
  double sequential_seconds = SecondsSince(sequential_start);
  EXPECT_EQ(sequential_ok, kSequential);
  (*client)->Close();
  // Every connection thread has ended with its connection.
  EXPECT_TRUE(proxy.WaitThreadsAtMost(idle_threads, 5s))
      << proxy.ThreadCount() << " threads, " << idle_threads << " when idle";

  // Everything is recorded, each with its response.
  const int64_t expected = kConcurrentStreams + kSequential;
  // The total is checked twice, as the running proxy reports it and then by direct queries on its
  // database file.
  EXPECT_EQ(rel::HistoryTotal(port), expected);
  {
    rel::Database db(proxy.db_path());
    ASSERT_EQ(db.error(), "");
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM requests"),
              std::vector<std::string>{std::to_string(expected)});
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM requests WHERE response IS NULL"),
              std::vector<std::string>{"0"});
    // A NULL response doesn't match LIKE, so reaching 2,200 here needs a stored status of 200 in
    // every row.
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM requests WHERE response LIKE '%\"statusCode\":200%'"),
              std::vector<std::string>{std::to_string(expected)});
  }
  const long peak = proxy.PeakMemoryKiB();
  const std::string err = proxy.Stderr();
  EXPECT_EQ(err.find("database is locked"), std::string::npos);
  EXPECT_EQ(err.find("busy"), std::string::npos);
  EXPECT_EQ(err.find("❌"), std::string::npos) << err.substr(0, 2000);

  // The rate is a floating-point quotient cut to a whole number: 2,000 requests in 3 s print as
  // 666/s.
  std::cout << "[ measure  ] " << kConcurrentStreams << " concurrent streams in " << streams_seconds
            << " s (" << streamed_ok.load() << " ok); " << kSequential << " sequential requests in "
            << sequential_seconds << " s (" << static_cast<int>(kSequential / sequential_seconds)
            << "/s, " << sequential_ok << " ok); " << expected << " recorded; memory idle "
            << idle_memory << " KiB, peak after streams " << streams_peak << " KiB, peak overall "
            << peak << " KiB\n";
  RecordProperty("peak_memory_kib", std::to_string(peak));
  EXPECT_EQ(proxy.Stop(), 0);
}

}  // namespace
}  // namespace tapwise
