#include "provider/forwarding.h"

#include <gtest/gtest.h>

namespace tapwise::provider {
namespace {

TEST(RelayResponseHeadersTest, PassesAllButHopByHopAndLength) {
  http::Headers upstream;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"request-id", "req_1"},
           {"retry-after", "2"},
           {"x-should-retry", "true"},
           {"anthropic-ratelimit-tokens-remaining", "100"},
           {"Content-Type", "application/json"},
           {"Content-Length", "12"},
           {"Connection", "keep-alive, X-Listed"},
           {"Connection", "X-Also-Listed"},
           {"X-Listed", "1"},
           {"X-Also-Listed", "1"},
           {"Keep-Alive", "timeout=5"},
           {"Proxy-Authenticate", "Basic"},
           {"Proxy-Connection", "close"},
           {"TE", "trailers"},
           {"Trailer", "X-Sum"},
           {"Transfer-Encoding", "chunked"},
           {"Upgrade", "h2c"},
           {"Set-Cookie", "a=1"},
           {"Set-Cookie", "b=2"},
       }) {
    upstream.Add(name, value);
  }
  http::Headers client;
  client.Set("Retry-After", "replaced");
  client.Set("X-Own", "kept");
  RelayResponseHeaders(upstream, client);

  http::Headers::Map want = {
      {"Anthropic-Ratelimit-Tokens-Remaining", {"100"}},
      {"Content-Type", {"application/json"}},
      {"Request-Id", {"req_1"}},
      {"Retry-After", {"2"}},
      {"Set-Cookie", {"a=1", "b=2"}},
      {"X-Own", {"kept"}},
      {"X-Should-Retry", {"true"}},
  };
  EXPECT_EQ(client.map(), want);
}

}  // namespace
}  // namespace tapwise::provider
