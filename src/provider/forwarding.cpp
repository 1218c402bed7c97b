#include "provider/forwarding.h"

#include <cctype>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reader.h"

namespace tapwise::provider {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool EqualFoldPrefix(std::string_view name, std::string_view lower_prefix) {
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

void removeHopByHopHeaders(http::Headers& headers) {
  const auto* listed = headers.Values("Connection");
  const std::vector<std::string> connections = listed ? *listed : std::vector<std::string>{};
  for (const std::string& connection : connections) {
    std::string_view rest = connection;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimBlanks(rest.substr(0, comma));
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
    if (name.size() >= 6 && EqualFoldPrefix(name, "proxy-")) proxy_headers.push_back(name);
  }
  for (const std::string& name : proxy_headers) headers.Del(name);
}

void relayResponseHeaders(const http::Headers& from, http::Headers& to) {
  http::Headers relayed = from;
  removeHopByHopHeaders(relayed);
  relayed.Del("Content-Length");
  for (const auto& [name, values] : relayed.map()) {
    to.Del(name);
    for (const std::string& value : values) to.Add(name, value);
  }
}

std::shared_ptr<const std::string> requestBodyBytes(const http::Request& request) {
  return request.body ? request.body : std::make_shared<const std::string>();
}

base::Result<upstream::Url> parseBaseURL(const std::string& text) {
  auto base = upstream::ParseUrl(text);
  if (!base) return base::Fail(base.error(), "failed to parse base URL '" + text + "'");
  if (base->scheme.empty() || base->host.empty()) {
    return base::Fail("invalid base URL, scheme and host are required: " + text);
  }
  return base;
}

}  // namespace tapwise::provider
