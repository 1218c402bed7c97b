#include "provider/forwarding.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/gzip.h"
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

}  // namespace

void removeHopByHopHeaders(http::Headers& headers) {
  std::string connection = headers.Get("Connection");
  std::string_view rest = connection;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = TrimBlanks(rest.substr(0, comma));
    if (!piece.empty()) headers.Del(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (std::string_view name :
       {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
        "Transfer-Encoding", "Upgrade"}) {
    headers.Del(name);
  }
}

base::Status gzipResponseBody(ProviderResponse& response) {
  const auto* encodings = response.headers.Values("Content-Encoding");
  if (!encodings || encodings->empty() || encodings->front() != "gzip") return {};
  // Open takes the upstream body and closes it when the header does not read.
  auto decoder = base::GzipReader::Open(std::move(response.body));
  if (!decoder) return base::Fail(decoder.error(), "failed to create gzip reader");
  response.headers.Del("Content-Encoding");
  response.headers.Del("Content-Length");
  response.content_length = -1;
  response.body = std::move(*decoder);
  return {};
}

base::Result<std::string> readRequestBody(http::Request& request) {
  std::string bytes;
  if (request.body) {
    auto read = base::ReadAll(*request.body);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  request.body = std::make_unique<base::StringReader>(bytes);
  request.content_length = static_cast<int64_t>(bytes.size());
  return bytes;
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
