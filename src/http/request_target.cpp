/*
 * Breaks a request target into raw path, raw query and decoded path, and extracts the authority
 * from absolute targets. ParseRequestTarget first reduces the absolute form to its path and query,
 * so both forms share the same split and decoding. It keeps the path in both raw and decoded form
 * because an escaped "/" can no longer be told from a real one after decoding.
 */
#include "http/request_target.h"

namespace tapwise::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the input: for "%4", i is 0 and 2 >= 2 fails before anything
    // past the end is read.
    if (i + 2 >= raw.size()) {
      return base::Fail("invalid URL escape \"" + std::string(raw.substr(i)) + "\"");
    }
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail("invalid URL escape \"" + std::string(raw.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target) {
  if (!StartsWithNoCase(target, "http://") && !StartsWithNoCase(target, "https://")) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(target.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An empty view here still tells the caller that the target was absolute, unlike nullopt.
  if (authority.find('@') != std::string_view::npos) return std::string_view();
  return authority;
}

base::Status ParseRequestTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  std::string_view rest = target;
  if (rest == "*") {
    req.raw_path = req.path = "*";
    req.raw_query.clear();
    return {};
  }
  if (StartsWithNoCase(rest, "http://") || StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest[0] != '/') {
    return base::Fail("invalid request target \"" + std::string(target) + "\"");
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  req.raw_path = raw_path.empty() ? "/" : std::string(raw_path);
  // The query is cut off before decoding, so "%3F" in the path never starts one. On failure the
  // raw fields are already filled, but path is left as it was.
  auto decoded = PathUnescape(req.raw_path);
  if (!decoded) return std::unexpected(decoded.error());
  req.path = std::move(*decoded);
  return {};
}

}  // namespace tapwise::http
