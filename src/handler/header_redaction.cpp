// Which recorded headers are secrets. Gateways and proxies in front of the API invent their
// own credential headers (X-Auth-Token, cf-access-token, X-Amz-Security-Token, ...), so names
// are matched by the words credentials use, and values by the shapes credentials have.
#include <array>
#include <string>
#include <string_view>

#include "base/ascii.h"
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

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=';
}

// "eyJ..." header, payload and signature: three base64url parts joined by dots.
bool IsJwt(std::string_view word) {
  if (!word.starts_with("eyJ")) return false;
  int dots = 0;
  size_t part = 0;
  for (char c : word) {
    if (c == '.') {
      if (part == 0) return false;
      ++dots;
      part = 0;
    } else if (IsBase64UrlChar(c)) {
      ++part;
    } else {
      return false;
    }
  }
  return dots == 2;
}

// "sk-" followed by a key's worth of key characters (sk-ant-..., sk-proj-..., sk-...).
bool IsSecretKey(std::string_view word) {
  if (!word.starts_with("sk-") || word.size() < 3 + 8) return false;
  for (char c : word.substr(3)) {
    if (!IsBase64UrlChar(c)) return false;
  }
  return true;
}

bool IsSecretValue(std::string_view value) {
  std::string lower = base::ToLowerASCII(value.substr(0, 8));
  while (!lower.empty() && lower.front() == ' ') lower.erase(0, 1);
  if (lower.starts_with("bearer ") || lower.starts_with("basic ")) return true;
  // Any word of the value: a key may sit inside a list or after a label.
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(" \t,;=:\"'", i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view word = value.substr(i, end - i);
    if (IsSecretKey(word) || IsJwt(word)) return true;
    i = end + 1;
  }
  return false;
}

bool IsSecretHeader(std::string_view name, const std::vector<std::string>& values) {
  if (IsSecretName(name)) return true;
  for (const std::string& value : values) {
    if (IsSecretValue(value)) return true;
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
