#include "model/partial_json.h"

#include <vector>

#include "json/document.h"

namespace tapwise::model {
namespace {

struct Token {
  enum class Kind { kOpen, kClose, kColon, kComma, kString, kNumber, kLiteral };
  Kind kind;
  std::string_view text;  // a string's with its quotes
  bool at_end = false;    // a number that runs to the end of the input
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OnlySpaceFrom(std::string_view text, size_t at) {
  for (; at < text.size(); ++at) {
    if (!IsSpace(text[at])) return false;
  }
  return true;
}

// A word that a literal begins with but is not yet, at the end of the text.
bool CutLiteral(std::string_view word) {
  for (std::string_view literal : {"true", "false", "null"}) {
    if (word != literal && literal.starts_with(word)) return true;
  }
  return false;
}

// The tokens of the text; a string cut by the end is left out. Nullopt for anything that is
// not JSON's.
std::optional<std::vector<Token>> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '{' || c == '[') {
      tokens.push_back({Token::Kind::kOpen, text.substr(i++, 1)});
    } else if (c == '}' || c == ']') {
      tokens.push_back({Token::Kind::kClose, text.substr(i++, 1)});
    } else if (c == ':') {
      tokens.push_back({Token::Kind::kColon, text.substr(i++, 1)});
    } else if (c == ',') {
      tokens.push_back({Token::Kind::kComma, text.substr(i++, 1)});
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return tokens;  // cut inside the string
      tokens.push_back({Token::Kind::kString, text.substr(i, end + 1 - i)});
      i = end + 1;
    } else if (IsDigit(c) || c == '-' || c == '.') {
      size_t end = i + 1;
      while (end < text.size()) {
        const char d = text[end];
        const char before = text[end - 1];
        const bool sign = (d == '-' || d == '+') && (before == 'e' || before == 'E');
        if (!IsDigit(d) && d != '.' && d != 'e' && d != 'E' && !sign) break;
        ++end;
      }
      tokens.push_back({Token::Kind::kNumber, text.substr(i, end - i), end == text.size()});
      i = end;
    } else if (IsLetter(c)) {
      size_t end = i;
      while (end < text.size() && IsLetter(text[end])) ++end;
      std::string_view word = text.substr(i, end - i);
      if (word == "true" || word == "false" || word == "null") {
        tokens.push_back({Token::Kind::kLiteral, word});
      } else if (!CutLiteral(word) || !OnlySpaceFrom(text, end)) {
        return std::nullopt;
      }
      i = end;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// Drops from the end what is not yet a whole value.
void DropUnfinished(std::vector<Token>& tokens) {
  char innermost = 0;
  std::vector<char> open;
  for (const Token& t : tokens) {
    if (t.kind == Token::Kind::kOpen) open.push_back(t.text[0]);
    if (t.kind == Token::Kind::kClose && !open.empty()) open.pop_back();
  }
  if (!open.empty()) innermost = open.back();
  while (!tokens.empty()) {
    const Token& last = tokens.back();
    if (last.kind == Token::Kind::kColon) {
      tokens.pop_back();
      continue;
    }
    if (last.kind == Token::Kind::kNumber &&
        (last.at_end || !json::Validate(last.text).has_value())) {
      tokens.pop_back();
      continue;
    }
    if (last.kind == Token::Kind::kString && innermost == '{' && tokens.size() >= 2) {
      const Token& before = tokens[tokens.size() - 2];
      if (before.kind == Token::Kind::kComma || before.kind == Token::Kind::kOpen) {
        tokens.pop_back();  // a key whose value has not come
        continue;
      }
    }
    if (last.kind == Token::Kind::kComma) tokens.pop_back();
    break;
  }
}

bool IsScalar(const Token& t) {
  return t.kind == Token::Kind::kString || t.kind == Token::Kind::kNumber ||
         t.kind == Token::Kind::kLiteral;
}

}  // namespace

std::optional<std::string> CompletePartialJSON(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens) return std::nullopt;
  DropUnfinished(*tokens);
  std::string out;
  std::vector<char> closers;
  for (size_t i = 0; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    if (t.kind == Token::Kind::kOpen) closers.push_back(t.text[0] == '{' ? '}' : ']');
    if (t.kind == Token::Kind::kClose) {
      if (closers.empty() || closers.back() != t.text[0]) return std::nullopt;
      closers.pop_back();
    }
    // Two scalars side by side stay apart, so that the check below refuses them.
    if (i > 0 && IsScalar(t) && IsScalar((*tokens)[i - 1])) out += ' ';
    out += t.text;
  }
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
  if (!json::Validate(out)) return std::nullopt;
  return out;
}

}  // namespace tapwise::model
