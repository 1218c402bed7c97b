#include "base/trim.h"

namespace tapwise::base {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence starting at s[i]; returns its length, or 0 when
// the bytes there are no valid sequence of one of the white-space code points' lengths.
size_t DecodeAt(std::string_view s, size_t i, char32_t* out) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    *out = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return *out >= 0x80 ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *out = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return *out >= 0x800 ? 3 : 0;
  }
  return 0;
}

// Start of the last UTF-8 sequence ending right before `end`.
size_t LastStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    size_t n = DecodeAt(text, begin, &c);
    if (n == 0 || !IsSpace(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = LastStart(text, end);
    char32_t c;
    size_t n = DecodeAt(text, start, &c);
    if (n == 0 || start + n != end || !IsSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tapwise::base
