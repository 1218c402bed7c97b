// A proxy that listens beyond loopback, through the built binary: every route but /health
// needs the access token, the page logs in through a form and a strict cookie, and the token
// is neither recorded nor forwarded. The tests listen on 127.0.0.2 with REQUIRE_TOKEN set,
// which applies the exposure rules on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::HeaderList;
using testing::HttpResponse;
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

// At 26 characters this token is long enough to start the proxy, though below the 32 that the
// short-token warning advises. The wrong token in the first test differs from it only in the last
// character, so the two have the same length.
constexpr char kToken[] = "exposure-test-token-4f1c9a";
// Used both as the address the proxy binds to and as the address Do connects to, so the two have
// to stay the same.
constexpr char kHost[] = "127.0.0.2";
// Compared byte for byte with refused answers, so the order of the members and the closing line
// feed count.
constexpr char kUnauthorized[] = R"({"type":"error","error":{"type":"authentication_error",)"
                                 R"("message":"A valid x-tapwise-token header is required"}})"
                                 "\n";

// Runs one proxy process against a scripted upstream. Members are destroyed in reverse order, so
// proxy_ goes first, while the upstream and the directory it was started with still exist.
class ExposureTest : public ::testing::Test {
 protected:
  // Builds the environment in three steps: defaults that expose the proxy with kToken, then the
  // caller's entries on top, then removal of each variable whose value is empty. A test can thus
  // replace a default or leave it unset.
  void StartProxy(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"ANTHROPIC_FORWARD_URL", upstream_.url()},
                                              {"HOST", kHost},
                                              {"REQUIRE_TOKEN", "true"},
                                              {"TAPWISE_TOKEN", kToken}};
    for (auto& [k, v] : extra) env[k] = v;
    // erase returns the iterator after the removed entry, so the loop advances by hand only when
    // it keeps one.
    for (auto it = env.begin(); it != env.end();) {
      it = it->second.empty() ? env.erase(it) : std::next(it);
    }
    proxy_ = std::make_unique<ManagedProxy>(TAPWISE_BINARY, dir_.path(), env);
    ASSERT_TRUE(proxy_->Start()) << proxy_->Stdout() << proxy_->Stderr();
  }

  // Opens a new connection for each call, so nothing such as a login carries over unless the test
  // passes it in the headers. A failure to connect or to get an answer is recorded and yields a
  // default response, which lets the test go on.
  HttpResponse Do(const std::string& method, const std::string& target, HeaderList headers = {},
                  const std::string& body = "") {
    auto client = HttpTestClient::Connect(static_cast<uint16_t>(proxy_->port()), kHost);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return {};
    auto resp = (*client)->RoundTrip(method, target, headers, body, 10s);
    EXPECT_TRUE(resp) << method << " " << target << ": " << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  testing::TempDir dir_;
  FakeUpstream upstream_{Script::Json(200, rel::kWholeAnswer)};
  std::unique_ptr<ManagedProxy> proxy_;
};

// Tries all 14 routes with all 10 credentials, 140 requests in all. A refusal has to look the same
// whatever the route, even for a path that does not exist.
TEST_F(ExposureTest, EveryRouteButHealthNeedsTheToken) {
  StartProxy();
  dir_.Write("index.html", "<!DOCTYPE html><p>page</p>");
  dir_.Write("home/.claude/projects/p/s.jsonl",
             R"({"type":"user","message":"hi","timestamp":"2025-01-02T03:04:05Z"})"
             "\n");
  // The last target starts with /health but climbs out of it, so the exemption for /health must
  // not be granted on a prefix of the path.
  struct Route {
    const char* method;
    const char* target;
  } routes[] = {
      {"POST", "/v1/messages"},
      {"POST", "/v1/messages/count_tokens"},
      {"POST", "/v1/chat/completions"},
      {"GET", "/v1/models"},
      {"GET", "/"},
      {"GET", "/ui"},
      {"GET", "/api/requests"},
      {"GET", "/api/requests/0123456789abcdef"},
      {"DELETE", "/api/requests"},
      {"GET", "/api/conversations"},
      {"GET", "/api/conversations/s?project=p"},
      {"GET", "/api/conversations/project?project=p"},
      {"GET", "/no/such/route"},
      {"GET", "/health/../api/requests"},
  };
  // The refused entries are near misses: one character off, cut short, one character too long,
  // sent twice, or the right value in the wrong header. A repeated header is refused even though
  // both copies are correct.
  struct Credential {
    const char* what;
    HeaderList headers;
    bool valid;
  } credentials[] = {
      {"none", {}, false},
      {"wrong token", {{"x-tapwise-token", "exposure-test-token-4f1c9b"}}, false},
      {"token prefix", {{"x-tapwise-token", "exposure-test-token"}}, false},
      {"token with suffix", {{"x-tapwise-token", std::string(kToken) + "x"}}, false},
      {"empty token", {{"x-tapwise-token", ""}}, false},
      {"token twice", {{"x-tapwise-token", kToken}, {"x-tapwise-token", kToken}}, false},
      {"token as bearer", {{"Authorization", std::string("Bearer ") + kToken}}, false},
      {"token as cookie value", {{"Cookie", std::string("tapwise_session=") + kToken}}, false},
      {"token", {{"x-tapwise-token", kToken}}, true},
      {"token, any letter case", {{"X-TAPWISE-TOKEN", kToken}}, true},
  };
  // Counting from here leaves out anything the upstream may have received before the loop.
  const size_t upstream_before = upstream_.RequestCount();
  size_t allowed_upstream = 0;
  for (const auto& route : routes) {
    for (const auto& credential : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " with " + credential.what);
      HeaderList headers = credential.headers;
      headers.emplace_back("Content-Type", "application/json");
      auto resp = Do(route.method, route.target, headers, rel::MessagesBody("exposed", false));
      if (credential.valid) {
        // The routes answer differently once past the token check, so the test only asks that the
        // answer is not the 401.
        EXPECT_NE(resp.status, 401) << resp.body;
        // The prefix also matches /v1/messages/count_tokens, so two routes with two valid
        // credentials make 4 expected upstream requests.
        if (std::string(route.target).starts_with("/v1/messages")) ++allowed_upstream;
      } else {
        EXPECT_EQ(resp.status, 401);
        EXPECT_EQ(resp.Header("Content-Type"), "application/json");
        EXPECT_EQ(resp.body, kUnauthorized);
      }
    }
  }
  // Equality works both ways: a refused request that reached the upstream would make the count too
  // high, and an allowed one that did not would make it too low.
  EXPECT_EQ(upstream_.RequestCount() - upstream_before, allowed_upstream);
  // /health needs nothing, and the Host check is replaced by the token: any Host will do.
  EXPECT_EQ(Do("GET", "/health").status, 200);
  EXPECT_EQ(
      Do("GET", "/api/requests", {{"Host", "evil.example"}, {"x-tapwise-token", kToken}}).status,
      200);
  // A rebinding page still fails the origin check, token or not.
  EXPECT_EQ(Do("GET", "/api/requests", {{"Origin", "http://evil.example"}}).status, 403);
}

// Follows a browser's path: the form, refused logins, the accepted login, then requests that carry
// only the cookie it set.
TEST_F(ExposureTest, ThePageLogsInOnceThroughAFormAndAStrictCookie) {
  StartProxy();
  dir_.Write("index.html", "<!DOCTYPE html><p>the page</p>");
  // A browser's navigation gets the login form, with its 401.
  auto page = Do("GET", "/", {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  EXPECT_EQ(page.body.find("the page"), std::string::npos);
  EXPECT_EQ(page.Header("Content-Security-Policy").find("script-src"), std::string::npos);
  // The login page itself has to open without a token, or nobody could log in.
  EXPECT_EQ(Do("GET", "/login").status, 200);

  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // A wrong value, an empty body, and the right token under another field name must all be refused
  // without setting a cookie.
  for (const std::string& body :
       {std::string("token=wrong"), std::string(""), std::string("other=") + kToken}) {
    auto refused = Do("POST", "/login", form, body);
    EXPECT_EQ(refused.status, 401) << body;
    EXPECT_FALSE(refused.HasHeader("Set-Cookie")) << body;
    EXPECT_NE(refused.body.find("not the right one"), std::string::npos) << body;
  }
  // A 303 makes the browser fetch the Location with GET, so the form is not posted again.
  auto login = Do("POST", "/login", form, std::string("token=") + kToken);
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("Location"), "/");
  std::string cookie = login.Header("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(kToken), std::string::npos) << "the cookie holds the token itself";
  // Everything before the first semicolon is the name=value pair, which is all a browser sends
  // back; the attributes after it stay in the browser.
  std::string session = cookie.substr(0, cookie.find(';'));

  // The session comes second here, so the proxy has to find it among other cookies.
  auto with_cookie = Do("GET", "/", {{"Cookie", "theme=dark; " + session}});
  EXPECT_EQ(with_cookie.status, 200);
  EXPECT_NE(with_cookie.body.find("the page"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/requests", {{"Cookie", session}}).status, 200);
  std::string forged = session;
  // Changes exactly one character and keeps the length: a final 0 becomes 1, and anything else
  // becomes 0.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(Do("GET", "/api/requests", {{"Cookie", forged}}).status, 401);
}

TEST_F(ExposureTest, TheTokenIsNeitherForwardedNorRecorded) {
  StartProxy();
  auto login = Do("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  std::string("token=") + kToken);
  std::string session = login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'));
  HeaderList headers = rel::JsonHeaders();
  headers.emplace_back("x-tapwise-token", kToken);
  // The session cookie is to be taken out while the client's own gw=1 goes on, with no separator
  // left behind.
  headers.emplace_back("Cookie", "gw=1; " + session);
  auto sent = Do("POST", "/v1/messages", headers, rel::MessagesBody("token-check", false));
  ASSERT_EQ(sent.status, 200) << sent.body;

  ASSERT_GE(upstream_.RequestCount(), 1u);
  const auto requests = upstream_.Requests();
  const auto& forwarded = requests.back();
  EXPECT_FALSE(forwarded.HasHeader("x-tapwise-token"));
  EXPECT_EQ(forwarded.Header("Cookie"), "gw=1");
  EXPECT_EQ(forwarded.Header("x-api-key"), "sk-test");

  // The process has to exit before its files are read, so that it is no longer writing them. The
  // -wal file is read too, because SQLite can hold recent writes there that are not yet in the
  // main file.
  ASSERT_EQ(proxy_->Stop(), 0);
  std::string bytes =
      rel::ReadFileBytes(proxy_->db_path()) + rel::ReadFileBytes(proxy_->db_path() + "-wal");
  // Finding the marker from the request body proves that the request was recorded; without it, the
  // absence checks below would pass on an empty database.
  ASSERT_NE(bytes.find("token-check"), std::string::npos);
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  EXPECT_EQ(bytes.find(session.substr(session.find('=') + 1)), std::string::npos);
  EXPECT_EQ(bytes.find("Tapwise-Token"), std::string::npos);
  EXPECT_EQ((proxy_->Stdout() + proxy_->Stderr()).find(kToken), std::string::npos);
}

TEST_F(ExposureTest, WithoutASettingATokenIsGeneratedIntoAPrivateFile) {
  StartProxy({{"TAPWISE_TOKEN", ""}});
  const std::string file = dir_.path() + "/tapwise.token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = rel::ReadFileBytes(file);
  ASSERT_FALSE(token.empty());
  token.pop_back();  // the line feed
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(proxy_->Stdout().find("generated into " + file), std::string::npos) << proxy_->Stdout();
  EXPECT_EQ(proxy_->Stdout().find(token), std::string::npos) << "the banner shows the token";
  EXPECT_EQ(Do("GET", "/api/requests").status, 401);
  EXPECT_EQ(Do("GET", "/api/requests", {{"x-tapwise-token", token}}).status, 200);

  // The next start keeps the token.
  ASSERT_EQ(proxy_->Stop(), 0);
  // Restarting in the same directory lets the proxy find the token file from the first run. The
  // banner then says "read from" instead of "generated into", and the old token still works.
  ASSERT_TRUE(proxy_->Start()) << proxy_->Stdout() << proxy_->Stderr();
  EXPECT_NE(proxy_->Stdout().find("read from " + file), std::string::npos) << proxy_->Stdout();
  EXPECT_EQ(Do("GET", "/api/requests", {{"x-tapwise-token", token}}).status, 200);
}

// Builds its own ManagedProxy because StartProxy asserts a successful start, and here the start
// has to fail.
TEST_F(ExposureTest, EveryOriginIsRefusedWhileExposed) {
  ManagedProxy proxy(TAPWISE_BINARY, dir_.path(),
                     {{"HOST", kHost}, {"REQUIRE_TOKEN", "true"}, {"ALLOWED_ORIGINS", "*"}});
  EXPECT_FALSE(proxy.Start(10s));
  EXPECT_NE(proxy.Stdout().find("ALLOWED_ORIGINS=* is refused"), std::string::npos)
      << proxy.Stdout() << proxy.Stderr();
}

// A token that can be guessed in seconds is refused while exposed, a short one warned about;
// neither message shows the token.
TEST_F(ExposureTest, ShortTokensAreRefusedOrWarnedAbout) {
  // A 4-character token stops the start, while the 20-character one below only brings a warning
  // and still opens the API.
  ManagedProxy refused(TAPWISE_BINARY, dir_.path(),
                       {{"HOST", kHost}, {"REQUIRE_TOKEN", "true"}, {"TAPWISE_TOKEN", "4821"}});
  EXPECT_FALSE(refused.Start(10s));
  const std::string said = refused.Stdout() + refused.Stderr();
  EXPECT_NE(said.find("has only 4 characters"), std::string::npos) << said;
  EXPECT_EQ(said.find("4821"), std::string::npos) << said;

  StartProxy({{"TAPWISE_TOKEN", "twenty-characters-ok"}});
  const std::string warned = proxy_->Stdout() + proxy_->Stderr();
  EXPECT_NE(warned.find("⚠️ Short access token: TAPWISE_TOKEN / server.token has only 20 "
                        "characters; 32 or more are advised"),
            std::string::npos)
      << warned;
  EXPECT_EQ(warned.find("twenty-characters-ok"), std::string::npos) << warned;
  EXPECT_EQ(Do("GET", "/api/requests", {{"x-tapwise-token", "twenty-characters-ok"}}).status, 200);
}

}  // namespace
}  // namespace tapwise
