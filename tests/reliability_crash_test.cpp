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
//
// The derived data (facts, sessions, search entries) is written after the records; a kill
// loses only the time it takes. After each restart the sessions, stats and search answers
// must equal a recount made from the stored rows alone (the search once the full-text
// index, a file of its own on SQLite, has caught up), and the index file must be whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "json/writer.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/postgres_server.h"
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

// Each client's requests belong to a session of their own.
std::string SessionOf(int client) { return "crash-session-" + std::to_string(client); }

// One request of a client's session through the proxy; true when its whole answer arrived.
bool CompleteExchange(uint16_t port, int client, const std::string& marker, bool stream) {
  testing::HeaderList headers = rel::JsonHeaders();
  headers.emplace_back("X-Claude-Code-Session-Id", SessionOf(client));
  if (!stream) {
    auto resp =
        DoRequest(port, "POST", "/v1/messages", headers, rel::MessagesBody(marker, false), 5s);
    return resp && resp->status == 200 && resp->body == rel::kWholeAnswer;
  }
  auto conn = HttpTestClient::Connect(port);
  if (!conn) return false;
  if (!(*conn)->Send("POST", "/v1/messages", headers, rel::MessagesBody(marker, true))) {
    return false;
  }
  auto head = (*conn)->ReadHead(5s);
  if (!head || head->status != 200) return false;
  std::string body;
  while (!(*conn)->BodyDone()) {
    auto piece = (*conn)->ReadBodySome(5s);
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

// The marker a stored row's request carries ("crash-<kill>-<client>-<n>"); "" when none.
std::string MarkerOf(const rel::StoredRow& row) {
  size_t at = row.body.find("\"crash-");
  if (at == std::string::npos) return "";
  size_t end = row.body.find('"', at + 1);
  return row.body.substr(at + 1, end - at - 1);
}

std::optional<json::Value> ApiJson(int port, const std::string& target) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", target, {{"Host", "localhost"}});
  if (!resp || resp->status != 200) return std::nullopt;
  return rel::ParseJson(resp->body);
}

int64_t NumberAt(const json::Value* v) {
  return v && v->is_number() ? static_cast<int64_t>(v->as_number()) : -1;
}

// The sessions, stats and search answers against a recount from the rows; "" when equal.
std::string CompareDerivedWithRows(int port, const std::vector<rel::StoredRow>& rows) {
  std::map<std::string, int64_t> sessions;
  for (const rel::StoredRow& row : rows) {
    const std::string marker = MarkerOf(row);
    const size_t client = marker.find('-', marker.find('-') + 1) + 1;
    sessions[SessionOf(std::stoi(marker.substr(client)))]++;
  }
  auto listed = ApiJson(port, "/api/sessions?limit=500");
  const json::Value* list = listed ? listed->Find("sessions") : nullptr;
  if (!list || !list->is_array()) return "no session listing";
  if (listed->Find("pending") != nullptr) return "sessions still pending after the start";
  std::map<std::string, int64_t> shown;
  for (const json::Value& s : list->as_array()) {
    shown[s.Find("id")->as_string()] = NumberAt(s.Find("requests"));
  }
  if (shown != sessions) return "the sessions' requests differ from the rows";
  auto stats = ApiJson(port, "/api/stats?since=30d");
  const json::Value* total = stats ? stats->Find("total") : nullptr;
  const auto count = static_cast<int64_t>(rows.size());
  if (!total || NumberAt(total->Find("requests")) != count) return "stats count differs";
  // The full-text index catches up on a thread of its own after a start (on SQLite), so the
  // search is read again until it says it is no longer behind.
  std::optional<json::Value> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    found = ApiJson(port, "/api/requests?q=crash&limit=1");
  } while (found && found->Find("pending") != nullptr &&
           std::chrono::steady_clock::now() < deadline);
  if (!found) return "no search answer";
  if (found->Find("pending") != nullptr) return "search still pending 20 s after the start";
  if (NumberAt(found->Find("total")) != count) return "search finds another count";
  return "";
}

// The files of derived data beside the history, checked as SQLite (and FTS5, for the
// full-text index) checks them.
void ExpectIndexWhole(const std::string& db_path) {
  rel::Database facts(store::sqlite::FactsFilePath(db_path));
  ASSERT_EQ(facts.error(), "");
  EXPECT_EQ(facts.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"})
      << "the facts' file";
  for (int k = 0; k < store::sqlite::kSearchShards; ++k) {
    rel::Database index(store::sqlite::SearchIndexPath(db_path, k));
    ASSERT_EQ(index.error(), "");
    EXPECT_EQ(index.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    index.Column("INSERT INTO request_search (request_search) VALUES ('integrity-check')");
    EXPECT_EQ(index.error(), "") << "the full-text index's own check of shard " << k;
  }
}

// Clients stream and ask through the proxy until it is killed, `after_ms` from now; the
// exchanges whose answers arrived whole are acknowledged, the others counted as cut off.
void LoadAndKill(ManagedProxy& proxy, int kill, int after_ms,
                 std::vector<Acknowledged>& acknowledged, int& cut_off) {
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
        bool complete = CompleteExchange(port, c, marker, stream);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
  proxy.Kill();
  stop.store(true);
  for (auto& t : clients) t.join();
}

void ExpectAcknowledgedOnFile(const std::vector<rel::StoredRow>& rows,
                              const std::vector<Acknowledged>& acknowledged) {
  std::map<std::string, const rel::StoredRow*> by_marker;
  for (const auto& row : rows) by_marker[MarkerOf(row)] = &row;
  for (const Acknowledged& ack : acknowledged) {
    auto it = by_marker.find(ack.marker);
    std::string problem = CheckRow(it == by_marker.end() ? nullptr : it->second, ack);
    EXPECT_EQ(problem, "") << ack.marker << (ack.stream ? " (streamed)" : " (whole)");
  }
}

Script Answer(const testing::ReceivedRequest& r) {
  if (r.body.find("\"stream\":true") != std::string::npos) {
    return Script::Events(rel::AnthropicEvents(kDeltas), 10ms);
  }
  return Script::Json(200, rel::kWholeAnswer);
}

// The stored rows as the history gives them back (in team mode the rows hold request
// bodies in their stored form).
std::vector<rel::StoredRow> RowsThroughHistory(int port) {
  std::vector<rel::StoredRow> rows;
  for (const json::Value& record : rel::HistoryRecords(port)) {
    rel::StoredRow row;
    const json::Value* id = record.Find("requestId");
    const json::Value* body = record.Find("body");
    const json::Value* response = record.Find("response");
    row.id = id && id->is_string() ? id->as_string() : "";
    row.body = body ? json::Encode(*body) : "";
    if (response && !response->is_null()) row.response = json::Encode(*response);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(CrashSafetyTest, KilledAtRandomMomentsLosesNothingAcknowledged) {
  FakeUpstream upstream(Answer);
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
    EXPECT_EQ(CompareDerivedWithRows(port, rel::Database(proxy.db_path()).Rows()), "");

    LoadAndKill(proxy, kill, kill_after_ms(rng), acknowledged, cut_off);

    rel::Database db(proxy.db_path());
    ASSERT_EQ(db.error(), "");
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    ExpectIndexWhole(proxy.db_path());
    std::vector<rel::StoredRow> rows = db.Rows();
    EXPECT_EQ(db.error(), "") << "a stored body cannot be put back together";
    ExpectAcknowledgedOnFile(rows, acknowledged);
  }

  // After the last kill the proxy comes up over the same file and shows every row.
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout();
  rel::Database db(proxy.db_path());
  const int64_t rows = static_cast<int64_t>(db.Rows().size());
  EXPECT_EQ(rel::HistoryTotal(proxy.port()), rows);
  EXPECT_EQ(CompareDerivedWithRows(proxy.port(), db.Rows()), "");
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

// The same on PostgreSQL (team mode), with fewer kills: every acknowledged answer is on
// file, and after each restart the derived data equals a recount from the rows.
TEST(CrashSafetyTest, TeamModeKilledAtRandomMomentsKeepsItsDerivedDataWhole) {
  auto* server = testing::PostgresServer::Shared();
  ASSERT_NE(server, nullptr);
  FakeUpstream upstream(Answer);
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                     {{"ANTHROPIC_FORWARD_URL", upstream.url()},
                      {"DATABASE_URL", server->CreateDatabase()},
                      {"TAPWISE_USER", "crash@box"},
                      {"UPSTREAM_TIMEOUT", "5s"},
                      {"RECORD_COMMIT_WAIT", "10s"}});
  const unsigned seed = std::random_device{}();
  std::cout << "[ measure  ] team crash test seed " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(50, 400);
  std::vector<Acknowledged> acknowledged;
  int cut_off = 0;
  constexpr int kTeamKills = 6;
  for (int kill = 0; kill < kTeamKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(proxy.Start()) << "did not start after kill " << kill << "\n" << proxy.Stdout();
    const std::vector<rel::StoredRow> rows = RowsThroughHistory(proxy.port());
    ExpectAcknowledgedOnFile(rows, acknowledged);
    EXPECT_EQ(CompareDerivedWithRows(proxy.port(), rows), "");
    LoadAndKill(proxy, kill, kill_after_ms(rng), acknowledged, cut_off);
  }
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout();
  const std::vector<rel::StoredRow> rows = RowsThroughHistory(proxy.port());
  ExpectAcknowledgedOnFile(rows, acknowledged);
  EXPECT_EQ(CompareDerivedWithRows(proxy.port(), rows), "");
  EXPECT_EQ(proxy.Stop(), 0);
  std::cout << "[ measure  ] " << kTeamKills << " kills in team mode: " << acknowledged.size()
            << " answers fully delivered and found, " << rows.size() << " rows\n";
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kTeamKills));
}

}  // namespace
}  // namespace tapwise
