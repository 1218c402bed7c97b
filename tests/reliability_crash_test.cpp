// The built proxy killed with SIGKILL at random moments while clients stream through it.
// After every kill the database must pass SQLite's integrity check, every stored body must
// be whole again from the rows it was stored after, every request whose answer had fully
// reached its client must be in the history with its response, and the proxy must start
// again and serve.
//
// What is guaranteed: the store commits every statement on its own in WAL mode, which
// survives the death of the process. A whole answer is stored before its first byte goes to
// the client, so a client that has the complete body proves the record. A stream is stored
// after its last event has been relayed and before the handler returns, and only then is the
// terminating chunk of the chunked answer written, so a client that has seen the end of the
// chunked body proves the record too. Requests cut off earlier may or may not be recorded,
// with or without a response; the test asks nothing of them.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

constexpr int kKills = 20;
constexpr int kClients = 4;
constexpr int kDeltas = 8;
constexpr size_t kEventsPerStream = kDeltas + 3;

struct Acknowledged {
  std::string marker;
  bool stream = false;
};

// One request through the proxy; true when its whole answer arrived.
bool CompleteExchange(uint16_t port, const std::string& marker, bool stream) {
  if (!stream) {
    auto resp = DoRequest(port, "POST", "/v1/messages", rel::JsonHeaders(),
                          rel::MessagesBody(marker, false), 5s);
    return resp && resp->status == 200 && resp->body == rel::kWholeAnswer;
  }
  auto client = HttpTestClient::Connect(port);
  if (!client) return false;
  if (!(*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                       rel::MessagesBody(marker, true))) {
    return false;
  }
  auto head = (*client)->ReadHead(5s);
  if (!head || head->status != 200) return false;
  std::string body;
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(5s);
    if (!piece) return false;  // cut off: the terminating chunk never came
    body += *piece;
  }
  return rel::DataLines(body).size() == kEventsPerStream;
}

// What the stored row of an acknowledged request must hold; "" when it does.
std::string CheckRow(const rel::StoredRow* row, const Acknowledged& ack) {
  if (!row) return "missing from the history";
  if (!row->response) return "recorded without its response";
  auto response = rel::ParseJson(*row->response);
  if (!response) return "response is not JSON: " + *row->response;
  const json::Value* status = response->Find("statusCode");
  if (!status || !status->is_number() || status->as_number() != 200) return "status not 200";
  if (ack.stream) {
    const json::Value* chunks = response->Find("streamingChunks");
    if (!chunks || !chunks->is_array() || chunks->as_array().size() != kEventsPerStream) {
      return "stream recorded without all its chunks: " + *row->response;
    }
  } else {
    const json::Value* body = response->Find("body");
    const json::Value* id = body ? body->Find("id") : nullptr;
    if (!id || !id->is_string() || id->as_string() != "msg_1") {
      return "answer body not recorded: " + *row->response;
    }
  }
  return "";
}

TEST(CrashSafetyTest, KilledAtRandomMomentsLosesNothingAcknowledged) {
  FakeUpstream upstream([](const testing::ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return Script::Events(rel::AnthropicEvents(kDeltas), 10ms);
    }
    return Script::Json(200, rel::kWholeAnswer);
  });
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                     {{"ANTHROPIC_FORWARD_URL", upstream.url()},
                      {"UPSTREAM_TIMEOUT", "5s"},
                      // An answer waits this long for its record before it is sent, so
                      // "received means on file" holds however busy the machine is.
                      {"RECORD_COMMIT_WAIT", "10s"}});

  const unsigned seed = std::random_device{}();
  std::cout << "[ measure  ] crash test seed " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(50, 500);

  std::vector<Acknowledged> acknowledged;
  int cut_off = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(proxy.Start()) << "did not start after kill " << kill << "\n" << proxy.Stdout();
    const auto port = static_cast<uint16_t>(proxy.port());

    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop.load(); ++n) {
          std::string marker =
              "crash-" + std::to_string(kill) + "-" + std::to_string(c) + "-" + std::to_string(n);
          bool stream = (n + c) % 2 == 0;
          bool complete = CompleteExchange(port, marker, stream);
          std::lock_guard lock(mu);
          if (complete) {
            acknowledged.push_back({marker, stream});
          } else {
            ++cut_off;
            return;  // the proxy is gone
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));
    proxy.Kill();
    stop.store(true);
    for (auto& t : clients) t.join();

    rel::Database db(proxy.db_path());
    ASSERT_EQ(db.error(), "");
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::vector<rel::StoredRow> rows = db.Rows();
    EXPECT_EQ(db.error(), "") << "a stored body cannot be put back together";
    std::map<std::string, const rel::StoredRow*> by_marker;
    for (const auto& row : rows) {
      size_t at = row.body.find("\"crash-");
      if (at == std::string::npos) continue;
      size_t end = row.body.find('"', at + 1);
      by_marker[row.body.substr(at + 1, end - at - 1)] = &row;
    }
    for (const Acknowledged& ack : acknowledged) {
      auto it = by_marker.find(ack.marker);
      std::string problem = CheckRow(it == by_marker.end() ? nullptr : it->second, ack);
      EXPECT_EQ(problem, "") << ack.marker << (ack.stream ? " (streamed)" : " (whole)");
    }
  }

  // After the last kill the proxy comes up over the same file and shows every row.
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout();
  rel::Database db(proxy.db_path());
  const int64_t rows = static_cast<int64_t>(db.Rows().size());
  EXPECT_EQ(rel::HistoryTotal(proxy.port()), rows);
  // The clients' bodies look alike: most were stored after an earlier one, so the kills cut
  // chains of stored bodies too.
  const std::string built =
      db.Column("SELECT count(*) FROM requests WHERE body_base IS NOT NULL")[0];
  EXPECT_GT(std::stoll(built) * 2, rows);
  EXPECT_EQ(proxy.Stop(), 0);

  std::cout << "[ measure  ] " << kKills << " kills: " << acknowledged.size()
            << " answers fully delivered and all found with their responses, " << cut_off
            << " requests cut off by the kills, " << rows << " rows in the history (" << built
            << " stored after an earlier body)\n";
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kKills));
  EXPECT_GE(cut_off, kKills);
}

}  // namespace
}  // namespace tapwise
