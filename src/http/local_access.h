// The local-access policy in front of the CORS layer. The proxy holds credentials and
// request history, so by default only pages served from this machine may call it:
//
// - Host check (against DNS rebinding), while the server listens on loopback only: a Host
//   that is not localhost, 127.0.0.1 or [::1] (any port, names in any letter case) nor a
//   name listed in allowed_hosts gets 403 {"error":"Host not allowed"}.
// - Origin check: a non-empty Origin that is not allowed gets 403
//   {"error":"Origin not allowed"}, preflights included. Loopback origins (http or https,
//   localhost, 127.0.0.1 or [::1], any port) are always allowed, together with the origins
//   listed in allowed_origins; "*" allows every origin. "null" is allowed only by "*".
//   An origin naming the request's own Host (http or https) is the page's own one and is
//   allowed too: on loopback the Host check has vetted that name, beyond loopback the
//   access token stands behind it.
// - Allowed requests go through the CORS layer; Access-Control-Allow-Origin is "*" when
//   every origin is allowed and the request's own origin (with Vary: Origin) otherwise.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::http {

struct LocalAccessOptions {
  std::string allowed_origins;  // comma-separated origins; "" loopback only; "*" all
  std::string allowed_hosts;    // comma-separated extra Host names (with or without port)
  bool loopback_only = true;    // the server listens on loopback only: check Host
};

// Whether a comma-separated origin list holds "*".
bool AllowsEveryOrigin(std::string_view allowed_origins);

// The policy with the CORS layer behind it, in front of next.
Handler WithLocalAccess(Handler next, LocalAccessOptions options);

// "http://localhost:3001", "https://127.0.0.1", "http://[::1]:8080" and the like.
bool IsLoopbackOrigin(std::string_view origin);
// "localhost", "127.0.0.1:3001", "[::1]", in any letter case.
bool IsLoopbackHost(std::string_view host);

}  // namespace tapwise::http
