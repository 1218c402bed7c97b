// The history put to work, through the built program: replay, copy as curl, and deletes and
// retention that leave the deleted prompts in no file, also when the process is killed
// while it prunes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "json/parse.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"
#include "support/settled_history.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HeaderList;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

// The body as a client formats it: spacing and key order the proxy must keep.
constexpr char kSent[] =
    "{\"model\": \"claude-sonnet-4\",  \"max_tokens\":16, \"messages\":[{\"role\":\"user\","
    "\"content\":\"it's replay-needle\"}]}";

// Sends kSent through the proxy with a client key; the id of its record.
std::string RecordOne(ManagedProxy& proxy) {
  auto sent = DoRequest(static_cast<uint16_t>(proxy.port()), "POST", "/v1/messages",
                        {{"Host", "localhost"},
                         {"Content-Type", "application/json"},
                         {"anthropic-version", "2023-06-01"},
                         {"x-api-key", "sk-ant-client-secret"}},
                        kSent);
  EXPECT_TRUE(sent.has_value() && sent->status == 200);
  json::Value history = testing::SettledHistory(static_cast<uint16_t>(proxy.port()));
  const json::Value* requests = history.Find("requests");
  if (requests == nullptr || requests->as_array().empty()) return "";
  return *requests->as_array()[0].FindString("requestId");
}

std::string Json(const json::Value& v, const char* key) {
  const std::string* s = v.FindString(key);
  return s ? *s : "";
}

class HistoryWorkTest : public ::testing::Test {
 protected:
  HistoryWorkTest() : upstream_(Script::Json(200, rel::kWholeAnswer)) {}

  uint16_t StartProxy(std::map<std::string, std::string> env = {}) {
    env["ANTHROPIC_FORWARD_URL"] = upstream_.url();
    proxy_ = std::make_unique<ManagedProxy>(TAPWISE_BINARY, dir_.path(), env);
    EXPECT_TRUE(proxy_->Start()) << proxy_->Stderr();
    return static_cast<uint16_t>(proxy_->port());
  }

  testing::TempDir dir_;
  FakeUpstream upstream_;
  std::unique_ptr<ManagedProxy> proxy_;
};

TEST_F(HistoryWorkTest, ReplaySendsTheExactBytesWithTheCallersKeyAndLinksTheRecord) {
  const uint16_t port = StartProxy();
  const std::string id = RecordOne(*proxy_);
  ASSERT_FALSE(id.empty());
  const std::string target = "/api/requests/" + id + "/replay";
  const HeaderList json_call = {{"Host", "localhost"}, {"Content-Type", "application/json"}};

  // Credentials never come from the record.
  auto refused = DoRequest(port, "POST", target, json_call, "{}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("x-api-key"), std::string::npos) << refused->body;
  EXPECT_NE(refused->body.find("ANTHROPIC_API_KEY"), std::string::npos) << refused->body;

  // A form post from another site, and a same-site call that is no JSON.
  auto forged = DoRequest(port, "POST", target,
                          {{"Host", "localhost"},
                           {"Origin", "http://evil.example"},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"x-api-key", "sk-evil"}},
                          "model=claude-opus-4");
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->status, 403);
  auto plain =
      DoRequest(port, "POST", target,
                {{"Host", "localhost"}, {"Content-Type", "text/plain"}, {"x-api-key", "k"}}, "{}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 415);
  ASSERT_EQ(upstream_.Requests().size(), 1u);  // none of them went anywhere

  HeaderList with_key = json_call;
  with_key.emplace_back("x-api-key", "sk-ant-replay-key");
  auto replayed = DoRequest(port, "POST", target, with_key, "");
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->status, 200) << replayed->body;
  EXPECT_EQ(replayed->body, rel::kWholeAnswer);
  auto again = DoRequest(port, "POST", target, with_key, R"({"model":"claude-haiku-4-5"})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);

  auto sent = upstream_.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body, kSent);
  EXPECT_EQ(sent[1].Header("x-api-key"), "sk-ant-replay-key");
  EXPECT_EQ(sent[1].Header("anthropic-version"), "2023-06-01");
  std::string edited = kSent;
  edited.replace(edited.find("claude-sonnet-4"), 15, "claude-haiku-4-5");
  EXPECT_EQ(sent[2].body, edited);

  const std::string new_id = replayed->Header("X-Tapwise-Request-Id");
  ASSERT_FALSE(new_id.empty());
  auto record = DoRequest(port, "GET", "/api/requests/" + new_id, {{"Host", "localhost"}});
  ASSERT_TRUE(record.has_value());
  auto v = json::Parse(record->body);
  ASSERT_TRUE(v.has_value()) << record->body;
  EXPECT_EQ(Json(*v, "replayOf"), id);
  EXPECT_EQ(record->body.find("sk-ant-replay-key"), std::string::npos);
}

TEST_F(HistoryWorkTest, ReplayUsesTheProxysKeyAndNeedsTheTokenWhenExposed) {
  constexpr char kToken[] = "history-work-token-8d2e";
  const uint16_t port = StartProxy({{"ANTHROPIC_API_KEY", "sk-ant-configured"},
                                    {"HOST", "127.0.0.2"},
                                    {"REQUIRE_TOKEN", "true"},
                                    {"TAPWISE_TOKEN", kToken}});
  auto exchange = [&](std::string_view method, const std::string& target, HeaderList headers,
                      const std::string& body = "") {
    auto client = testing::HttpTestClient::Connect(port, "127.0.0.2");
    EXPECT_TRUE(client.has_value());
    if (!client) return testing::HttpResponse{};
    headers.emplace_back("Host", "127.0.0.2:" + std::to_string(port));
    auto resp = (*client)->RoundTrip(method, target, headers, body);
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : testing::HttpResponse{};
  };
  auto first = exchange("POST", "/v1/messages",
                        {{"Content-Type", "application/json"},
                         {"x-tapwise-token", kToken},
                         {"x-api-key", "sk-ant-client"}},
                        kSent);
  ASSERT_EQ(first.status, 200) << first.body;
  auto listed = exchange("GET", "/api/requests?limit=1", {{"x-tapwise-token", kToken}});
  auto v = json::Parse(listed.body);
  ASSERT_TRUE(v.has_value()) << listed.body;
  const std::string id = Json(v->Find("requests")->as_array().at(0), "requestId");

  auto without_token = exchange("POST", "/api/requests/" + id + "/replay",
                                {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(without_token.status, 401);
  auto with_token =
      exchange("POST", "/api/requests/" + id + "/replay",
               {{"Content-Type", "application/json"}, {"x-tapwise-token", kToken}}, "{}");
  EXPECT_EQ(with_token.status, 200) << with_token.body;
  auto sent = upstream_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("x-api-key"), "sk-ant-configured");
  EXPECT_FALSE(sent[1].HasHeader("x-tapwise-token"));
}

TEST_F(HistoryWorkTest, CopyAsCurlSendsTheSameBytesWithTheKeyFromTheEnvironment) {
  const uint16_t port = StartProxy();
  const std::string id = RecordOne(*proxy_);
  auto curl = DoRequest(port, "GET", "/api/requests/" + id + "/curl", {{"Host", "localhost"}});
  ASSERT_TRUE(curl.has_value());
  ASSERT_EQ(curl->status, 200);
  EXPECT_EQ(curl->body.find("sk-ant-client-secret"), std::string::npos) << curl->body;
  EXPECT_EQ(curl->body.find("REDACTED"), std::string::npos) << curl->body;
  EXPECT_NE(curl->body.find("$ANTHROPIC_API_KEY"), std::string::npos) << curl->body;

  // Run as a user would, against the running proxy (Host said localhost: the port is its).
  std::string command = curl->body;
  const std::string host = "http://localhost/";
  command.replace(command.find(host), host.size(),
                  "http://127.0.0.1:" + std::to_string(port) + "/");
  const std::string script = dir_.path() + "/curl.sh";
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(command.data(), 1, command.size(), f);
    fclose(f);
  }
  const std::string run = "ANTHROPIC_API_KEY=sk-ant-from-env bash " + script + " > /dev/null";
  ASSERT_EQ(std::system(run.c_str()), 0) << command;
  auto sent = upstream_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[1].body, kSent);
  EXPECT_EQ(sent[1].Header("x-api-key"), "sk-ant-from-env");
  EXPECT_EQ(sent[1].Header("anthropic-version"), "2023-06-01");
}

// Fills the history with `rows` old records (2024) whose prompts hold "old-needle", written
// straight into the file as an older program left it.
void FillOld(const std::string& db_path, int rows) {
  rel::Database db(db_path);
  db.Column(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent, "
      "content_type, model, original_model, routed_model, response) SELECT printf('old%05d', "
      "i), printf('2024-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60), 'POST', "
      "'/v1/messages', '{\"X-Claude-Code-Session-Id\":[\"s-old\"]}', '{\"messages\":[{\"role\":"
      "\"user\",\"content\":\"old-needle ' || printf('%.3000c', 'q') || '\"}]}', 'ua', "
      "'application/json', 'claude', 'claude', 'claude', '{\"statusCode\":200,\"headers\":{},"
      "\"responseTime\":1,\"isStreaming\":false,\"completedAt\":\"\"}' FROM n");
  ASSERT_EQ(db.error(), "");
}

// In how many of the history's files (the history, the full-text index's files, and their
// logs) the needle is.
int Found(const std::string& db_path, const std::string& needle) {
  std::vector<std::string> files = {db_path, store::sqlite::FactsFilePath(db_path)};
  for (int k = 0; k < store::sqlite::kSearchShards; ++k) {
    files.push_back(store::sqlite::SearchIndexPath(db_path, k));
  }
  int found = 0;
  for (const std::string& file : files) {
    for (const char* suffix : {"", "-wal"}) {
      if (rel::ReadFileBytes(file + suffix).find(needle) != std::string::npos) ++found;
    }
  }
  return found;
}

// Waits at most 10 s for `done`; its last answer.
template <class Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

int64_t Count(const std::string& db_path, const std::string& sql) {
  rel::Database db(db_path);
  auto column = db.Column(sql);
  return column.empty() ? -1 : std::stoll(column[0]);
}

TEST_F(HistoryWorkTest, DeletedPromptsAreInNeitherTheFileNorItsLog) {
  StartProxy();
  ASSERT_EQ(proxy_->Stop(), 0);
  FillOld(proxy_->db_path(), 300);
  const uint16_t port = StartProxy();
  ASSERT_GT(Found(proxy_->db_path(), "old-needle"), 0);
  RecordOne(*proxy_);

  auto deleted = DoRequest(port, "DELETE", "/api/requests?before=2025-01-01T00:00:00Z",
                           {{"Host", "localhost"}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->body, "{\"deleted\":300,\"message\":\"Deleted 300 requests\"}\n");
  EXPECT_EQ(Found(proxy_->db_path(), "old-needle"), 0);
  EXPECT_GT(Found(proxy_->db_path(), "replay-needle"), 0);  // the kept one is still there
  ASSERT_EQ(proxy_->Stop(), 0);
  EXPECT_EQ(Found(proxy_->db_path(), "old-needle"), 0);
}

TEST_F(HistoryWorkTest, RetentionPrunesWhileServingAndLeavesNoTrace) {
  StartProxy();
  ASSERT_EQ(proxy_->Stop(), 0);
  FillOld(proxy_->db_path(), 600);
  const uint16_t port = StartProxy({{"RETENTION", "30d"}});
  const std::string kept = RecordOne(*proxy_);
  // The round ends with its log line, once the space is given back.
  auto logged = [&] {
    return (proxy_->Stdout() + proxy_->Stderr()).find("🧹 Retention deleted 600 old records") !=
           std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(logged)) << proxy_->Stdout() << proxy_->Stderr();
  EXPECT_EQ(Count(proxy_->db_path(), "SELECT COUNT(*) FROM requests"), 1);
  // The pruned session is gone from the sums too, once the facts' writer has seen the
  // deletes.
  EXPECT_TRUE(WaitUntil([&] {
    return Count(store::sqlite::FactsFilePath(proxy_->db_path()),
                 "SELECT COUNT(*) FROM session_totals WHERE session_id = 's-old'") == 0;
  }));
  auto listed = DoRequest(port, "GET", "/api/requests", {{"Host", "localhost"}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->body.find(kept), std::string::npos);
  ASSERT_EQ(proxy_->Stop(), 0);
  EXPECT_EQ(Found(proxy_->db_path(), "old-needle"), 0);
}

TEST_F(HistoryWorkTest, AKillDuringAPruneLeavesAConsistentHistory) {
  StartProxy();
  ASSERT_EQ(proxy_->Stop(), 0);
  FillOld(proxy_->db_path(), 3000);
  StartProxy({{"RETENTION", "30d"}});
  const std::string db_path = proxy_->db_path();
  auto rows = [&db_path] { return Count(db_path, "SELECT COUNT(*) FROM requests"); };
  ASSERT_TRUE(WaitUntil([&] { return rows() < 3000; }));
  proxy_->Kill();
  const int64_t left = rows();
  EXPECT_LT(left, 3000);
  const std::string facts_path = store::sqlite::FactsFilePath(db_path);
  for (const std::string& file : {db_path, facts_path}) {
    rel::Database db(file);
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << file;
  }
  // Every batch went whole or not at all; the facts of the deleted rows may be left for the
  // next start.
  EXPECT_GE(Count(facts_path, "SELECT COUNT(*) FROM request_facts"), left);
  // Started again, it finishes the job, and the facts and sums follow the rows.
  StartProxy({{"RETENTION", "30d"}});
  EXPECT_TRUE(WaitUntil([&] { return rows() == 0; }));
  EXPECT_TRUE(WaitUntil([&] {
    return Count(facts_path, "SELECT COUNT(*) FROM request_facts") == 0 &&
           Count(facts_path, "SELECT COALESCE(SUM(requests), 0) FROM session_totals") == 0;
  }));
}

}  // namespace
}  // namespace tapwise
