// The request router: routes are tried in registration order; a route matches when its
// method equals the request's exactly and its path equals the request path, where a
// "{name}" segment takes any one non-empty segment into Request::path_vars. The query plays
// no part. Before matching, the path as received is cleaned, and a path that cleaning
// changes is redirected (301) to its clean form. A path that some route has, but with
// another method, gets 405 with an empty body; any other path the not-found handler.
//
// Matching compares the received path segment by segment after decoding each segment, so
// "/v1/%6Dodels" is /v1/models and "%2F" never splits a segment; a path variable whose
// decoded value contains "/" or is "." or ".." matches no route.
//
// Middleware wraps the handlers of matched routes only. Registration is not thread-safe;
// serving is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace tapwise::http {

using Middleware = std::function<Handler(Handler)>;

// Runs of "/" become one, "." segments go, ".." removes itself and the segment before it
// (never above the root), an empty path becomes "/"; a trailing "/" stays.
// The request-target rule over base::CleanPath.
std::string CleanRequestPath(std::string_view path);

class Router {
 public:
  // The first middleware added is the outermost.
  void Use(Middleware middleware);
  void Handle(std::string method, std::string pattern, Handler handler);
  void SetNotFound(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that dispatches through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" marks a variable
    Handler handler;
    Handler wrapped;  // handler inside the middleware
  };

  void Wrap(Route& route) const;

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  Handler not_found_;
};

}  // namespace tapwise::http
