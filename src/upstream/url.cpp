#include "upstream/url.h"

#include <vector>

#include "base/path.h"

namespace tapwise::upstream {
namespace {

// Unescape treats only kHost differently; the other modes decode alike.
enum class Mode { kHost, kPath, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A double-quoted text with the escapes a reader of an error message needs.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Byte 0x1b comes out as \x1b, while bytes from 0x80 up pass unchanged, so UTF-8 stays
        // readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Characters that may stand unescaped in a host: letters, digits, "-._~" and the sub-delims
// and brackets that host names and IPv6 literals use.
bool AllowedInHost(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Decodes %XX escapes. In host mode only escapes of non-ASCII bytes (and "%25") are valid,
// and characters that a host cannot hold are rejected.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two characters have to follow the percent sign: for "%4" alone, i + 2 equals the size and
      // the escape is refused.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte: "%41" is refused in a host, "%C3" is accepted.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && c < 0x80 && !AllowedInHost(c)) {
      return base::Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Takes the port together with its colon. An empty text, ":" and ":80" pass; "80" and ":8a" fail.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The result keeps the port. For a bracketed host the port is looked for after the last ']', so
// the colons inside "[::1]:80" are not mistaken for it; otherwise it starts at the last colon.
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return base::Fail("invalid port " + Quote(port) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return base::Fail("invalid port " + Quote(port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// '%' is let through because ParseAuthority checks the escapes afterwards, and '@' because the
// split is made at the last one, so earlier ones land here.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "user:pass@host:port" and returns the host; the user info is checked and dropped.
base::Result<std::string> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
  // Decoded only to find bad escapes; the result is discarded.
  auto decoded = Unescape(userinfo, Mode::kUserPassword);
  if (!decoded) return std::unexpected(decoded.error());
  return host;
}

// Splits off "scheme:" when the text starts with one. A text whose first character cannot
// start a scheme, or that holds a non-scheme character before any ":", has no scheme.
base::Status SplitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  *rest = text;
  // "HTTP:x" gives the scheme "http" and the rest "x". In "a/b:c" the slash ends the search before
  // the colon, so the whole text stays in rest.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      for (char s : text.substr(0, i)) {
        *scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      *rest = text.substr(i + 1);
    }
    return {};
  }
  return {};
}

base::Result<Url> Parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  Url url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  if (auto s = SplitScheme(text, &url.scheme, &rest); !s) return std::unexpected(s.error());
  // Cut before the authority is looked for, so a slash or '@' inside the query cannot be taken for
  // part of the host or path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash after it, the rest is kept undecoded: "localhost:8080" ends as
    // scheme "localhost" and opaque "8080", with no host.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "1a:b/c" has no scheme, since it starts with a digit, and is refused here; "a/b:c" passes,
    // as its first segment is "a".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = ParseAuthority(authority);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

base::Result<Url> ParseUrl(std::string_view text) {
  std::string_view without_fragment = text.substr(0, text.find('#'));
  auto url = Parse(without_fragment);
  if (!url) return base::Fail(url.error(), "parse " + Quote(without_fragment));
  // A shorter text means there was a '#'. The fragment is checked for bad escapes and not stored.
  if (without_fragment.size() < text.size()) {
    auto fragment = Unescape(text.substr(without_fragment.size() + 1), Mode::kFragment);
    if (!fragment) return base::Fail(fragment.error(), "parse " + Quote(text));
  }
  return url;
}

// Surplus slashes are left to CleanPath: "/v1/" and "/x" reach it as "//v1///x".
std::string JoinPathClean(std::string_view base_path, std::string_view path) {
  std::string joined = "/";
  joined += base_path;
  joined += '/';
  joined += path;
  return base::CleanPath(joined);
}

namespace {

// `text` with every byte that `keep` refuses as %XX (upper-case hex).
template <class Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string EscapePath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return IsUnreserved(c) ||
           std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string EscapeQueryValue(std::string_view value) { return PercentEncode(value, IsUnreserved); }

// A non-empty path needs its leading slash, or it would run into the host. Host and query are
// copied as given, and an empty query leaves out the '?'. Host "h:80", path "/a b" and query "q=1"
// end in "h:80/a%20b?q=1".
std::string ComposeUrl(std::string_view scheme, std::string_view host, std::string_view path,
                       std::string_view raw_query) {
  std::string out(scheme);
  out += "://";
  out += host;
  out += EscapePath(path);
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

}  // namespace tapwise::upstream
