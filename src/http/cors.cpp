/*
 * Answers OPTIONS requests itself and passes the others to the wrapped handler, with the
 * allow-origin header already set when the request has an Origin. WithCors branches first on
 * Origin, then on the method; AnswerPreflight tests the requested method and headers against fixed
 * tables before it sets any response header. The returned closure holds the next handler and the
 * options and keeps no state between requests.
 */
#include "http/cors.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace tapwise::http {
namespace {

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE",
                                                             "OPTIONS"};
// Entries are compared by exact name: "*" is a header named "*", not a wildcard.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {"Accept", "Accept-Language",
                                                             "Content-Language", "Origin", "*"};
// Spelled in canonical form, because RequestedHeaders looks names up only after
// CanonicalHeaderKey; another spelling here would never match.
constexpr std::array<std::string_view, 4> kSimpleHeaders = {"Accept", "Accept-Language",
                                                            "Content-Language", "Origin"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view item) {
  for (auto entry : list) {
    if (entry == item) return true;
  }
  return false;
}

// The requested headers that need permission, in canonical form; every value of the
// header counts, as if the values were one comma-separated list.
std::vector<std::string> RequestedHeaders(const Headers& headers) {
  // Example: "accept, x-foo" gives {"X-Foo"}, since "accept" becomes the simple header "Accept"
  // and is dropped. Duplicates are kept.
  std::vector<std::string> out;
  const auto* values = headers.Values("Access-Control-Request-Headers");
  if (!values) return out;
  for (const auto& value : *values) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = base::TrimASCII(rest.substr(0, comma));
      if (!item.empty()) {
        std::string name = CanonicalHeaderKey(item);
        if (!Contains(kSimpleHeaders, name)) out.push_back(std::move(name));
      }
      // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
      // loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

void SetAllowOrigin(ResponseWriter& w, const std::string& origin, const CorsOptions& options) {
  if (options.echo_origin) {
    w.Header().Set("Access-Control-Allow-Origin", origin);
    // Add keeps a Vary value that is already there. Caches need this one because the answer now
    // differs by origin.
    w.Header().Add("Vary", "Origin");
  } else {
    w.Header().Set("Access-Control-Allow-Origin", "*");
  }
}

void AnswerPreflight(ResponseWriter& w, const Request& r, const std::string& origin,
                     const CorsOptions& options) {
  const auto* method_values = r.headers.Values("Access-Control-Request-Method");
  if (!method_values || method_values->empty()) {
    w.WriteHeader(400);
    return;
  }
  const std::string& method = method_values->front();
  if (!Contains(kAllowedMethods, method)) {
    w.WriteHeader(405);
    return;
  }
  std::vector<std::string> requested = RequestedHeaders(r.headers);
  std::string allow_headers;
  for (const auto& name : requested) {
    // One refused name rejects the whole preflight. No header has been set by then, so the 403
    // carries no CORS permission.
    if (!Contains(kAllowedHeaders, name)) {
      w.WriteHeader(403);
      return;
    }
    if (!allow_headers.empty()) allow_headers += ",";
    allow_headers += name;
  }
  if (!allow_headers.empty()) w.Header().Set("Access-Control-Allow-Headers", allow_headers);
  // Browsers accept these three methods without seeing them listed; a preflight for PUT, say, gets
  // "PUT" alone, not the whole table.
  if (method != "GET" && method != "HEAD" && method != "POST") {
    w.Header().Set("Access-Control-Allow-Methods", method);
  }
  SetAllowOrigin(w, origin, options);
  w.WriteHeader(200);
}

}  // namespace

Handler WithCors(Handler next, CorsOptions options) {
  return [next = std::move(next), options](ResponseWriter& w, Request& r) {
    std::string origin = r.headers.Get("Origin");
    // Get returns "" for both a missing and an empty Origin, so the two are treated alike.
    if (origin.empty()) {
      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
      next(w, r);
      return;
    }
    if (r.method == "OPTIONS") {
      AnswerPreflight(w, r, origin, options);
      return;
    }
    // Set before next runs, because headers can no longer change once the handler has started to
    // write.
    SetAllowOrigin(w, origin, options);
    next(w, r);
  };
}

}  // namespace tapwise::http
