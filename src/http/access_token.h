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
//   GET  /login            the login form
//   POST /login            form field "token": 303 to / with the cookie, or 401 and the form
//
// Placed inside the local-access layer, which answers CORS preflights itself.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::http {

inline constexpr std::string_view kTokenHeader = "X-Tapwise-Token";
inline constexpr std::string_view kTokenCookie = "tapwise_session";

// The token check in front of next; token must not be empty.
Handler WithAccessToken(Handler next, std::string token);

// Equal contents, in a time that depends on neither text.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The value of the named cookie in a Cookie header, and the header without that cookie.
std::string CookieValue(std::string_view header, std::string_view name);
std::string WithoutCookie(std::string_view header, std::string_view name);

}  // namespace tapwise::http
