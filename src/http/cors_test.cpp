/*
 * Drives WithCors with a recorder in place of a real connection and looks at the status, the
 * headers and whether the wrapped handler ran. Each test builds its headers, sends one or more
 * requests through Serve, and reads the copy of the recorder it returns. The handler's call count
 * is shared by the requests of one test, so it is checked at the end as a total.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

#include "support/response_recorder.h"

namespace tapwise::http {
namespace {

// The layer in front of a handler that answers "next" and counts its calls.
class CorsTest : public ::testing::Test {
 protected:
  // Builds a fresh layer and recorder for each request, so no header from one answer can show up
  // in the next; only calls_ carries over.
  ResponseRecorder Serve(const std::string& method, Headers headers, CorsOptions options = {}) {
    Handler layer = WithCors(
        [this](ResponseWriter& w, Request&) {
          ++calls_;
          (void)w.Write("next");
        },
        options);
    ResponseRecorder rec;
    Request req = NewRequest(method, "/v1/messages", "", std::move(headers));
    layer(rec, req);
    return rec;
  }

  // A null argument leaves its header out, while "" sets it to an empty value. The table needs the
  // difference: no method header gives 400, an empty one 405.
  static Headers Preflight(const char* method, const char* request_headers = nullptr) {
    Headers h;
    h.Set("Origin", "http://localhost:5173");
    if (method) h.Set("Access-Control-Request-Method", method);
    if (request_headers) h.Set("Access-Control-Request-Headers", request_headers);
    return h;
  }

  // GoogleTest makes a new fixture object for each test, so the count starts at zero every time.
  int calls_ = 0;
};

// Walks through each way a preflight can end. The long accept row covers blanks, mixed case and
// empty list items at once: all its names turn out to be simple, so no Allow-Headers is sent.
// "delete" shows that methods, unlike header names, are compared with their case.
TEST_F(CorsTest, PreflightTable) {
  struct Case {
    const char* method;           // Access-Control-Request-Method, nullptr: absent
    const char* request_headers;  // Access-Control-Request-Headers, nullptr: absent
    int status;
    const char* allow_headers;  // nullptr: header absent
    const char* allow_methods;  // nullptr: header absent
  } cases[] = {
      {"POST", "content-type", 403, nullptr, nullptr},
      {"POST", "accept", 200, nullptr, nullptr},
      {"POST", " Accept , accept-language,CONTENT-LANGUAGE, origin,, ", 200, nullptr, nullptr},
      {"POST", "x-api-key", 403, nullptr, nullptr},
      {"POST", "accept, content-type", 403, nullptr, nullptr},
      {"POST", "*", 200, "*", nullptr},
      {"GET", "accept, *", 200, "*", nullptr},
      {"DELETE", nullptr, 200, nullptr, "DELETE"},
      {"PUT", "*", 200, "*", "PUT"},
      {"OPTIONS", nullptr, 200, nullptr, "OPTIONS"},
      {"GET", nullptr, 200, nullptr, nullptr},
      {"PATCH", nullptr, 405, nullptr, nullptr},
      {"delete", nullptr, 405, nullptr, nullptr},
      {"HEAD", nullptr, 405, nullptr, nullptr},
      {"", nullptr, 405, nullptr, nullptr},
      {nullptr, "accept", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing row; the null checks are needed because a std::string cannot be built from
    // a null pointer.
    SCOPED_TRACE(std::string(c.method ? c.method : "<none>") + " / " +
                 (c.request_headers ? c.request_headers : "<none>"));
    auto rec = Serve("OPTIONS", Preflight(c.method, c.request_headers));
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), "");
    const Headers& h = rec.headers();
    // Presence is tested apart from the value, because Get returns "" both for an absent header
    // and for an empty one.
    EXPECT_EQ(h.Has("Access-Control-Allow-Headers"), c.allow_headers != nullptr);
    if (c.allow_headers) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), c.allow_headers);
    }
    EXPECT_EQ(h.Has("Access-Control-Allow-Methods"), c.allow_methods != nullptr);
    if (c.allow_methods) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), c.allow_methods);
    }
    // Only an accepted preflight carries the origin permission.
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.status == 200 ? "*" : "");
  }
  EXPECT_EQ(calls_, 0) << "a preflight never reaches the next handler";
}

TEST_F(CorsTest, OptionsWithoutOriginIsAnsweredEmpty) {
  // A null origin leaves the header out and "" sends it empty; the layer must treat both alike.
  // The cast gives the list a single element type.
  for (const char* origin : {static_cast<const char*>(nullptr), ""}) {
    Headers h;
    if (origin) h.Set("Origin", origin);
    // PATCH would get 405 in a real preflight, so the 200 below proves that the method is not
    // looked at without an Origin.
    h.Set("Access-Control-Request-Method", "PATCH");
    auto rec = Serve("OPTIONS", h);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "");
    EXPECT_FALSE(rec.headers().Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(rec.headers().Has("Access-Control-Allow-Methods"));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(CorsTest, OtherMethodsPassOnWithOriginHeaderOnlyWhenOriginGiven) {
  Headers with_origin;
  with_origin.Set("Origin", "https://example.com");
  auto rec = Serve("GET", with_origin);
  EXPECT_EQ(rec.body(), "next");
  EXPECT_EQ(rec.headers().Get("Access-Control-Allow-Origin"), "*");
  // The answer is "*" for all origins here, so caches have nothing to tell apart.
  EXPECT_FALSE(rec.headers().Has("Vary"));

  auto plain = Serve("POST", {});
  EXPECT_EQ(plain.body(), "next");
  EXPECT_FALSE(plain.headers().Has("Access-Control-Allow-Origin"));
  // Both requests, with and without an Origin, must have reached the handler.
  EXPECT_EQ(calls_, 2);
}

TEST_F(CorsTest, EchoOriginSetsTheOriginAndVary) {
  Headers h;
  h.Set("Origin", "http://localhost:5173");
  auto rec = Serve("GET", h, {.echo_origin = true});
  EXPECT_EQ(rec.headers().Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(rec.headers().Get("Vary"), "Origin");

  // The preflight takes another path through the layer than the GET above, so the echo is checked
  // there too.
  auto pre = Serve("OPTIONS", Preflight("DELETE"), {.echo_origin = true});
  EXPECT_EQ(pre.status(), 200);
  EXPECT_EQ(pre.headers().Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.headers().Get("Vary"), "Origin");
}

}  // namespace
}  // namespace tapwise::http
