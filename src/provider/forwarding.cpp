#include "provider/forwarding.h"

#include <cctype>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/reader.h"

namespace tapwise::provider {
void removeHopByHopHeaders(http::Headers& headers) {
  const auto* listed = headers.Values("Connection");
  const std::vector<std::string> connections = listed ? *listed : std::vector<std::string>{};
  for (const std::string& connection : connections) {
    std::string_view rest = connection;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view piece = base::TrimASCII(rest.substr(0, comma), " \t\r\n\v\f");
      if (!piece.empty()) headers.Del(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name :
       {"Connection", "Keep-Alive", "TE", "Trailer", "Trailers", "Transfer-Encoding", "Upgrade"}) {
    headers.Del(name);
  }
  std::vector<std::string> proxy_headers;
  for (const auto& [name, values] : headers.map()) {
    if (base::StartsWithFoldASCII(name, "proxy-")) proxy_headers.push_back(name);
  }
  for (const std::string& name : proxy_headers) headers.Del(name);
}

void RelayResponseHeaders(const http::Headers& from, http::Headers& to) {
  http::Headers relayed = from;
  removeHopByHopHeaders(relayed);
  relayed.Del("Content-Length");
  for (const auto& [name, values] : relayed.map()) {
    to.Del(name);
    for (const std::string& value : values) to.Add(name, value);
  }
}

std::shared_ptr<const std::string> RequestBodyBytes(const http::Request& request) {
  return request.body ? request.body : std::make_shared<const std::string>();
}

base::Result<upstream::Url> ParseBaseURL(const std::string& text) {
  auto base = upstream::ParseUrl(text);
  if (!base) return base::Fail(base.error(), "failed to parse base URL '" + text + "'");
  if (base->scheme.empty() || base->host.empty()) {
    return base::Fail("invalid base URL, scheme and host are required: " + text);
  }
  return base;
}

}  // namespace tapwise::provider
