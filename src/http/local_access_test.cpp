/*
 * Sends requests through the whole stack of local-access policy, CORS layer and a small handler,
 * and checks who is let in and which headers come back. Serve builds that stack anew for each
 * request and boils the answer down to an Outcome, so the tests share no state. The last test
 * covers the bind list, whose loopback answer is the kind of value that loopback_only takes.
 */
#include "http/local_access.h"

#include <gtest/gtest.h>

#include "http/listen_hosts.h"
#include "support/response_recorder.h"

namespace tapwise::http {
namespace {

// Holds copies, so it outlives the recorder. An absent header shows as "", because the header
// fields are read with Get.
struct Outcome {
  int status;
  std::string body;
  std::string allow_origin;
  std::string vary;
  bool reached_next;
};

// A null host, origin or acrm leaves that header out, which is not the same request as one with an
// empty value.
Outcome Serve(const LocalAccessOptions& options, const std::string& method, const char* host,
              const char* origin, const char* acrm = nullptr) {
  // Captured by reference; the layer is used and destroyed inside this function, so the reference
  // stays valid.
  bool reached = false;
  Handler layer = WithLocalAccess(
      [&reached](ResponseWriter& w, Request&) {
        reached = true;
        (void)w.Write("ok");
      },
      options);
  Headers h;
  if (host) h.Set("Host", host);
  if (origin) h.Set("Origin", origin);
  if (acrm) h.Set("Access-Control-Request-Method", acrm);
  ResponseRecorder rec;
  Request req = NewRequest(method, "/health", "", h);
  layer(rec, req);
  return {rec.status(), rec.body(), rec.headers().Get("Access-Control-Allow-Origin"),
          rec.headers().Get("Vary"), reached};
}

constexpr const char* kOriginDenied = "{\"error\":\"Origin not allowed\"}\n";
constexpr const char* kHostDenied = "{\"error\":\"Host not allowed\"}\n";

// The refused rows are near misses: a loopback name as the prefix of a longer one, another scheme,
// a path after the port, and a colon with no port. Each would slip through a plain prefix
// comparison or a looser port check.
TEST(LocalAccessTest, DefaultAllowsOnlyLoopbackOriginsAndEchoesThem) {
  LocalAccessOptions defaults;
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:3001", true},
      {"http://127.0.0.1", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"HTTP://LocalHost:3001", true},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"null", false},
      {"ftp://localhost", false},
      {"http://localhost:3001/path", false},
      {"http://localhost:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto out = Serve(defaults, "GET", "localhost:3001", c.origin);
    EXPECT_EQ(out.reached_next, c.allowed);
    if (c.allowed) {
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.allow_origin, c.origin);
      EXPECT_EQ(out.vary, "Origin");
    } else {
      EXPECT_EQ(out.status, 403);
      EXPECT_EQ(out.body, kOriginDenied);
      // A refused page gets no permission header, so its browser also keeps the 403 from its
      // scripts.
      EXPECT_EQ(out.allow_origin, "");
    }
  }
}

// The CORS layer alone would accept the first preflight, as POST is an allowed method; the 403
// shows that the policy runs in front of it.
TEST(LocalAccessTest, ForeignOriginPreflightIsRefusedBeforeCors) {
  auto out = Serve({}, "OPTIONS", "localhost:3001", "https://evil.example", "POST");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, kOriginDenied);

  auto ok = Serve({}, "OPTIONS", "localhost:3001", "http://localhost:5173", "DELETE");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.allow_origin, "http://localhost:5173");
  // An allowed preflight ends in the CORS layer, so 200 does not mean that the handler ran.
  EXPECT_FALSE(ok.reached_next);
}

// Even the loopback origin gets "*" here, since the choice between star and echo is made once for
// the whole layer and not per origin.
TEST(LocalAccessTest, StarSettingAllowsEveryOriginWithStarHeader) {
  LocalAccessOptions all{.allowed_origins = "*"};
  for (const char* origin : {"https://evil.example", "null", "http://localhost:3001"}) {
    auto out = Serve(all, "GET", "localhost", origin);
    EXPECT_TRUE(out.reached_next) << origin;
    EXPECT_EQ(out.allow_origin, "*") << origin;
    EXPECT_EQ(out.vary, "") << origin;
  }
}

TEST(LocalAccessTest, ListedOriginsAddToLoopback) {
  // The blanks around the entries are part of the test: they must be trimmed off before the
  // comparison.
  LocalAccessOptions listed{.allowed_origins = " https://app.example , http://tool.test:9000"};
  EXPECT_TRUE(Serve(listed, "GET", "localhost", "https://app.example").reached_next);
  EXPECT_TRUE(Serve(listed, "GET", "localhost", "http://tool.test:9000").reached_next);
  EXPECT_TRUE(Serve(listed, "GET", "localhost", "http://127.0.0.1:3001").reached_next);
  // Origins are compared whole, so leaving out the listed port 9000 makes it another origin.
  EXPECT_FALSE(Serve(listed, "GET", "localhost", "http://tool.test").reached_next);
  EXPECT_FALSE(Serve(listed, "GET", "localhost", "null").reached_next);
}

TEST(LocalAccessTest, HostCheckWhileLoopbackOnly) {
  LocalAccessOptions options{.allowed_hosts = "proxy.internal, box:8080"};
  struct Case {
    const char* host;  // nullptr: no Host header
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:3001", true},
      {"127.0.0.1:3001", true},
      {"[::1]:3001", true},
      {"[::1]", true},
      {"proxy.internal", true},
      {"Proxy.Internal:3001", true},
      {"box:8080", true},
      {"box:9090", false},
      {"evil.example", false},
      {"evil.example:3001", false},
      {"localhost.evil.example", false},
      {"127.0.0.2", false},
      {"localhost:abc", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "<none>");
    // No Origin is sent, so a refusal can come only from the Host check.
    auto out = Serve(options, "GET", c.host, nullptr);
    EXPECT_EQ(out.reached_next, c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(out.status, 403);
      EXPECT_EQ(out.body, kHostDenied);
    }
  }
  // The Host check comes first, for preflights too.
  auto pre = Serve(options, "OPTIONS", "evil.example", nullptr);
  EXPECT_EQ(pre.status, 403);
  EXPECT_EQ(pre.body, kHostDenied);
}

// With loopback_only off, any Host passes, and the tests below show what the origin check still
// holds back.
TEST(LocalAccessTest, HostCheckOffWhenListeningOnAllAddresses) {
  LocalAccessOptions open{.loopback_only = false};
  auto out = Serve(open, "GET", "192.168.1.20:3001", nullptr);
  EXPECT_TRUE(out.reached_next);
  EXPECT_EQ(out.allow_origin, "");
  // The origin check stays, but the page's own origin (the Host it was sent to) passes:
  // beyond loopback the access token guards the page.
  EXPECT_EQ(Serve(open, "POST", "192.168.1.20:3001", "http://evil.example").status, 403);
  // Same machine but another port, hence another origin.
  EXPECT_EQ(Serve(open, "POST", "192.168.1.20:3001", "http://192.168.1.20:3002").status, 403);
  EXPECT_TRUE(Serve(open, "POST", "192.168.1.20:3001", "http://192.168.1.20:3001").reached_next);
  // Host and origin differ in letter case and the scheme is https; both sides are lower-cased and
  // either scheme is accepted.
  EXPECT_TRUE(Serve(open, "POST", "Box.Lan:3001", "https://box.lan:3001").reached_next);
}

// Without an Origin there is nothing to check or to echo: OPTIONS is answered by the CORS layer,
// and GET reaches the handler with no CORS header added.
TEST(LocalAccessTest, NoOriginBehavesAsPlainCors) {
  auto options_req = Serve({}, "OPTIONS", "localhost", nullptr);
  EXPECT_EQ(options_req.status, 200);
  EXPECT_EQ(options_req.body, "");
  EXPECT_FALSE(options_req.reached_next);
  auto get = Serve({}, "GET", "localhost", nullptr);
  EXPECT_TRUE(get.reached_next);
  EXPECT_EQ(get.allow_origin, "");
  EXPECT_EQ(get.vary, "");
}

// The second half feeds each result of ListenHosts into ListensOnLoopbackOnly, so the two must
// agree on the format, above all on {""} for all addresses.
TEST(ListenHostsTest, FromHostSetting) {
  EXPECT_EQ(ListenHosts(""), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ListenHosts("0.0.0.0"), (std::vector<std::string>{""}));
  EXPECT_EQ(ListenHosts("::"), (std::vector<std::string>{""}));
  EXPECT_EQ(ListenHosts("192.168.1.5"), (std::vector<std::string>{"192.168.1.5"}));

  EXPECT_TRUE(ListensOnLoopbackOnly(ListenHosts("")));
  EXPECT_TRUE(ListensOnLoopbackOnly(ListenHosts("localhost")));
  // Binding accepts the whole 127 block, wider than the names the Host check accepts.
  EXPECT_TRUE(ListensOnLoopbackOnly(ListenHosts("127.0.0.5")));
  EXPECT_FALSE(ListensOnLoopbackOnly(ListenHosts("0.0.0.0")));
  EXPECT_FALSE(ListensOnLoopbackOnly(ListenHosts("::")));
  EXPECT_FALSE(ListensOnLoopbackOnly(ListenHosts("192.168.1.5")));
}

}  // namespace
}  // namespace tapwise::http
