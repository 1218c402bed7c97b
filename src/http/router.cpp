/*
 * Dispatches a request to the first registered route whose path and method both fit. ServeHTTP
 * redirects unclean paths before anything else, then decodes the segments once and compares them
 * with each route in turn. Middleware is applied at registration, not per request, so serving only
 * reads the router's state and calls the stored wrapped handler.
 */
#include "http/router.h"

#include "base/path.h"
#include "http/request_target.h"

namespace tapwise::http {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsVariable(const std::string& segment) {
  // "{}" has no name and is therefore matched as literal text.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool MatchPath(const std::vector<std::string>& pattern, const std::vector<std::string>& decoded,
               std::map<std::string, std::string>* vars) {
  if (pattern.size() != decoded.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = decoded[i];
    if (!IsVariable(pattern[i])) {
      if (seg != pattern[i]) return false;
      continue;
    }
    // "a%2Fb" decodes to "a/b" and is refused, so a handler never receives a variable that reaches
    // into another path level.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos) {
      return false;
    }
    found[pattern[i].substr(1, pattern[i].size() - 2)] = seg;
  }
  // Filled only on a full match, so a failed attempt leaves the caller's map alone.
  if (vars) *vars = std::move(found);
  return true;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  std::string out = base::CleanPath("/" + std::string(path));
  // The root is left out because adding a slash would turn it into "//".
  if (out != "/" && !path.empty() && path.back() == '/') out += '/';
  return out;
}

void Router::Wrap(Route& route) const {
  Handler h = route.handler;
  // Wrapping from last to first makes the first added the outermost: with A then B the result is
  // A(B(handler)).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  route.wrapped = std::move(h);
}

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  // Routes registered earlier are rebuilt from their bare handler, so the order of Use and Handle
  // does not matter and no middleware is applied twice.
  for (auto& route : routes_) Wrap(route);
}

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  Route route{std::move(method), SplitSegments(pattern), std::move(handler), nullptr};
  Wrap(route);
  routes_.push_back(std::move(route));
}

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.raw_path.empty() ? r.path : r.raw_path;
  std::string clean = CleanRequestPath(raw);
  if (clean != raw) {
    // The query is carried over, so "//a?x=1" redirects to "/a?x=1".
    if (!r.raw_query.empty()) clean += "?" + r.raw_query;
    w.Header().Set("Location", clean);
    w.WriteHeader(301);
    return;
  }
  std::vector<std::string> decoded;
  for (auto& seg : SplitSegments(raw)) {
    auto d = PathUnescape(seg);
    if (!d) {
      // A malformed escape leaves no segments. Every pattern has at least one, so no route matches
      // and the request ends as not found.
      decoded.clear();
      break;
    }
    decoded.push_back(std::move(*d));
  }
  bool path_matched = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> vars;
    if (!MatchPath(route.segments, decoded, &vars)) continue;
    path_matched = true;
    // The search goes on because a later route may have the same path with the right method; 405
    // is certain only after the loop.
    if (route.method != r.method) continue;
    r.path_vars = std::move(vars);
    route.wrapped(w, r);
    return;
  }
  if (path_matched) {
    w.WriteHeader(405);
    return;
  }
  if (not_found_) {
    not_found_(w, r);
  } else {
    w.WriteHeader(404);
  }
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace tapwise::http
