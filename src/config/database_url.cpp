#include "config/database_url.h"

#include <cctype>

namespace tapwise::config {

namespace {

constexpr std::string_view kMask = "***";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// The query part of a URL: each `password=value` gets the mask as its value.
std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (start > 0) out += '&';
    if (eq != std::string_view::npos && EqualsNoCase(pair.substr(0, eq), "password")) {
      out += pair.substr(0, eq + 1);
      out += kMask;
    } else {
      out += pair;
    }
    start = end + 1;
  }
  return out;
}

std::string RedactURI(std::string_view url) {
  const size_t scheme_end = url.find("://") + 3;
  size_t authority_end = url.find_first_of("/?#", scheme_end);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(scheme_end, authority_end - scheme_end);

  std::string out(url.substr(0, scheme_end));
  // The user information ends at the last '@' of the authority; its password follows the
  // first ':'.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    out += colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon + 1);
    if (colon != std::string_view::npos) out += kMask;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  std::string_view rest = url.substr(authority_end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  size_t hash = rest.find('#', q);
  std::string_view query =
      rest.substr(q + 1, hash == std::string_view::npos ? rest.npos : hash - q - 1);
  out += RedactQuery(query);
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

// The keyword/value form: `host=db password='a b' sslmode=require`.
std::string RedactKeywords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    std::string_view key = text.substr(key_start, i - key_start);
    out += key;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) out += text[i++];
    if (i >= text.size() || text[i] != '=') continue;
    out += text[i++];
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) out += text[i++];
    size_t value_start = i;
    if (i < text.size() && text[i] == '\'') {
      // A quoted value ends at the next quote that no backslash escapes.
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    }
    if (EqualsNoCase(key, "password")) {
      out += kMask;
    } else {
      out += text.substr(value_start, i - value_start);
    }
  }
  return out;
}

}  // namespace

bool IsPostgresURL(std::string_view url) {
  return StartsWithNoCase(url, "postgres://") || StartsWithNoCase(url, "postgresql://");
}

std::string RedactDatabaseURL(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return RedactURI(url);
  return RedactKeywords(url);
}

}  // namespace tapwise::config
