// The history commands' side of the JSON API: where the running Tapwise is, its access
// token, and the calls, made through the upstream HTTP client. Errors read as advice for
// the person at the terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tapwise::cli {

// The Tapwise to talk to: --url, else TAPWISE_URL, else http://localhost:PORT from the
// settings. The token: TAPWISE_TOKEN (or server.token), else the token file beside the
// database when there is one (never created here).
struct Target {
  std::string url;  // without a trailing slash
  std::string token;
};
Target ResolveTarget(const config::Config& cfg, std::string_view url_flag);

struct Reply {
  int status = 0;
  std::string body;
};

class ApiClient {
 public:
  explicit ApiClient(Target target);

  // A call of `method` on `path_and_query` ("/api/stats?since=7d"). Fails when Tapwise
  // cannot be reached (saying how to start it) or refuses the token; any other status is a
  // reply.
  base::Result<Reply> Call(std::string_view method, const std::string& path_and_query) const;
  // A GET whose 200 body is handed to `sink` piece by piece as it arrives; any other status
  // comes back as a reply with its body.
  base::Result<Reply> Stream(const std::string& path_and_query,
                             const std::function<void(std::string_view)>& sink) const;

  const std::string& url() const { return target_.url; }

 private:
  base::Result<Reply> Exchange(std::string_view method, const std::string& path_and_query,
                               const std::function<void(std::string_view)>& sink) const;

  Target target_;
};

// The query text of the pairs with a value, percent-encoded, "?a=1&b=2"; "" when none.
using QueryPairs = std::vector<std::pair<std::string_view, std::string>>;
std::string QueryOf(const QueryPairs& pairs);

// The message of an error reply ({"error":"..."} or {"error":{"message":"..."}}), else its
// status.
std::string ReplyError(const Reply& reply);

}  // namespace tapwise::cli
