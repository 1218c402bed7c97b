/*
 * Checks the path cleaner on its own with a table, and the router by passing requests to ServeHTTP
 * and reading a recorder, with no socket involved. The fixture's handlers write back the route and
 * the variables they received, so the body shows which route ran. Around the plain matches stand
 * the other outcomes: 404 for an unknown path, 405 for a known path with another method, and 301
 * for a path that needs cleaning. The last two tests build their own routers to check middleware
 * order and route precedence.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/response_recorder.h"

namespace tapwise::http {
namespace {

// A trailing slash survives cleaning, but a final dot segment leaves none: "/a/b/../" gives "/a/"
// and "/a/b/.." gives "/a". Going up from the root stays at the root, and names that merely begin
// with dots, such as "..b", are ordinary segments.
TEST(CleanRequestPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/v1//models", "/v1/models"},
      {"//v1///models", "/v1/models"},
      {"/api/../health", "/health"},
      {"/a/b/../../..", "/"},
      {"/../../x", "/x"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/health/", "/health/"},
      {"/a//b//", "/a/b/"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"x/y", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.out) << "path " << c.in;
}

// Each route answers with its own name and the path variables it got.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("POST", "/v1/messages");
    Add("GET", "/v1/models");
    Add("GET", "/health");
    Add("GET", "/");
    Add("GET", "/api/requests");
    Add("DELETE", "/api/requests");
    // Must come before the {id} route, because the first registered match wins and {id} would take
    // "project" as its value.
    Add("GET", "/api/conversations/project");
    Add("GET", "/api/conversations/{id}");
    router_.SetNotFound([](ResponseWriter& w, Request&) {
      w.WriteHeader(404);
      (void)w.Write("not found");
    });
  }

  void Add(const std::string& method, const std::string& path) {
    // Method and path are captured by value, since the handler runs long after these parameters
    // are gone.
    router_.Handle(method, path, [method, path](ResponseWriter& w, Request& r) {
      std::string out = method + " " + path;
      for (const auto& [k, v] : r.path_vars) out += " " + k + "=" + v;
      (void)w.Write(out);
    });
  }

  ResponseRecorder Serve(const std::string& method, const std::string& target) {
    ResponseRecorder rec;
    Request req = NewRequest(method, target);
    router_.ServeHTTP(rec, req);
    return rec;
  }

  Router router_;
};

// The query plays no part in matching, and segments are compared decoded: "%6D" is "m", so
// "/v1/%6Dodels" finds "/v1/models".
TEST_F(RouterTest, MatchesExactPathMethodAndVariables) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/v1/models", "GET /v1/models"},
      {"GET", "/v1/models?x=1", "GET /v1/models"},
      {"POST", "/v1/messages?beta=true", "POST /v1/messages"},
      {"GET", "/", "GET /"},
      {"DELETE", "/api/requests", "DELETE /api/requests"},
      {"GET", "/api/conversations/project?project=x", "GET /api/conversations/project"},
      {"GET", "/api/conversations/abc", "GET /api/conversations/{id} id=abc"},
      {"GET", "/api/conversations/a%20b", "GET /api/conversations/{id} id=a b"},
      {"GET", "/v1/%6Dodels", "GET /v1/models"},
  };
  for (const auto& c : cases) {
    auto rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.status(), 200) << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.target;
  }
}

// {id} takes exactly one non-empty segment. An encoded slash or an encoded ".." does not match it
// either, and the latter is not redirected.
TEST_F(RouterTest, UnmatchedPathsGoToNotFound) {
  for (const char* target :
       {"/health/", "/api/conversations/", "/api/conversations/a/b", "/v1/models/extra", "/nope",
        "/api/conversations/a%2Fb", "/api/conversations/%2E%2E"}) {
    auto rec = Serve("GET", target);
    EXPECT_EQ(rec.status(), 404) << target;
    EXPECT_EQ(rec.body(), "not found") << target;
  }
}

TEST_F(RouterTest, PathWithAnotherMethodGets405WithoutBodyOrAllow) {
  // Only the first element names std::pair; the list's element type is deduced from it and the
  // rest convert.
  for (auto [method, target] : {std::pair{"POST", "/health"},
                                {"HEAD", "/health"},
                                {"PUT", "/v1/messages"},
                                {"POST", "/api/requests"},
                                {"get", "/health"},
                                {"DELETE", "/api/conversations/x"}}) {
    auto rec = Serve(method, target);
    EXPECT_EQ(rec.status(), 405) << method << " " << target;
    EXPECT_EQ(rec.body(), "");
    EXPECT_FALSE(rec.headers().Has("Allow"));
  }
}

// Cleaning comes before route lookup: "/a/b%20c" has no route and still gets 301. It works on the
// undecoded path, so "%2e" is an ordinary segment that the following ".." removes, leaving "/a".
TEST_F(RouterTest, UncleanPathsRedirectToCleanPathWithQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/v1//models", "/v1/models"},
      {"/api/../health", "/health"},
      {"/api/./requests?limit=5&page=2", "/api/requests?limit=5&page=2"},
      {"//health/", "/health/"},
      {"/a/%2e/../b%20c", "/a/b%20c"},
  };
  for (const auto& c : cases) {
    auto rec = Serve("POST", c.target);
    EXPECT_EQ(rec.status(), 301) << c.target;
    EXPECT_EQ(rec.headers().Get("Location"), c.location) << c.target;
    EXPECT_EQ(rec.body(), "") << c.target;
  }
}

TEST(RouterMiddlewareTest, WrapsMatchedRoutesOnlyOutermostFirst) {
  Router router;
  std::vector<std::string> trace;
  // Builds a middleware that records its name before calling next. The name is copied because the
  // parameter ends with this call, while trace is shared by reference.
  auto tag = [&trace](std::string name) {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  };
  router.Handle("GET", "/health", [&](ResponseWriter& w, Request&) { trace.push_back("h"); });
  router.Use(tag("outer"));  // added after a route: still applies to it
  router.Use(tag("inner"));
  router.SetNotFound([&](ResponseWriter& w, Request&) { trace.push_back("nf"); });

  // An empty trace means neither middleware nor handler ran, as for the 405 and the redirect.
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> trace;
  } cases[] = {
      {"GET", "/health", {"outer", "inner", "h"}},
      {"GET", "/missing", {"nf"}},
      {"POST", "/health", {}},
      {"GET", "//health", {}},
  };
  for (const auto& c : cases) {
    trace.clear();
    ResponseRecorder rec;
    Request req = NewRequest(c.method, c.target);
    router.ServeHTTP(rec, req);
    EXPECT_EQ(trace, c.trace) << c.method << " " << c.target;
  }
}

TEST(RouterOrderTest, FirstRegisteredRouteWins) {
  Router router;
  router.Handle("GET", "/api/conversations/{id}",
                [](ResponseWriter& w, Request&) { (void)w.Write("variable"); });
  router.Handle("GET", "/api/conversations/project",
                [](ResponseWriter& w, Request&) { (void)w.Write("literal"); });
  ResponseRecorder rec;
  Request req = NewRequest("GET", "/api/conversations/project");
  router.ServeHTTP(rec, req);
  EXPECT_EQ(rec.body(), "variable");
  // The variables are stored in the caller's Request, so they can be read after ServeHTTP returns.
  EXPECT_EQ(req.path_vars.at("id"), "project");
}

}  // namespace
}  // namespace tapwise::http
