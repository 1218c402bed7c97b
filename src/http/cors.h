// The CORS layer in front of the router.
//
// Without an Origin (or with an empty one) an OPTIONS request is answered 200 with no body
// and no CORS header, and every other request passes unchanged. With an Origin, OPTIONS is
// a preflight that the layer answers itself: 400 without Access-Control-Request-Method, 405
// when that method is not GET, POST, PUT, DELETE or OPTIONS (exactly), 403 when a requested
// header is neither a simple one (Accept, Accept-Language, Content-Language, Origin) nor
// the header literally named "*", else 200 with Access-Control-Allow-Origin,
// Access-Control-Allow-Headers for the non-simple requested headers and
// Access-Control-Allow-Methods for a method other than GET, HEAD and POST. Any other method
// with an Origin gets Access-Control-Allow-Origin and passes on.
//
// The layer allows every origin; WithLocalAccess (local_access.h) puts an origin check in
// front of it.
#pragma once

#include "http/request.h"

namespace tapwise::http {

struct CorsOptions {
  // Access-Control-Allow-Origin carries the request's own origin, with Vary: Origin, in
  // place of "*".
  bool echo_origin = false;
};

Handler WithCors(Handler next, CorsOptions options = {});

}  // namespace tapwise::http
