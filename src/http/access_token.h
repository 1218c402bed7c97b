// The access-token check in front of everything a listener beyond loopback serves.
//
// Every request except GET /health and the login page must prove that
// it knows the token: clients send it in the x-tapwise-token header, the browser page
// holds a cookie that the login page sets (HttpOnly, SameSite=Strict) once the token was
// entered into its form. Tokens are compared in constant time. A request without a valid
// token gets 401 in the Anthropic error shape, except a page navigation (GET / or /ui that
// accepts text/html), which gets the login form with its 401.
//
// The token header and the login cookie are removed from the request before it goes on,
// so they are neither recorded nor forwarded upstream.
//
// Guessing through the login form is slowed per client address (LoginThrottle): after
// kFreeFailures wrong tokens the address must wait, twice as long after each further
// failure, and meanwhile each of its logins gets 429 with Retry-After. (Header tokens are
// used by programs at full speed; there the length the start-up demands of the token is
// what keeps guessing hopeless.)
//
//   GET  /login            the login form
//   POST /login            form field "token": 303 to / with the cookie, or 401 and the form
//
// Placed inside the local-access layer, which answers CORS preflights itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::http {

inline constexpr std::string_view kTokenHeader = "X-Tapwise-Token";
inline constexpr std::string_view kTokenCookie = "tapwise_session";

// Failed token attempts by client address (its host part, without the port). Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kLongestWait{300};
  // Addresses remembered at most; beyond, those whose wait is over are forgotten first.
  static constexpr size_t kMaxAddresses = 10000;

  // How long `address` must still wait before its next attempt; zero when it may try.
  std::chrono::seconds WaitFor(const std::string& address, Clock::time_point now);
  // A wrong token: the fifth and every later one makes the address wait 1 s, 2 s, 4 s, ...
  // up to kLongestWait.
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct Attempts {
    int failures = 0;
    Clock::time_point allowed_at;
  };
  void Prune(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Attempts> by_address_;
};

// The host part of a remote address ("1.2.3.4:5678", "[::1]:5678").
std::string ClientHost(std::string_view remote_address);

// The token check in front of next; token must not be empty.
Handler WithAccessToken(Handler next, std::string token);

// Equal contents, in a time that depends on neither text.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The value of the named cookie in a Cookie header, and the header without that cookie.
std::string CookieValue(std::string_view header, std::string_view name);
std::string WithoutCookie(std::string_view header, std::string_view name);

}  // namespace tapwise::http
