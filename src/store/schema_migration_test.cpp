// Schema versions on both engines: a new history, one left at the previous version, one
// written by a newer program.
#include <gtest/gtest.h>

#include <thread>

#include "store/open_storage.h"
#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_schema.h"
#include "store/schema_version.h"
#include "store/session_queries.h"
#include "store/sqlite/sqlite_schema.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

class SchemaMigrationTest : public ::testing::TestWithParam<Backend> {
 protected:
  SchemaMigrationTest() : history_(GetParam()) {}

  // Brings the empty history to the given version only, as an older Tapwise left it.
  void MigrateTo(int64_t version) { history_.MigrateTo(version); }

  std::string Version() {
    return history_.Query(GetParam() == Backend::kSQLite
                              ? "PRAGMA user_version"
                              : "SELECT max(version) FROM tapwise_schema");
  }

  BackendHistory history_;
};

TEST(SchemaVersionTest, BothEnginesNumberTheSameVersions) {
  EXPECT_EQ(sqlite::LatestSchemaVersion(), kSchemaVersion);
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaMigrationTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

TEST_P(SchemaMigrationTest, AnEmptyDatabaseGetsTheCurrentSchema) {
  for (int open = 0; open < 2; ++open) {  // the second opening finds nothing to do
    auto opened = OpenStorage(history_.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(Version(), std::to_string(kSchemaVersion));
  }
  EXPECT_EQ(history_.Query("SELECT count(*) FROM requests"), "0");
}

TEST_P(SchemaMigrationTest, APreviousVersionIsBroughtUpKeepingItsRows) {
  MigrateTo(kSchemaVersion - 1);
  EXPECT_EQ(Version(), std::to_string(kSchemaVersion - 1));
  history_.Exec(
      "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, user_agent, "
      "content_type, model, original_model, routed_model) VALUES ('old', "
      "'2024-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', '{\"model\":\"m\"}', 'cli', "
      "'application/json', 'm', 'm', 'm')");

  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Version(), std::to_string(kSchemaVersion));
  StorageService& store = *opened->store;
  model::RequestLog fresh;
  fresh.RequestID = "new";
  fresh.Timestamp = "2024-01-02T00:00:00Z";
  fresh.Method = "POST";
  fresh.Endpoint = "/v1/messages";
  fresh.Body = "{}";
  ASSERT_TRUE(store.SaveRequest(fresh).has_value());
  ASSERT_TRUE(store.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));

  auto old = store.GetRequestByID("old");
  ASSERT_TRUE(old.has_value() && old->has_value()) << (old ? "" : old.error().message());
  EXPECT_EQ((*old)->Body, R"({"model":"m"})");
  EXPECT_EQ((*old)->User, "");  // sent before users were kept
  auto page = store.ListRequests(HistoryFilter("all", "alice@laptop"), 1, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].RequestID, "new");
  EXPECT_EQ(store.ListRequests("all", 1, 10)->total, 2);

  // Both rows have their facts, each with its user.
  ASSERT_NE(store.Sessions(), nullptr);
  auto facts = store.Sessions()->FactsOf({"old", "new"});
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ(facts->at("old").user, "");
  EXPECT_EQ(facts->at("new").user, "alice@laptop");
  auto stats = store.Sessions()->GetStats("", "alice@laptop");
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->total.requests, 1);
}

// A history from before bodies were stored by their shared prefix: its whole bodies read
// back byte for byte, and the bodies saved after the migration build on each other.
TEST_P(SchemaMigrationTest, WholeBodiesOfAPreviousVersionStayReadableBesideTheNewForm) {
  MigrateTo(kSchemaVersion - 1);
  const std::string old_body = R"({"model":"m", "messages":[{"role":"user","content":"é"}]})";
  history_.Exec(
      "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, content_type) "
      "VALUES ('old', '2024-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', '" +
      old_body + "', 'application/json')");
  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  StorageService& store = *opened->store;
  std::string body = old_body;
  for (const char* id : {"new1", "new2"}) {
    body.insert(body.size() - 2, R"(,{"role":"user","content":"more and more text"})");
    model::RequestLog r;
    r.RequestID = id;
    r.Timestamp = "2024-01-02T00:00:00Z";
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Body = body;
    ASSERT_TRUE(store.SaveRequest(r).has_value());
  }
  ASSERT_TRUE(store.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));

  auto old = store.GetRequestBody("old");
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->bytes, old_body);
  EXPECT_EQ(history_.Query("SELECT body_base FROM requests WHERE id = 'new2'"), "new1");
  auto latest = store.GetRequestBody("new2");
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->bytes, body);
}

// The facts of an older program's records, written as it wrote them, are counted in the
// session listing and the stats once the summaries exist.
TEST_P(SchemaMigrationTest, TheSummariesOfAPreviousVersionsHistoryAreFilledFromItsFacts) {
  MigrateTo(kSchemaVersion - 1);
  const bool sqlite = GetParam() == Backend::kSQLite;
  struct Row {
    const char *id, *time, *user, *session;
    int status, total_ms, input;
  };
  const Row rows[] = {
      {"r1", "2024-05-01T09:00:00Z", "alice", "s1", 200, 40, 100},
      {"r2", "2024-05-01T09:05:00Z", "bob", "s1", 200, 60, 200},
      {"r3", "2024-05-02T10:00:00Z", "bob", "s2", 500, 5, 0},
      {"r4", "2024-05-02T11:00:00Z", "bob", "s2", 200, 80, 300},
  };
  for (const Row& r : rows) {
    const std::string id = r.id;
    // Answered rows: a row without a response would be marked interrupted at the opening.
    history_.Exec(
        "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, model, "
        "user_name, response) VALUES ('" +
        id + "', '" + r.time + "', 'POST', '/v1/messages', '{}', '{}', 'm', '" + r.user +
        "', '{\"statusCode\":" + std::to_string(r.status) + "}')");
    history_.Exec(std::string("INSERT INTO request_facts (") + (sqlite ? "request_rowid" : "seq") +
                  ", id, \"timestamp\", user_name, model, session_id, agent, status_code, "
                  "total_ms, ttfb_ms, input_tokens, cost_usd) SELECT " +
                  (sqlite ? "rowid" : "seq") + ", id, \"timestamp\", user_name, 'm', '" +
                  r.session + "', 'main', " + std::to_string(r.status) + ", " +
                  std::to_string(r.total_ms) + ", 1, " + std::to_string(r.input) +
                  ", 0.5 FROM requests WHERE id = '" + id + "'");
  }

  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Version(), std::to_string(kSchemaVersion));
  SessionQueries& q = *opened->store->Sessions();
  auto sessions = q.ListSessions({});
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->rows.size(), 2u);
  EXPECT_EQ(sessions->rows[0].id, "s2");
  EXPECT_EQ(sessions->rows[0].errors, 1);
  EXPECT_EQ(sessions->rows[0].first_time, "2024-05-02T10:00:00Z");
  EXPECT_EQ(sessions->rows[1].tokens.input, 300);
  EXPECT_NEAR(sessions->rows[1].cost_usd, 1.0, 1e-12);
  auto of_alice = q.ListSessions({.user = "alice"});
  ASSERT_TRUE(of_alice.has_value()) << of_alice.error().message();
  EXPECT_EQ(of_alice->total, 1);

  auto stats = q.GetStats("", "");
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->total.requests, 4);
  EXPECT_EQ(stats->total.errors, 1);
  EXPECT_EQ(stats->total.tokens.input, 600);
  EXPECT_EQ(stats->total.total_p50, 60);  // of 40, 60, 80
  ASSERT_EQ(stats->by_day.size(), 2u);
  EXPECT_EQ(stats->by_day[1].requests, 2);
  EXPECT_EQ(stats->by_day[1].total_p95, 80);
  auto of_bob = q.GetStats("2024-05-01T09:01:00Z", "bob");
  ASSERT_TRUE(of_bob.has_value()) << of_bob.error().message();
  EXPECT_EQ(of_bob->total.requests, 3);
  EXPECT_EQ(of_bob->total.total_p50, 60);
  if (!sqlite) {
    // The counts per hour that deep pages are found by.
    EXPECT_EQ(history_.Query("SELECT string_agg(hour || '=' || n, ',' ORDER BY hour) FROM "
                             "(SELECT hour, sum(records) AS n FROM request_hour_counts GROUP BY "
                             "hour) h"),
              "2024-05-01T09=2,2024-05-02T10=1,2024-05-02T11=1");
  }
}

TEST_P(SchemaMigrationTest, Version9CountsTheStoredFailuresAsErrors) {
  MigrateTo(6);
  const bool sqlite = GetParam() == Backend::kSQLite;
  struct Row {
    const char *id, *time, *response;
  };
  const Row rows[] = {
      {"fine", "2024-05-01T09:00:00Z", R"({"statusCode":200,"responseTime":40})"},
      {"cut", "2024-05-01T09:01:00Z",
       R"({"statusCode":200,"responseTime":900,"failure":{"reason":"cut","error":{}}})"},
  };
  for (const Row& r : rows) {
    const std::string id = r.id;
    history_.Exec(
        "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, model, "
        "response) VALUES ('" +
        id + "', '" + r.time + "', 'POST', '/v1/messages', '{}', '{}', 'm', '" + r.response + "')");
    history_.Exec(std::string("INSERT INTO request_facts (") + (sqlite ? "request_rowid" : "seq") +
                  ", id, \"timestamp\", model, session_id, status_code, total_ms) SELECT " +
                  (sqlite ? "rowid" : "seq") +
                  ", id, \"timestamp\", 'm', 's1', 200, 40 FROM requests WHERE id = '" + id + "'");
  }
  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(history_.Query("SELECT failure_reason FROM request_facts WHERE id = 'cut'"), "cut");
  SessionQueries& q = *opened->store->Sessions();
  auto stats = q.GetStats("", "");
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->total.requests, 2);
  EXPECT_EQ(stats->total.errors, 1);
  auto sessions = q.ListSessions({});
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->rows.size(), 1u);
  EXPECT_EQ(sessions->rows[0].errors, 1);
}

TEST_P(SchemaMigrationTest, AVersion3ThatCreatedNoFactsGetsThemAtVersion4) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "only PostgreSQL had such a step";
  MigrateTo(2);
  history_.Exec("INSERT INTO tapwise_schema (version) VALUES (3)");
  history_.Exec(
      "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, user_agent, "
      "content_type, model, original_model, routed_model, user_name) VALUES ('old', "
      "'2024-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', "
      "'{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"find the lexer\"}]}', "
      "'cli', 'application/json', 'm', 'm', 'm', 'bob')");
  auto opened = OpenStorage(history_.config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(Version(), std::to_string(kSchemaVersion));
  ASSERT_NE(opened->store->Sessions(), nullptr);
  RequestFilter filter;
  filter.q = "lexer";
  auto found = opened->store->SettledSearch().queries->FindRequests(filter);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->rows, std::vector<std::string>{"old"});
}

TEST_P(SchemaMigrationTest, ANewerSchemaIsRefusedAndLeftAlone) {
  MigrateTo(kSchemaVersion);
  const int64_t newer = kSchemaVersion + 1;
  history_.Exec(GetParam() == Backend::kSQLite ? "PRAGMA user_version = " + std::to_string(newer)
                                               : "INSERT INTO tapwise_schema (version) VALUES (" +
                                                     std::to_string(newer) + ")");
  auto opened = OpenStorage(history_.config());
  ASSERT_FALSE(opened.has_value());
  const std::string message = opened.error().message();
  EXPECT_NE(message.find("has schema version " + std::to_string(newer) + ", newer than version " +
                         std::to_string(kSchemaVersion) + " that this program knows"),
            std::string::npos)
      << message;
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(message.find(testing::PostgresServer::Shared()->password()), std::string::npos);
  }
  EXPECT_EQ(Version(), std::to_string(newer));
}

TEST(PostgresMigrationTest, ProgramsStartingTogetherMigrateOnce) {
  BackendHistory history(Backend::kPostgres);
  std::vector<std::thread> starters;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    starters.emplace_back([&] {
      auto opened = OpenStorage(history.config());
      if (!opened) {
        ADD_FAILURE() << opened.error().message();
        failures++;
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(history.Query("SELECT count(*) FROM tapwise_schema"), std::to_string(kSchemaVersion));
}

TEST(PostgresOpenTest, ConnectionErrorsNameTheServerWithoutThePassword) {
  auto* server = testing::PostgresServer::Shared();
  ASSERT_NE(server, nullptr);
  config::StorageConfig config;
  const struct {
    std::string url, expected;
  } cases[] = {
      // Wrong password: the server refuses.
      {"postgres://tapwise:wrong-secret@127.0.0.1:" + std::to_string(server->port()) + "/postgres",
       "password authentication failed"},
      // Nobody listens.
      {"postgres://tapwise:wrong-secret@127.0.0.1:" + std::to_string(testing::FreePort()) +
           "/postgres?sslmode=disable",
       "Connection refused"},
      // sslmode reaches libpq: the test server speaks no TLS.
      {server->URL() + "?sslmode=require", "SSL"},
      // A password with an unencoded %: libpq quotes the piece it cannot read.
      {"postgres://tapwise:50%offSecret@127.0.0.1:" + std::to_string(server->port()) + "/postgres",
       "invalid percent-encoded token: \"***\""},
      // The password in a query parameter, the server refusing it.
      {"postgres://tapwise@127.0.0.1:" + std::to_string(server->port()) +
           "/postgres?password=wrong-secret",
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    config.DatabaseURL = c.url;
    auto opened = OpenStorage(config);
    ASSERT_FALSE(opened.has_value()) << c.url;
    const std::string& message = opened.error().message();
    EXPECT_TRUE(message.starts_with("PostgreSQL storage: failed to connect to PostgreSQL: "))
        << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("Secret"), std::string::npos) << message;
    EXPECT_EQ(message.find(server->password()), std::string::npos) << message;
  }
  config.DatabaseURL = "mysql://root:pw@db/x";
  auto refused = OpenStorage(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "DATABASE_URL must be a postgres:// or postgresql:// URL, not mysql://root:***@db/x");
}

}  // namespace
}  // namespace tapwise::store
