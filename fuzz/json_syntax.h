// A plain JSON syntax check for fuzz oracles, independent of the project's parsers: the
// grammar of RFC 8259 with numbers checked as text only (1e999 is valid, as for a decoder
// that skips or keeps raw values) and bytes inside strings taken as they are (control
// characters excepted). Iterative, so deep input cannot exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tapwise::fuzz {

struct JsonSyntax {
  bool valid = false;
  char top = 0;                       // first byte of the top-level value
  int max_depth = 0;                  // deepest nesting of arrays and objects
  std::vector<std::string> top_keys;  // keys of a top-level object, escapes decoded
};

namespace json_syntax_detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string starting at s[i] == '"'; i ends after the closing quote. The decoded text of
// ASCII escapes goes to *out (others are kept as written), when out is not null.
inline bool String(std::string_view s, size_t& i, std::string* out) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      if (out) out->push_back(c);
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        if (out) out->push_back(e);
        break;
      case 'b':
        if (out) out->push_back('\b');
        break;
      case 'f':
        if (out) out->push_back('\f');
        break;
      case 'n':
        if (out) out->push_back('\n');
        break;
      case 'r':
        if (out) out->push_back('\r');
        break;
      case 't':
        if (out) out->push_back('\t');
        break;
      case 'u': {
        int v = 0;
        for (int k = 0; k < 4; ++k) {
          if (i >= s.size() || Hex(s[i]) < 0) return false;
          v = v * 16 + Hex(s[i++]);
        }
        if (out) {
          if (v < 0x80) {
            out->push_back(static_cast<char>(v));
          } else {
            out->append("\\u?");  // never equal to a known ASCII key
          }
        }
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

inline bool Number(std::string_view s, size_t& i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return true;
}

}  // namespace json_syntax_detail

inline JsonSyntax CheckJsonSyntax(std::string_view s) {
  using namespace json_syntax_detail;
  JsonSyntax result;
  std::vector<char> open;  // '{' or '['
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  skip();
  if (i < s.size()) result.top = s[i];
  // A value is expected at i; after it, separators or closers.
  for (;;) {
    skip();
    if (i >= s.size()) return result;
    char c = s[i];
    bool value_done = true;
    if (c == '{' || c == '[') {
      open.push_back(c);
      result.max_depth = std::max(result.max_depth, static_cast<int>(open.size()));
      ++i;
      skip();
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"') return result;
        std::string key;
        if (!String(s, i, open.size() == 1 ? &key : nullptr)) return result;
        if (open.size() == 1) result.top_keys.push_back(key);
        skip();
        if (i >= s.size() || s[i] != ':') return result;
        ++i;
        value_done = false;
      } else {
        value_done = false;
      }
    } else if (c == '"') {
      if (!String(s, i, nullptr)) return result;
    } else if (c == '-' || IsDigit(c)) {
      if (!Number(s, i)) return result;
    } else {
      bool matched = false;
      for (std::string_view word : {"true", "false", "null"}) {
        if (s.substr(i, word.size()) == word) {
          i += word.size();
          matched = true;
          break;
        }
      }
      if (!matched) return result;
    }
    while (value_done) {
      skip();
      if (open.empty()) {
        result.valid = i == s.size();
        return result;
      }
      if (i >= s.size()) return result;
      char container = open.back();
      if (s[i] == ',') {
        ++i;
        if (container == '{') {
          skip();
          if (i >= s.size() || s[i] != '"') return result;
          std::string key;
          if (!String(s, i, open.size() == 1 ? &key : nullptr)) return result;
          if (open.size() == 1) result.top_keys.push_back(key);
          skip();
          if (i >= s.size() || s[i] != ':') return result;
          ++i;
        }
        break;
      }
      if (s[i] != (container == '{' ? '}' : ']')) return result;
      ++i;
      open.pop_back();
    }
  }
}

}  // namespace tapwise::fuzz
