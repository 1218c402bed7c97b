/*
 * Refuses requests by their Host and Origin headers before the CORS layer sees them.
 * WithLocalAccess parses the option lists once into a Policy that its closure then only reads.
 * Each request goes through HostAllowed, when that check is on, then OriginAllowed if it has an
 * Origin, and then the CORS handler around next. Both checks rest on SplitHostPort, so names are
 * compared whole and in lower case.
 */
#include "http/local_access.h"

#include <vector>

#include "base/ascii.h"
#include "http/cors.h"
#include "http/error_reply.h"

namespace tapwise::http {
namespace {

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Empty items are dropped, so "a,,b" gives two entries and no list ever holds an empty name.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" ("[v6]:port" for IPv6) into its host, lower-cased; false when the
// text is malformed.
bool SplitHostPort(std::string_view text, std::string& host) {
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator. The host keeps its brackets, which is why IsLoopbackName compares with
  // "[::1]".
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = base::ToLowerASCII(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    size_t colon = text.find(':');
    host = base::ToLowerASCII(text.substr(0, colon));
    // "localhost:3001" splits into "localhost" and "3001". An unbracketed "::1" leaves an empty
    // host and is malformed.
    if (colon == std::string_view::npos) return !host.empty();
    port = text.substr(colon + 1);
  }
  return !host.empty() && IsPort(port);
}

bool IsLoopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

struct Policy {
  bool all_origins = false;
  std::vector<std::string> origins;  // lower case
  std::vector<std::string> hosts;    // lower case
  bool check_host = true;
};

bool OriginAllowed(const Policy& policy, const std::string& origin,
                   const std::string& host_header) {
  if (policy.all_origins) return true;
  if (IsLoopbackOrigin(origin)) return true;
  std::string lower = base::ToLowerASCII(origin);
  // The page's own origin: its requests name the host they were sent to.
  std::string host = base::ToLowerASCII(host_header);
  if (!host.empty() && (lower == "http://" + host || lower == "https://" + host)) return true;
  // Stands before the list, so writing "null" in allowed_origins has no effect.
  if (lower == "null") return false;
  for (const auto& allowed : policy.origins) {
    if (allowed == lower) return true;
  }
  return false;
}

bool HostAllowed(const Policy& policy, const std::string& host_header) {
  if (IsLoopbackHost(host_header)) return true;
  std::string lower = base::ToLowerASCII(host_header);
  std::string name;
  bool split = SplitHostPort(host_header, name);
  for (const auto& allowed : policy.hosts) {
    // An entry "box" admits "box" with any port, while "box:3001" admits that port only. name
    // counts only when the split succeeded, since a malformed header can leave it partly filled.
    if (allowed == lower || (split && allowed == name)) return true;
  }
  return false;
}

}  // namespace

bool AllowsEveryOrigin(std::string_view allowed_origins) {
  for (const auto& origin : SplitList(allowed_origins)) {
    if (origin == "*") return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  std::string name;
  return SplitHostPort(host, name) && IsLoopbackName(name);
}

bool IsLoopbackOrigin(std::string_view origin) {
  std::string lower = base::ToLowerASCII(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return IsLoopbackHost(rest);
}

Handler WithLocalAccess(Handler next, LocalAccessOptions options) {
  Policy policy;
  policy.check_host = options.loopback_only;
  for (auto& origin : SplitList(options.allowed_origins)) {
    if (origin == "*") policy.all_origins = true;
    policy.origins.push_back(base::ToLowerASCII(origin));
  }
  for (auto& host : SplitList(options.allowed_hosts))
    policy.hosts.push_back(base::ToLowerASCII(host));
  Handler cors = WithCors(std::move(next), CorsOptions{.echo_origin = !policy.all_origins});
  return [policy = std::move(policy), cors = std::move(cors)](ResponseWriter& w, Request& r) {
    // Runs before the origin check because OriginAllowed accepts an origin that names the
    // request's Host. A missing Host reads as "" and is refused.
    if (policy.check_host && !HostAllowed(policy, r.headers.Get("Host"))) {
      WriteJSONError(w, "Host not allowed", 403);
      return;
    }
    std::string origin = r.headers.Get("Origin");
    // Requests without an Origin skip this check and go straight to the CORS layer.
    if (!origin.empty() && !OriginAllowed(policy, origin, r.headers.Get("Host"))) {
      WriteJSONError(w, "Origin not allowed", 403);
      return;
    }
    cors(w, r);
  };
}

}  // namespace tapwise::http
