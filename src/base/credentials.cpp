#include "base/credentials.h"

#include <algorithm>

namespace tapwise::base {
namespace {

constexpr std::string_view kWordBreaks = " \t\r\n,;=:\"'";
constexpr std::string_view kValueBreaks = " \t\r\n,;\"'";

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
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

bool IsSecretWord(std::string_view word) { return IsSecretKey(word) || IsJwt(word); }

bool IsSchemeWord(std::string_view word) {
  const std::string lower = Lower(word);
  return lower == "bearer" || lower == "basic";
}

}  // namespace

bool LooksLikeCredential(std::string_view value) {
  std::string lower = Lower(value.substr(0, 8));
  while (!lower.empty() && lower.front() == ' ') lower.erase(0, 1);
  if (lower.starts_with("bearer ") || lower.starts_with("basic ")) return true;
  // Any word of the value: a key may sit inside a list or after a label.
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(" \t,;=:\"'", i);
    if (end == std::string_view::npos) end = value.size();
    if (IsSecretWord(value.substr(i, end - i))) return true;
    i = end + 1;
  }
  return false;
}

std::string RedactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_scheme = false;
  size_t i = 0;
  while (i < text.size()) {
    // The value after a scheme runs to the next space: base64 ends in "=".
    const std::string_view breaks = after_scheme ? kValueBreaks : kWordBreaks;
    const size_t end = std::min(text.find_first_of(breaks, i), text.size());
    const std::string_view word = text.substr(i, end - i);
    if (!word.empty()) {
      const bool secret = IsSecretWord(word) || (after_scheme && word.size() >= 8);
      out += secret ? std::string_view("[REDACTED]") : word;
      after_scheme = IsSchemeWord(word);
    }
    if (end < text.size()) out += text[end];
    i = end + 1;
  }
  return out;
}

}  // namespace tapwise::base
