// Team mode end to end: Tapwise processes of different users recording into one real
// PostgreSQL server, and what each of them shows.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_schema.h"
#include "store/schema_version.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/postgres_server.h"
#include "support/proxy_process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::PostgresServer;
using testing::ProxyProcess;
using testing::Script;
namespace rel = testing::reliability;

constexpr int kDeltas = 4;

std::string StreamOnce(int port, const std::string& marker) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "POST", "/v1/messages", rel::JsonHeaders(),
                        rel::MessagesBody(marker, true), 20s);
  if (!resp) return "error: " + resp.error().message();
  return std::to_string(resp->status) + " " + std::to_string(rel::DataLines(resp->body).size());
}

json::Value Listing(int port, const std::string& query) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/api/requests" + query,
                        {{"Host", "localhost"}});
  EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().message());
  auto v = resp ? rel::ParseJson(resp->body) : std::nullopt;
  return v ? *v : json::Value();
}

// The values of one key over the listing's entries, sorted.
std::multiset<std::string> Values(const json::Value& listing, const std::string& key) {
  std::multiset<std::string> out;
  const json::Value* list = listing.Find("requests");
  if (!list || !list->is_array()) return out;
  for (const json::Value& entry : list->as_array()) {
    const json::Value* v = entry.Find(key);
    out.insert(v && v->is_string() ? v->as_string() : "<none>");
  }
  return out;
}

int64_t Total(const json::Value& listing) {
  const json::Value* total = listing.Find("total");
  return total && total->is_number() ? static_cast<int64_t>(total->as_number()) : -1;
}

struct TeamFixture : ::testing::Test {
  FakeUpstream upstream{[](const testing::ReceivedRequest&) {
    return Script::Events(rel::AnthropicEvents(kDeltas), 5ms);
  }};
  PostgresServer* server = PostgresServer::Shared();
  std::string url = server ? server->CreateDatabase() : "";

  std::map<std::string, std::string> MemberEnv(const std::string& user) {
    return {
        {"ANTHROPIC_FORWARD_URL", upstream.url()}, {"DATABASE_URL", url}, {"TAPWISE_USER", user}};
  }
};

TEST_F(TeamFixture, TwoMembersRecordIntoOneHistoryAndEachSeesBoth) {
  ASSERT_NE(server, nullptr);
  ProxyProcess alice, bob;
  ASSERT_TRUE(alice.Start(MemberEnv("alice@laptop")))
      << alice.process().Stdout() << alice.process().Stderr();
  ASSERT_TRUE(bob.Start(MemberEnv("bob@desk"))) << bob.process().Stdout() << bob.process().Stderr();

  // Both record streams at the same time.
  std::vector<std::thread> clients;
  std::vector<std::string> results(6);
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      ProxyProcess& member = i % 2 == 0 ? alice : bob;
      results[i] = StreamOnce(member.port(), "team-" + std::to_string(i));
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "200 " + std::to_string(kDeltas + 3));

  // The responses are stored after the streams end: wait until all six are answered.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    auto summaries = Listing(alice.port(), "?summary=true&limit=50");
    const json::Value* list = summaries.Find("requests");
    size_t answered = 0;
    for (const json::Value& e : list ? list->as_array() : std::vector<json::Value>{}) {
      const json::Value* status = e.Find("statusCode");
      if (status && status->is_number()) ++answered;
    }
    if (answered == 6) break;
    std::this_thread::sleep_for(50ms);
  }

  for (ProxyProcess* member : {&alice, &bob}) {
    auto all = Listing(member->port(), "?summary=true&limit=50");
    EXPECT_EQ(Total(all), 6);
    EXPECT_EQ(Values(all, "user"),
              (std::multiset<std::string>{"alice@laptop", "alice@laptop", "alice@laptop",
                                          "bob@desk", "bob@desk", "bob@desk"}));
    auto bobs = Listing(member->port(), "?user=bob%40desk");
    EXPECT_EQ(Total(bobs), 3);
    EXPECT_EQ(Values(bobs, "user"),
              (std::multiset<std::string>{"bob@desk", "bob@desk", "bob@desk"}));
    // Each record names the Tapwise that wrote it.
    const std::string bob_instance = ":" + std::to_string(bob.port());
    for (const std::string& instance : Values(bobs, "instance")) {
      EXPECT_TRUE(instance.ends_with(bob_instance)) << instance;
    }
  }
  // Whole records carry the streamed answer, whichever member wrote them.
  auto record = rel::NewestRecord(alice.port());
  ASSERT_TRUE(record.has_value());
  const json::Value* response = record->Find("response");
  ASSERT_TRUE(response != nullptr && response->is_object());
  EXPECT_EQ(response->Find("statusCode")->as_number(), 200);
  EXPECT_TRUE(response->Find("isStreaming")->as_bool());
}

TEST_F(TeamFixture, AnEmptyDatabaseAndOneAtThePreviousVersionAreMigratedAtStartUp) {
  ASSERT_NE(server, nullptr);
  // One database as an older Tapwise left it, with a record of its own.
  const std::string older = server->CreateDatabase();
  {
    auto conn = store::postgres::Connection::Open(older);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ASSERT_TRUE(store::postgres::MigrateSchema(**conn, older, store::kSchemaVersion - 1));
  }
  server->Query(PostgresServer::DatabaseOf(older),
                "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, "
                "user_agent, content_type, model, original_model, routed_model) VALUES ('old', "
                "'2024-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', '{\"model\":\"m\"}', "
                "'cli', 'application/json', 'm', 'm', 'm')");
  for (const std::string& db : {url, older}) {
    ProxyProcess member;
    auto env = MemberEnv("frank@box");
    env["DATABASE_URL"] = db;
    ASSERT_TRUE(member.Start(env)) << member.process().Stdout() << member.process().Stderr();
    EXPECT_EQ(
        server->Query(PostgresServer::DatabaseOf(db), "SELECT max(version) FROM tapwise_schema"),
        std::to_string(store::kSchemaVersion) + "\n");
    EXPECT_EQ(StreamOnce(member.port(), "after-migration"), "200 " + std::to_string(kDeltas + 3));
    ASSERT_TRUE(member.Stop().has_value());  // flushes the recorder
    ASSERT_TRUE(member.Start(env));
    auto all = Listing(member.port(), "?summary=true");
    const bool had_old = db == older;
    EXPECT_EQ(Total(all), had_old ? 2 : 1);
    const std::multiset<std::string> users = had_old ? std::multiset<std::string>{"", "frank@box"}
                                                     : std::multiset<std::string>{"frank@box"};
    EXPECT_EQ(Values(all, "user"), users);
  }
}

TEST_F(TeamFixture, ThePasswordIsNeverShown) {
  ASSERT_NE(server, nullptr);
  ProxyProcess member;
  ASSERT_TRUE(member.Start(MemberEnv("carol@box")));
  EXPECT_EQ(StreamOnce(member.port(), "secret-check"), "200 " + std::to_string(kDeltas + 3));
  auto health =
      DoRequest(static_cast<uint16_t>(member.port()), "GET", "/health", {{"Host", "localhost"}});
  ASSERT_TRUE(health.has_value());
  ASSERT_TRUE(member.Stop().has_value());
  const std::string shown = member.process().Stdout() + member.process().Stderr() + health->body;
  EXPECT_EQ(shown.find(server->password()), std::string::npos) << shown;
  EXPECT_NE(shown.find("postgres://tapwise:***@127.0.0.1:" + std::to_string(server->port())),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("as carol@box"), std::string::npos) << shown;
  // The banner names the server, not a SQLite file.
  EXPECT_NE(shown.find("💾 Database: postgres://tapwise:***@127.0.0.1:"), std::string::npos)
      << shown;
}

TEST_F(TeamFixture, StartUpFailuresAreClearAndKeepThePasswordOut) {
  ASSERT_NE(server, nullptr);
  server->Query(PostgresServer::DatabaseOf(url),
                "CREATE TABLE tapwise_schema (version bigint PRIMARY KEY, applied_at timestamptz "
                "NOT NULL DEFAULT now()); INSERT INTO tapwise_schema (version) VALUES (99)");
  const struct {
    std::string url, message;
  } cases[] = {
      {url,
       "❌ Failed to initialize PostgreSQL storage: failed to migrate schema: the database at "
       "postgres://tapwise:***@127.0.0.1:" +
           std::to_string(server->port()) + "/" + PostgresServer::DatabaseOf(url) +
           " has schema version 99, newer than version " + std::to_string(store::kSchemaVersion)},
      {"postgres://tapwise:not-the-password@127.0.0.1:" + std::to_string(server->port()) +
           "/postgres",
       "❌ Failed to initialize PostgreSQL storage: failed to connect to PostgreSQL: cannot "
       "connect to postgres://tapwise:***@127.0.0.1:"},
      {"sqlite:///tmp/x.db", "❌ Failed to initialize DATABASE_URL must be a postgres://"},
  };
  for (const auto& c : cases) {
    ProxyProcess member;
    auto env = MemberEnv("dave@pc");
    env["DATABASE_URL"] = c.url;
    EXPECT_FALSE(member.Start(env, 10s));
    EXPECT_EQ(member.process().Wait(10s), 1);
    const std::string out = member.process().Stdout() + member.process().Stderr();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find(server->password()), std::string::npos) << out;
    EXPECT_EQ(out.find("not-the-password"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tapwise
