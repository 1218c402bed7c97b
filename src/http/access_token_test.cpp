#include "http/access_token.h"

#include <gtest/gtest.h>

#include <string>

#include "support/response_recorder.h"

namespace tapwise::http {
namespace {

using std::chrono::seconds;

TEST(LoginThrottleTest, WaitsDoubleAfterTheFreeFailuresAndEndOnSuccess) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::now();
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    throttle.Failed("10.0.0.1", t0);
    EXPECT_EQ(throttle.WaitFor("10.0.0.1", t0), seconds(0)) << i;
  }
  const seconds expected[] = {seconds(1), seconds(2), seconds(4), seconds(8)};
  for (seconds wait : expected) {
    throttle.Failed("10.0.0.1", t0);
    EXPECT_EQ(throttle.WaitFor("10.0.0.1", t0), wait);
  }
  EXPECT_EQ(throttle.WaitFor("10.0.0.1", t0 + seconds(8)), seconds(0));
  EXPECT_EQ(throttle.WaitFor("10.0.0.2", t0), seconds(0)) << "another address";
  for (int i = 0; i < 40; ++i) throttle.Failed("10.0.0.1", t0);
  EXPECT_EQ(throttle.WaitFor("10.0.0.1", t0), LoginThrottle::kLongestWait);
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.WaitFor("10.0.0.1", t0), seconds(0));
}

TEST(LoginThrottleTest, RemembersABoundedNumberOfAddresses) {
  LoginThrottle throttle;
  const auto t0 = LoginThrottle::Clock::now();
  for (size_t i = 0; i <= LoginThrottle::kMaxAddresses; ++i) {
    throttle.Failed("a" + std::to_string(i), t0);
  }
  // The newest is remembered; room was made by forgetting those that need not wait.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) throttle.Failed("newest", t0);
  EXPECT_EQ(throttle.WaitFor("newest", t0), seconds(1));
}

TEST(ClientHostTest, DropsThePort) {
  EXPECT_EQ(ClientHost("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(ClientHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(ClientHost(""), "");
}

TEST(WithAccessTokenTest, LoginsFromAnAddressThatKeepsGuessingGet429) {
  const std::string token = "a-long-enough-token-for-this-test";
  Handler layer = WithAccessToken([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, token);
  auto login = [&](const std::string& from, const std::string& guess) {
    Headers h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    Request req = NewRequest("POST", "/login", "token=" + guess, h);
    req.remote_address = from;
    ResponseRecorder rec;
    layer(rec, req);
    return rec;
  };
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(login("198.51.100.9:4000", "guess" + std::to_string(i)).status(), 401);
  }
  // Now even the right token waits; the answer says how long.
  auto refused = login("198.51.100.9:4001", token);
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.headers().Get("Retry-After"), "1");
  EXPECT_NE(refused.body().find("rate_limit_error"), std::string::npos);
  EXPECT_EQ(refused.headers().Get("Set-Cookie"), "");
  // Another address logs in at once.
  EXPECT_EQ(login("198.51.100.10:4000", token).status(), 303);
}

}  // namespace
}  // namespace tapwise::http
