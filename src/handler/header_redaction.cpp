// Which recorded headers are secrets. Gateways and proxies in front of the API invent their
// own credential headers (X-Auth-Token, cf-access-token, X-Amz-Security-Token, ...), so names
// are matched by the words credentials use, and values by the shapes credentials have.
#include <array>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/credentials.h"
#include "handler/handler.h"

namespace tapwise::handler {
namespace {

constexpr std::array<std::string_view, 8> kSecretWords = {
    "key", "token", "secret", "auth", "cookie", "password", "credential", "signature"};

bool IsSecretName(std::string_view name) {
  std::string lower = base::ToLowerASCII(name);
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsSecretHeader(std::string_view name, const std::vector<std::string>& values) {
  if (IsSecretName(name)) return true;
  for (const std::string& value : values) {
    if (base::LooksLikeCredential(value)) return true;
  }
  return false;
}

}  // namespace

http::Headers::Map SanitizeHeaders(const http::Headers::Map& headers) {
  http::Headers::Map out;
  for (const auto& [name, values] : headers) {
    out[name] = IsSecretHeader(name, values) ? std::vector<std::string>{"[REDACTED]"} : values;
  }
  return out;
}

}  // namespace tapwise::handler
