/*
 * Checks JSON text in place and hands out values as views of the input, with nesting kept in a
 * string of open brackets instead of recursion. Value drives the grammar and calls StringBody,
 * Number, Literal and MemberKey, which share the cursor p_ and move it past what they accept.
 * String bodies go through the AVX2 loop, then the SSE2 loop, then a byte loop, each going on
 * where the last one stopped. After a failure the cursor stands wherever the check gave up.
 * DecodeJSONString resolves a token afterwards and relies on the escape checks made here.
 */
#include "conversations/conversation_json_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "json/utf8.h"

namespace tapwise::conversations {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the escape at p (p[0] is the backslash), or 0 when it is malformed.
size_t EscapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      if (end - p < 6) return 0;
      for (int i = 2; i < 6; ++i) {
        if (HexValue(p[i]) < 0) return 0;
      }
      return 6;
    default:
      return 0;
  }
}

// The code unit of "\uXXXX" at p, or -1 when p holds no such escape.
int32_t EscapedUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at p, or 0 when the byte at p starts none.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could start only overlong forms of ASCII; the narrowed second bytes below keep
  // out overlong forms (0xE0, 0xF0), surrogates (0xED) and values above U+10FFFF (0xF4).
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

namespace {

enum class Block { kNext, kClosed, kBad };

// Handles the quotes, backslashes and control bytes of one block of `width` bytes at
// `block`, marked by the bits of `mask`. Sets *next to where scanning goes on: after the
// closing quote (kClosed) or after the block or the escape that runs past it (kNext).
inline Block HandleSpecials(uint32_t mask, const char* block, size_t width, const char* end,
                            const char** next, bool* escaped) {
  *next = block + width;
  // The lowest set bit is the earliest byte, so marks are taken in text order and a quote that
  // belongs to an escape is cleared before it could count as the closing one.
  while (mask != 0) {
    const char* at = block + __builtin_ctz(mask);
    if (*at == '"') {
      *next = at + 1;
      return Block::kClosed;
    }
    if (*at != '\\') return Block::kBad;  // a control character
    const size_t n = EscapeLength(at, end);
    if (n == 0) return Block::kBad;
    *escaped = true;
    const char* after = at + n;
    // An escape may run past the block: with a width of 16 and a two-byte escape at offset 15,
    // after is offset 17 and the next block starts there. Starting at 16 would take an escaped
    // quote for the closing one.
    if (after >= block + width) {
      *next = after;
      return Block::kNext;
    }
    // Drops the marks inside the escape: for a two-byte escape at offset 3 the shift is 5, which
    // clears bits 0 to 4. The test above keeps the shift below the width, since shifting 32 bits
    // by 32 is undefined.
    mask &= ~0u << (after - block);
  }
  return Block::kNext;
}

#if defined(__x86_64__)
// 32 bytes at a time where the processor has AVX2. Leaves *p before the last partial block.
__attribute__((target("avx2"))) Block StringBlocksAVX2(const char** p, const char* end,
                                                       bool* escaped) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  while (end - *p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(*p));
    __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
    // Compares as unsigned: in a signed comparison the UTF-8 bytes from 0x80 up would count as
    // below 0x20 and be rejected as control characters.
    hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
    if (mask == 0) {
      *p += 32;
      continue;
    }
    const Block b = HandleSpecials(mask, *p, 32, end, p, escaped);
    if (b != Block::kNext) return b;
  }
  return Block::kNext;
}

const bool kHasAVX2 = __builtin_cpu_supports("avx2");
#endif

#if defined(__SSE2__)
// Takes the whole string where AVX2 is absent, otherwise the 16 to 31 bytes that the wider loop
// may leave; fewer than 16 stay for the byte loop.
Block StringBlocksSSE2(const char** p, const char* end, bool* escaped) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - *p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(*p));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Bytes 0x00..0x1F: the unsigned minimum with 0x1F leaves them unchanged.
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hits));
    if (mask == 0) {
      *p += 16;
      continue;
    }
    const Block b = HandleSpecials(mask, *p, 16, end, p, escaped);
    if (b != Block::kNext) return b;
  }
  return Block::kNext;
}
#endif

}  // namespace

bool JSONScanner::StringBody(bool* escaped) {
  Block b = Block::kNext;
#if defined(__x86_64__)
  if (kHasAVX2) b = StringBlocksAVX2(&p_, end_, escaped);
#endif
#if defined(__SSE2__)
  if (b == Block::kNext) b = StringBlocksSSE2(&p_, end_, escaped);
#endif
  // kClosed and kBad both end the scan here. With kNext, p_ is not inside an escape, so the byte
  // loop needs no carried state.
  if (b != Block::kNext) return b == Block::kClosed;
  while (p_ < end_) {
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      const size_t n = EscapeLength(p_, end_);
      if (n == 0) return false;
      *escaped = true;
      p_ += n;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    ++p_;
  }
  return false;
}

bool JSONScanner::String(std::string_view* token, bool* escaped) {
  const char* start = p_;
  if (!Consume('"')) return false;
  *escaped = false;
  if (!StringBody(escaped)) return false;
  *token = std::string_view(start, p_ - start);
  return true;
}

bool JSONScanner::Number() {
  Consume('-');
  if (p_ == end_) return false;
  if (*p_ == '0') {
    // A leading zero ends the integer part: of 01 just the 0 is taken, and the caller then fails
    // on the 1 where it expects a comma, a closing bracket or the end.
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return false;
  }
  if (Consume('.')) {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!Consume('+')) Consume('-');
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

bool JSONScanner::Literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// Called after an opening brace or a comma, with an empty object already ruled out, so {"a":1,}
// fails here for want of a key. The key is checked but dropped, since Value returns raw text.
bool JSONScanner::MemberKey() {
  SkipSpace();
  std::string_view key;
  bool escaped = false;
  if (!String(&key, &escaped)) return false;
  SkipSpace();
  return Consume(':');
}

bool JSONScanner::Value(std::string_view* token, int depth) {
  const char* start = p_;
  // Containers opened inside this value and not yet closed; short strings stay inline.
  std::string open;
  // One pass reads a value or opens a container. In [1,{"a":2}] the bracket is pushed, 1 and its
  // comma lead to the next pass, the brace is pushed and its key read, and after 2 the inner loop
  // pops both containers and returns.
  for (;;) {
    if (p_ == end_) return false;
    const char c = *p_;
    bool complete = true;  // a whole value was read
    if (c == '{' || c == '[') {
      // Counts the containers outside, those open here and the new one. With depth one below the
      // limit, [] passes and [[]] fails.
      if (depth + static_cast<int>(open.size()) + 1 > kMaxJSONDepth) return false;
      ++p_;
      SkipSpace();
      if (!Consume(c == '{' ? '}' : ']')) {
        open.push_back(c);
        if (c == '{' && !MemberKey()) return false;
        complete = false;
      }
    } else if (c == '"') {
      ++p_;
      bool escaped = false;
      if (!StringBody(&escaped)) return false;
    } else if (c == 't') {
      if (!Literal("true")) return false;
    } else if (c == 'f') {
      if (!Literal("false")) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (!Number()) return false;
    } else {
      return false;
    }
    // After a whole value: close finished containers, or move on to the next element.
    while (complete) {
      if (open.empty()) {
        *token = std::string_view(start, p_ - start);
        return true;
      }
      SkipSpace();
      const char container = open.back();
      if (Consume(',')) {
        if (container == '{' && !MemberKey()) return false;
        break;
      }
      if (!Consume(container == '{' ? '}' : ']')) return false;
      // The closed container is itself a whole value of the one around it, so the loop goes round
      // again.
      open.pop_back();
    }
    SkipSpace();
  }
}

std::string DecodeJSONString(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  const char* p = token.data() + 1;
  const char* end = token.data() + token.size() - 1;
  out.reserve(end - p);
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      // Needs a token the scanner accepted: there a backslash has its full escape before the
      // closing quote, so p[1] and the six-byte step stay inside.
      const char e = p[1];
      switch (e) {
        case 'b':
          out += '\b';
          p += 2;
          continue;
        case 'f':
          out += '\f';
          p += 2;
          continue;
        case 'n':
          out += '\n';
          p += 2;
          continue;
        case 'r':
          out += '\r';
          p += 2;
          continue;
        case 't':
          out += '\t';
          p += 2;
          continue;
        case 'u':
          break;
        default:
          out += e;
          p += 2;
          continue;
      }
      int32_t unit = EscapedUnit(p, end);
      p += 6;
      if (unit >= 0xD800 && unit < 0xE000) {
        const int32_t low = EscapedUnit(p, end);
        if (unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
          json::AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          p += 6;
          continue;
        }
        out += kReplacement;
        continue;
      }
      json::AppendRune(out, static_cast<uint32_t>(unit));
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    const size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p),
                                reinterpret_cast<const unsigned char*>(end));
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  return out;
}

bool KeyFoldEquals(std::string_view key, std::string_view lower_name) {
  // Counts bytes of key and can move by two or three for one letter of the name, so the two
  // lengths cannot be compared up front.
  size_t i = 0;
  for (char want : lower_name) {
    if (i >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LONG S
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace tapwise::conversations
