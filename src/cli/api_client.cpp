/*
 * Carries the command line's calls to a running server over HTTP. ResolveTarget settles the
 * address and token, ApiClient keeps them, and Call and Stream both run through Exchange, which
 * makes a new upstream::Client for each call. A failed request, a 401 and a body that breaks off
 * become errors; other statuses come back in a Reply, from which ReplyError can draw a message.
 */
#include "cli/api_client.h"

#include <chrono>
#include <cstdlib>

#include "base/file.h"
#include "base/trim.h"
#include "config/access.h"
#include "json/document.h"
#include "model/json_lookup.h"
#include "upstream/client.h"
#include "upstream/url.h"

namespace tapwise::cli {
namespace {

// Long enough for a large export to begin; the body then flows without a bound.
constexpr auto kCallTimeout = std::chrono::seconds(60);

// A variable set to the empty string counts as unset.
std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The flag wins over TAPWISE_URL, which wins over localhost at the configured port.
Target ResolveTarget(const config::Config& cfg, std::string_view url_flag) {
  Target t;
  t.url = !url_flag.empty() ? std::string(url_flag)
                            : EnvOr("TAPWISE_URL", "http://localhost:" + cfg.Server.Port);
  // Exchange joins address and path as they are, so a slash left here would double the one that
  // starts a path.
  t.url = WithoutTrailingSlash(std::move(t.url));
  t.token = cfg.Server.Token;
  // The token file is tried only when no token and no database URL are configured. If it cannot be
  // read, the token stays empty and Exchange sends no token header.
  if (t.token.empty() && cfg.Storage.DatabaseURL.empty()) {
    if (auto text = base::ReadFile(config::TokenFilePath(cfg.Storage.DBPath))) {
      t.token = std::string(base::TrimSpace(*text));
    }
  }
  return t;
}

ApiClient::ApiClient(Target target) : target_(std::move(target)) {}

// Only the body of a 200 goes to the sink, piece by piece, and reply.body then stays empty. With
// another status, or no sink, the body is collected in the reply, so an error text never mixes
// with streamed output.
base::Result<Reply> ApiClient::Exchange(std::string_view method, const std::string& path_and_query,
                                        const std::function<void(std::string_view)>& sink) const {
  upstream::ClientRequest request;
  request.method = std::string(method);
  request.url = target_.url + path_and_query;
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", "tapwise-cli");
  if (!target_.token.empty()) request.headers.Set("X-Tapwise-Token", target_.token);
  request.transparent_gzip = true;
  upstream::Client client(kCallTimeout);
  auto response = client.Do(std::move(request));
  if (!response) {
    return base::Fail("Tapwise is not running at " + target_.url +
                      ": start it with `make run` or `tapwise` (or point --url or TAPWISE_URL "
                      "at a running one)");
  }
  if (response->status == 401) {
    (void)response->body->Close();
    return base::Fail("Tapwise at " + target_.url +
                      " refused the access token: set TAPWISE_TOKEN to the token it uses (the "
                      "tapwise.token file beside its database)");
  }
  Reply reply;
  reply.status = response->status;
  char buf[64 * 1024];
  while (true) {
    auto n = response->body->Read(buf, sizeof buf);
    // Pieces already handed to the sink are not taken back, so a failed Stream may have delivered
    // part of the body.
    if (!n) return base::Fail(n.error(), "the answer of " + target_.url + " broke off");
    if (*n == 0) break;
    if (reply.status == 200 && sink) {
      sink(std::string_view(buf, *n));
    } else {
      reply.body.append(buf, *n);
    }
  }
  (void)response->body->Close();
  return reply;
}

base::Result<Reply> ApiClient::Call(std::string_view method,
                                    const std::string& path_and_query) const {
  return Exchange(method, path_and_query, nullptr);
}

base::Result<Reply> ApiClient::Stream(const std::string& path_and_query,
                                      const std::function<void(std::string_view)>& sink) const {
  return Exchange("GET", path_and_query, sink);
}

std::string QueryOf(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // The separator depends on what is already written, not on the pair's position: with a empty,
    // b "1" and c "2" the result is "?b=1&c=2". Keys are written unescaped.
    if (value.empty()) continue;
    out += out.empty() ? "?" : "&";
    out += std::string(key) + "=" + upstream::EscapeQueryValue(value);
  }
  return out;
}

// Takes "error" either as a string or as an object with a "message"; a body of another shape, or
// one that is not JSON, falls back to the status number.
std::string ReplyError(const Reply& reply) {
  auto doc = json::Document::Parse(reply.body);
  if (doc) {
    if (auto error = model::MemberOf(doc->root(), "error")) {
      if (error->is_string()) return error->as_string();
      std::string message = model::StringMember(*error, "message");
      if (!message.empty()) return message;
    }
  }
  return "Tapwise answered " + std::to_string(reply.status);
}

}  // namespace tapwise::cli
