/*
 * Splits a raw query string at "&" and the first "=" and decodes each half into a multimap, so
 * repeated keys are all kept. Request::Query parses the string again on every call and keeps no
 * cache, so a caller needing several parameters does better with one ParseQuery.
 */
#include "http/request.h"

namespace tapwise::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding: "+" is a blank, "%XY" a byte; a malformed escape is kept as is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/"; i then skips both digits.
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::multimap<std::string, std::string> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the split, so "a=1%262" stays one pair with the value "1&2". A key
    // without "=" gets an empty value.
    out.emplace(QueryUnescape(key), QueryUnescape(value));
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  auto params = ParseQuery(raw_query);
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

}  // namespace tapwise::http
