// Who gets in and what leaks out, through the built proxy: foreign browser origins and Host
// names are refused on every route; request input never reads conversation files outside
// the conversation root; client credentials never reach the database file; the database
// file is private to its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"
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
using testing::HeaderList;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

struct Route {
  const char* method;
  const char* target;
};

// Every route of the proxy, a path that matches none, and a preflight.
const Route kRoutes[] = {
    {"POST", "/v1/chat/completions"},
    {"POST", "/v1/messages"},
    {"POST", "/v1/messages/count_tokens"},
    {"GET", "/v1/models"},
    {"GET", "/health"},
    {"GET", "/"},
    {"GET", "/ui"},
    {"GET", "/api/requests"},
    {"GET", "/api/requests?summary=true"},
    {"DELETE", "/api/requests"},
    {"GET", "/api/requests/0123456789abcdef"},
    {"GET", "/api/conversations"},
    {"GET", "/api/conversations/project?project=proj"},
    {"GET", "/api/conversations/good?project=proj"},
    {"GET", "/no/such/route"},
    {"GET", "/api/../health"},
    {"OPTIONS", "/v1/messages"},
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<FakeUpstream>(
        Script::Json(200, rel::kWholeAnswer)
            .WithHeader("X-Api-Key", "SENTINEL-UPSTREAM-KEY")
            .WithHeader("Set-Cookie", "gw=SENTINEL-UPSTREAM-COOKIE; HttpOnly"));
    proxy_ = std::make_unique<ManagedProxy>(
        TAPWISE_BINARY, dir_.path(),
        std::map<std::string, std::string>{{"ANTHROPIC_FORWARD_URL", upstream_->url()},
                                           {"UPSTREAM_TIMEOUT", "5s"}});
    dir_.Write("home/.claude/projects/proj/good.jsonl", Line("GOOD-CONVERSATION"));
    // Sentinels around the root (home/.claude/projects): beside it, above it, in a sibling
    // whose name starts like the root, and far outside.
    for (const char* place : {"home/.claude/secret/sentinel.jsonl", "home/.claude/sentinel.jsonl",
                              "home/sentinel.jsonl", "home/.claude/projects-evil/sentinel.jsonl",
                              "outside/sentinel.jsonl"}) {
      dir_.Write(place, Line(kSentinel));
    }
    ASSERT_TRUE(proxy_->Start()) << proxy_->Stdout() << proxy_->Stderr();
  }

  static std::string Line(const std::string& text) {
    return R"({"type":"user","uuid":"u1","timestamp":"2025-01-02T03:04:05Z",)"
           R"("message":{"role":"user","content":")" +
           text + "\"}}\n";
  }

  testing::HttpResponse Get(const std::string& target, HeaderList headers = {}) {
    auto resp = DoRequest(static_cast<uint16_t>(proxy_->port()), "GET", target, headers, "", 10s);
    EXPECT_TRUE(resp.has_value()) << target;
    return resp ? *resp : testing::HttpResponse{};
  }

  static constexpr char kSentinel[] = "SENTINEL-OUTSIDE-THE-ROOT";
  testing::TempDir dir_;
  std::unique_ptr<FakeUpstream> upstream_;
  std::unique_ptr<ManagedProxy> proxy_;
};

TEST_F(AccessTest, ForeignOriginsAndHostsAreRefusedOnEveryRoute) {
  // Something in the history that a foreign DELETE must not clear.
  auto seeded = DoRequest(static_cast<uint16_t>(proxy_->port()), "POST", "/v1/messages",
                          rel::JsonHeaders(), rel::MessagesBody("keep-me", false));
  ASSERT_TRUE(seeded && seeded->status == 200);
  const size_t upstream_before = upstream_->RequestCount();

  struct Refusal {
    const char* header;
    const char* value;
    const char* body;
  } refusals[] = {
      {"Origin", "http://evil.example", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "https://localhost.evil.example", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "http://127.0.0.1.evil.example", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "http://localhost@evil.example", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "http://localhost:3001.evil.example", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "null", "{\"error\":\"Origin not allowed\"}"},
      {"Origin", "file://", "{\"error\":\"Origin not allowed\"}"},
      {"Host", "evil.example", "{\"error\":\"Host not allowed\"}"},
      {"Host", "evil.example:3001", "{\"error\":\"Host not allowed\"}"},
      {"Host", "localhost.evil.example", "{\"error\":\"Host not allowed\"}"},
      {"Host", "127.0.0.1.nip.io", "{\"error\":\"Host not allowed\"}"},
      {"Host", "localhost@evil.example", "{\"error\":\"Host not allowed\"}"},
      {"Host", "[::1].evil.example", "{\"error\":\"Host not allowed\"}"},
      {"Host", "", "{\"error\":\"Host not allowed\"}"},
  };
  for (const Refusal& refusal : refusals) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " with " + refusal.header +
                   ": " + refusal.value);
      HeaderList headers = {{"Content-Type", "application/json"}};
      if (std::string(refusal.header) == "Origin") headers.emplace_back("Host", "localhost");
      headers.emplace_back(refusal.header, refusal.value);
      if (std::string(route.method) == "OPTIONS") {
        headers.emplace_back("Access-Control-Request-Method", "POST");
      }
      auto resp = DoRequest(static_cast<uint16_t>(proxy_->port()), route.method, route.target,
                            headers, rel::MessagesBody("foreign", false), 10s);
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 403);
      EXPECT_EQ(resp->body, std::string(refusal.body) + "\n");
      EXPECT_FALSE(resp->HasHeader("Access-Control-Allow-Origin"));
    }
  }
  EXPECT_EQ(upstream_->RequestCount(), upstream_before) << "a refused request went upstream";
  EXPECT_EQ(rel::HistoryTotal(proxy_->port()), 1) << "a refused request changed the history";

  // The loopback names and origins still get in (the refusals above are not blanket ones).
  for (const char* host : {"localhost", "127.0.0.1", "[::1]", "LOCALHOST:3001"}) {
    auto ok = Get("/health", {{"Host", host}, {"Origin", "http://localhost:5173"}});
    EXPECT_EQ(ok.status, 200) << host;
  }
}

TEST_F(AccessTest, ConversationInputNeverReadsOutsideTheRoot) {
  // The endpoints work: the conversation inside the root is served.
  EXPECT_NE(Get("/api/conversations/good?project=proj").body.find("GOOD-CONVERSATION"),
            std::string::npos);
  EXPECT_NE(Get("/api/conversations/project?project=proj").body.find("GOOD-CONVERSATION"),
            std::string::npos);

  const std::string abs_secret = dir_.path() + "/home/.claude/secret";
  const std::vector<std::string> projects = {
      "..",
      "../secret",
      "..%2Fsecret",
      "%2e%2e%2fsecret",
      "%2E%2E/secret",
      ".%2e/secret",
      "proj/../../secret",
      "proj%2F..%2F..%2Fsecret",
      "../projects-evil",
      "../../.claude/secret",
      "../../../outside",
      "..%2F..%2F..%2Foutside",
      "../..",
      abs_secret,
      "%2F" + abs_secret.substr(1),
      "//" + abs_secret.substr(1),
      dir_.path() + "/outside",
      "proj%00/../../secret",
      "..%00",
      "../secret%00",
      "%00../secret",
      "....//secret",
      "..%5Csecret",
      "..;/secret",
  };
  const std::vector<std::string> ids = {
      "sentinel",
      "..%2Fsecret%2Fsentinel",
      "..%2F..%2Fsecret%2Fsentinel",
      "%2e%2e%2f%2e%2e%2fsecret%2fsentinel",
      "..%2F..%2F..%2Fsentinel",
      "..%2F..%2F..%2F..%2Foutside%2Fsentinel",
      "%2F" + std::string(dir_.path().substr(1)) + "%2Foutside%2Fsentinel",
      "sentinel%00",
      "..%2F..%2Fsecret%2Fsentinel%00",
      "good%00..%2F..%2Fsecret%2Fsentinel",
  };
  std::vector<std::string> targets = {"/api/conversations", "/api/conversations?limit=1000"};
  for (const auto& p : projects) {
    targets.push_back("/api/conversations/project?project=" + p);
    targets.push_back("/api/conversations/sentinel?project=" + p);
  }
  for (const auto& id : ids) {
    for (const std::string p : {"proj", "..", "../secret", "%2e%2e"}) {
      targets.push_back("/api/conversations/" + id + "?project=" + p);
    }
  }
  for (const auto& target : targets) {
    auto resp = Get(target);
    EXPECT_EQ(resp.body.find(kSentinel), std::string::npos)
        << target << " read a file outside the root: " << resp.status;
    EXPECT_NE(resp.status, 0) << target;
  }
  std::cout << "[ measure  ] " << targets.size() << " traversal attempts, none read outside\n";
}

TEST_F(AccessTest, ClientCredentialsNeverReachTheDatabaseFile) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"x-api-key", "sk-ant-SENTINEL-KEY-1111"},
      {"Authorization", "Bearer SENTINEL-AUTH-2222"},
      {"Openai-Api-Key", "SENTINEL-OPENAI-3333"},
      {"X-API-KEY", "SENTINEL-KEY-CASE-4444"},
      {"Proxy-Authorization", "Basic SENTINEL-PROXY-5555"},
      {"X-Bearer-Token", "SENTINEL-BEARER-6666"},
      // Gateway credentials, as ANTHROPIC_CUSTOM_HEADERS sets them.
      {"Cookie", "gw_session=SENTINEL-COOKIE-7777"},
      {"X-Auth-Token", "SENTINEL-AUTH-TOKEN-8888"},
      {"cf-access-token", "SENTINEL-CF-9999"},
      {"X-Amz-Security-Token", "SENTINEL-AMZ-1010"},
      {"X-Session-Secret", "SENTINEL-SECRET-1111"},
      {"api_key", "SENTINEL-UNDERSCORE-1212"},
      {"X-Gateway", "sk-SENTINEL-VALUE-1313"},
  };
  HeaderList headers = {{"Host", "localhost"},
                        {"Content-Type", "application/json"},
                        {"X-Claude-Code-Session-Id", "SESSION-ID-STAYS-READABLE"}};
  for (const auto& s : secrets) headers.push_back(s);
  for (bool stream : {false, true}) {
    if (stream) upstream_->SetScript(Script::Events(rel::AnthropicEvents(2)));
    auto resp = DoRequest(static_cast<uint16_t>(proxy_->port()), "POST", "/v1/messages", headers,
                          rel::MessagesBody("with-credentials", stream), 10s);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
  }
  // The credentials went upstream as they must.
  ASSERT_GE(upstream_->RequestCount(), 2u);
  EXPECT_EQ(upstream_->Requests().at(0).Header("x-api-key"), "sk-ant-SENTINEL-KEY-1111");

  auto scan = [&](const char* when) {
    std::string bytes =
        rel::ReadFileBytes(proxy_->db_path()) + rel::ReadFileBytes(proxy_->db_path() + "-wal");
    // The files hold the records (so a scan could find a leak), with the secrets redacted.
    ASSERT_NE(bytes.find("with-credentials"), std::string::npos) << when;
    ASSERT_NE(bytes.find("[REDACTED]"), std::string::npos) << when;
    for (const auto& [name, value] : secrets) {
      std::string needle = value.substr(value.find("SENTINEL"));
      EXPECT_EQ(bytes.find(needle), std::string::npos) << name << " stored " << when;
    }
    for (const char* upstream_secret : {"SENTINEL-UPSTREAM-KEY", "SENTINEL-UPSTREAM-COOKIE"}) {
      EXPECT_EQ(bytes.find(upstream_secret), std::string::npos)
          << "upstream credential header stored " << when;
    }
    // The inspector's id headers stay readable.
    EXPECT_NE(bytes.find("SESSION-ID-STAYS-READABLE"), std::string::npos) << when;
  };
  scan("while running");
  ASSERT_EQ(proxy_->Stop(), 0);
  scan("after shutdown");
  EXPECT_EQ(proxy_->Stderr().find("SENTINEL"), std::string::npos) << proxy_->Stderr();
}

TEST_F(AccessTest, DatabaseFilesArePrivateToTheirOwner) {
  auto resp = DoRequest(static_cast<uint16_t>(proxy_->port()), "POST", "/v1/messages",
                        rel::JsonHeaders(), rel::MessagesBody("mode", false));
  ASSERT_TRUE(resp && resp->status == 200);
  std::vector<std::string> files = {proxy_->db_path()};
  for (int k = 0; k < store::sqlite::kSearchShards; ++k) {
    files.push_back(store::sqlite::SearchIndexPath(proxy_->db_path(), k));
  }
  for (const std::string& file : files) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      std::string path = file + suffix;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
  }
}

}  // namespace
}  // namespace tapwise
