#include "base/ascii.h"

namespace tapwise::base {

std::string_view TrimLeftASCII(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimRightASCII(std::string_view text, std::string_view chars) {
  const size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view TrimASCII(std::string_view text, std::string_view chars) {
  return TrimRightASCII(TrimLeftASCII(text, chars), chars);
}

char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithFoldASCII(a, b);
}

bool StartsWithFoldASCII(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLowerASCII(text[i]) != ToLowerASCII(prefix[i])) return false;
  }
  return true;
}

}  // namespace tapwise::base
