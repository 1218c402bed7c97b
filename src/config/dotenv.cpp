#include "config/dotenv.h"

#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "base/file.h"

namespace tapwise::config {
namespace {

using Vars = std::map<std::string, std::string>;

// Longest value after expansion. References can double a value on every line, so a small
// file could otherwise expand without bound; a file that goes past this is malformed.
constexpr size_t kMaxExpandedValue = 1 << 20;

// Blank space within a line; a line feed is not blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsReferenceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// Replaces $NAME and ${NAME} by the values of earlier lines; "\$" gives "$". Fails when the
// result grows beyond kMaxExpandedValue.
base::Result<std::string> Expand(std::string_view s, const Vars& vars) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    const bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    const size_t name_start = j;
    while (j < s.size() && IsReferenceChar(s[j])) ++j;
    if (j == name_start) {
      out += s.substr(i, j - i);  // "$" or "${" with no name stays as written
      i = j;
      continue;
    }
    const std::string name(s.substr(name_start, j - name_start));
    if (braced && j < s.size() && s[j] == '}') ++j;
    if (auto it = vars.find(name); it != vars.end()) out += it->second;
    if (out.size() > kMaxExpandedValue) {
      return base::Fail("value longer than " + std::to_string(kMaxExpandedValue) +
                        " bytes after expansion");
    }
    i = j;
  }
  return out;
}

// Reads the name of an assignment and its separator; s is left at the value.
base::Result<std::string> ReadName(std::string_view& s) {
  if (s.starts_with("export") && s.size() > 6 && IsBlank(s[6])) {
    s.remove_prefix(6);
    SkipBlanks(s);
  }
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  std::string name(s.substr(0, i));
  s.remove_prefix(i);
  SkipBlanks(s);
  if (s.empty() || (s.front() != '=' && s.front() != ':')) {
    const std::string near(s.substr(0, s.find('\n')));
    return base::Fail("unexpected character in variable name near \"" + near + "\"");
  }
  if (name.empty()) return base::Fail("empty variable name");
  s.remove_prefix(1);
  SkipBlanks(s);
  return name;
}

// A quoted value starting at s (which begins with the quote); s is left after it.
base::Result<std::string> ReadQuoted(std::string_view& s, const Vars& vars) {
  const char quote = s.front();
  std::string raw;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == quote) {
      s.remove_prefix(i + 1);
      if (quote == '"') return Expand(raw, vars);
      return raw;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      if (quote == '\'') {
        // Literal, but an escaped quote does not end the value.
        raw += c;
        if (next == quote) {
          raw += next;
          ++i;
        }
        continue;
      }
      ++i;
      if (next == 'n') {
        raw += '\n';
      } else if (next == 'r') {
        raw += '\r';
      } else if (next == '$') {
        raw += "\\$";  // left for Expand to turn into a literal '$'
      } else {
        raw += next;
      }
      continue;
    }
    raw += c;
  }
  return base::Fail("unterminated quoted value " + std::string(s.substr(0, s.find('\n'))));
}

// An unquoted value: the rest of the line, without a " # comment", trimmed.
base::Result<std::string> ReadUnquoted(std::string_view& s, const Vars& vars) {
  size_t end = s.find_first_of("\n\r");
  if (end == std::string_view::npos) end = s.size();
  std::string_view line = s.substr(0, end);
  s.remove_prefix(end);
  for (size_t i = line.size(); i-- > 1;) {
    if (line[i] == '#' && IsBlank(line[i - 1])) {
      line = line.substr(0, i);
      break;
    }
  }
  return Expand(base::TrimASCII(line, " \t\v\f\r"), vars);
}

// Moves s to the start of the next statement, past blank space, line ends and comment
// lines; false at the end of the text.
bool NextStatement(std::string_view& s) {
  for (;;) {
    while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    if (s.empty()) return false;
    if (s.front() != '#') return true;
    const size_t lf = s.find('\n');
    if (lf == std::string_view::npos) return false;
    s.remove_prefix(lf);
  }
}

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  const std::string normalized = NormalizeLineEnds(text);
  std::string_view s = normalized;
  Vars vars;
  while (NextStatement(s)) {
    auto name = ReadName(s);
    if (!name) return std::unexpected(name.error());
    std::string value;
    if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
      auto quoted = ReadQuoted(s, vars);
      if (!quoted) return std::unexpected(quoted.error());
      value = std::move(*quoted);
    } else {
      auto unquoted = ReadUnquoted(s, vars);
      if (!unquoted) return std::unexpected(unquoted.error());
      value = std::move(*unquoted);
    }
    vars[*name] = std::move(value);
  }
  return vars;
}

base::Status LoadDotenv(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto vars = ParseDotenv(*text);
  if (!vars) return std::unexpected(vars.error());
  for (const auto& [name, value] : *vars) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
      return base::Fail("failed to set " + name);
    }
  }
  return {};
}

}  // namespace tapwise::config
