// Team mode while the PostgreSQL server is away: the proxy keeps answering at its usual
// speed, records wait in the recorder's queue and reach the server once it is back, and
// what the bounded queue cannot hold is counted and logged.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "json/writer.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/postgres_server.h"
#include "support/proxy_process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DoRequest;
using testing::PostgresServer;
using testing::ProxyProcess;
using testing::Script;
namespace rel = testing::reliability;

struct Answered {
  std::string marker;
  double seconds;
};

// The "recording" object of /health.
json::Value Recording(int port) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/health", {{"Host", "localhost"}});
  auto v = resp ? rel::ParseJson(resp->body) : std::nullopt;
  const json::Value* recording = v ? v->Find("recording") : nullptr;
  return recording ? *recording : json::Value();
}

int64_t Number(const json::Value& object, const std::string& key) {
  const json::Value* v = object.Find(key);
  return v && v->is_number() ? static_cast<int64_t>(v->as_number()) : -1;
}

bool Flag(const json::Value& object, const std::string& key) {
  const json::Value* v = object.Find(key);
  return v && v->is_bool() && v->as_bool();
}

// Waits until the recorder has nothing left to write.
bool WaitDrained(int port, std::chrono::seconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    json::Value r = Recording(port);
    if (Number(r, "queued") == 0 && !Flag(r, "retrying")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The markers of the answered records, read back through the member's history.
std::set<std::string> AnsweredOnFile(int port) {
  std::set<std::string> markers;
  const std::regex marker("outage-[0-9]+-[0-9]+");
  for (const json::Value& record : rel::HistoryRecords(port)) {
    const json::Value* body = record.Find("body");
    const json::Value* response = record.Find("response");
    if (!body || !response || response->is_null()) continue;
    std::smatch found;
    const std::string text = json::Encode(*body);
    if (std::regex_search(text, found, marker)) markers.insert(found.str());
  }
  return markers;
}

struct OutageFixture : ::testing::Test {
  testing::FakeUpstream upstream{[](const testing::ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return Script::Events(rel::AnthropicEvents(3), 2ms);
    }
    return Script::Json(200, rel::kWholeAnswer);
  }};
  std::string error;
  // A server of this test's own: stopping it must not disturb others.
  std::unique_ptr<PostgresServer> server = PostgresServer::Start(&error);
  std::string url = server ? server->CreateDatabase() : "";
  ProxyProcess member;

  void StartMember(std::map<std::string, std::string> extra = {}) {
    ASSERT_NE(server, nullptr) << error;
    std::map<std::string, std::string> env = {{"ANTHROPIC_FORWARD_URL", upstream.url()},
                                              {"DATABASE_URL", url},
                                              {"TAPWISE_USER", "erin@outage"}};
    for (auto& [k, v] : extra) env[k] = v;
    ASSERT_TRUE(member.Start(env)) << member.process().Stdout() << member.process().Stderr();
  }

  // One request; its marker and duration when it was answered in full.
  std::optional<Answered> Send(const std::string& marker, bool stream) {
    auto start = Clock::now();
    auto resp = DoRequest(static_cast<uint16_t>(member.port()), "POST", "/v1/messages",
                          rel::JsonHeaders(), rel::MessagesBody(marker, stream), 20s);
    if (!resp || resp->status != 200) return std::nullopt;
    if (stream && rel::DataLines(resp->body).size() != 6) return std::nullopt;
    return Answered{marker, std::chrono::duration<double>(Clock::now() - start).count()};
  }
};

TEST_F(OutageFixture, EveryAnsweredRequestIsOnFileAfterTheServerWasAwayForTenSeconds) {
  StartMember();
  std::atomic<bool> running{true};
  std::mutex mu;
  std::vector<Answered> answered;
  int failed = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; running; ++i) {
        auto done = Send("outage-" + std::to_string(t) + "-" + std::to_string(i), i % 2 == 0);
        std::lock_guard lock(mu);
        if (done) {
          answered.push_back(*done);
        } else {
          ++failed;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  std::this_thread::sleep_for(2s);
  std::string stop_error;
  ASSERT_TRUE(server->Stop(&stop_error)) << stop_error;
  std::this_thread::sleep_for(5s);
  // Half-way through: the recorder says it is waiting, and holds what came meanwhile.
  json::Value during = Recording(member.port());
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(server->Resume(&stop_error)) << stop_error;
  std::this_thread::sleep_for(3s);
  running = false;
  for (auto& c : clients) c.join();

  EXPECT_TRUE(Flag(during, "retrying"));
  EXPECT_GT(Number(during, "queued"), 0);
  const json::Value* during_error = during.Find("last_error");
  ASSERT_TRUE(during_error && during_error->is_string());
  EXPECT_NE(during_error->as_string().find("will retry"), std::string::npos);
  EXPECT_EQ(during_error->as_string().find(server->password()), std::string::npos);

  ASSERT_TRUE(WaitDrained(member.port(), 60s)) << member.process().Stdout();
  json::Value after = Recording(member.port());
  EXPECT_EQ(Number(after, "dropped"), 0);
  EXPECT_FALSE(Flag(after, "retrying"));

  EXPECT_EQ(failed, 0);
  ASSERT_GT(answered.size(), 200u);
  const std::set<std::string> on_file = AnsweredOnFile(member.port());
  size_t missing = 0;
  double slowest = 0;
  for (const Answered& a : answered) {
    if (!on_file.count(a.marker)) ++missing;
    slowest = std::max(slowest, a.seconds);
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size();
  // The proxy waits for a response's record only a few milliseconds; the fake upstream
  // answers at once. Anything near a second means a client waited for the database.
  EXPECT_LT(slowest, 1.0);
}

TEST_F(OutageFixture, RecordsBeyondTheQueueBoundAreCountedAndLogged) {
  StartMember({{"RECORD_QUEUE_BYTES", "100000"}});
  std::string stop_error;
  ASSERT_TRUE(server->Stop(&stop_error)) << stop_error;
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    auto done = Send("outage-0-" + std::to_string(i), false);
    ASSERT_TRUE(done.has_value()) << i;
    EXPECT_LT(done->seconds, 1.0) << i;
  }
  json::Value full = Recording(member.port());
  const int64_t dropped = Number(full, "dropped");
  EXPECT_GT(dropped, 0);
  // The recorder's log lines (at most one a second) carry the count of dropped records.
  bool logged = false;
  for (auto deadline = Clock::now() + 5s; !logged && Clock::now() < deadline;) {
    const std::string log = member.process().Stdout() + member.process().Stderr();
    logged = std::regex_search(
        log, std::regex(R"(❌ Recorder: .*\(([1-9][0-9]*) records dropped so far\))"));
    if (!logged) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(logged) << member.process().Stdout() << member.process().Stderr();

  ASSERT_TRUE(server->Resume(&stop_error)) << stop_error;
  ASSERT_TRUE(WaitDrained(member.port(), 60s));
  // Every request is either on file or among the records counted as dropped.
  const size_t on_file =
      std::stoul(server->Query(PostgresServer::DatabaseOf(url), "SELECT count(*) FROM requests"));
  EXPECT_GT(on_file, 0u);
  EXPECT_LE(static_cast<int64_t>(kRequests - on_file), dropped);
  EXPECT_EQ(Number(Recording(member.port()), "dropped"), dropped);
}

}  // namespace
}  // namespace tapwise
