/*
 * Validates, repairs and encodes UTF-8. ScrubUTF8 returns valid text at once and otherwise walks
 * it, using MultiByteLength to decide whether to copy a sequence or replace a byte.
 */
#include "json/utf8.h"

#include <simdjson.h>

namespace tapwise::json {

bool IsValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

size_t MultiByteLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  // The index is tested before the byte is read, so a sequence cut off by the end of the buffer
  // gives 0.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 must not be overlong, ED must not encode a surrogate.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 0x90 would be overlong; after F4 one above 0x8F would exceed
    // U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::string ScrubUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && p[i] < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    if (size_t len = MultiByteLength(p + i, n - i)) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacementChar);
      // Only one byte is skipped, so the next is judged afresh: E2 82 x becomes two replacements
      // and then x.
      ++i;
    }
  }
  return out;
}

void AppendRune(std::string& out, uint32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tapwise::json
