// A validating recursive-descent JSON parser (RFC 8259) that records a flat pre-order list of
// nodes with their source spans. Error texts follow the wording JSON users know from Go
// ("invalid character 'x' looking for beginning of value").
#include <charconv>
#include <limits>

#include "json/document.h"
#include "json/scan.h"
#include "json/scanner.h"

namespace tapwise::json::detail {
namespace {

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Renders one byte for an error message. Anything outside printable ASCII becomes two hex digits,
// so byte 0xE2 reads '\xe2' and a message about damaged text stays ASCII.
std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
  }
  // Where char is signed, a byte from 0x80 up would be negative and u >> 4 would index before
  // kHex, hence the cast.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) {
    static const char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

// One cursor, p_, moves through [begin_, end_). Each Parse method starts on the first byte of its
// token and, on success, leaves p_ just past it; on failure it returns false with error_ set and
// p_ is not rewound. With a null nodes_ the same grammar runs but nothing is recorded.
class Parser {
 public:
  Parser(std::string_view text, std::vector<NodeData>* nodes)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), nodes_(nodes) {}

  base::Status Run() {
    // Nodes store 32-bit offsets, so the size is checked before one is taken. ValueAt and StringAt
    // skip this check because they record no nodes and return Offset64().
    if (static_cast<uint64_t>(end_ - begin_) >= std::numeric_limits<uint32_t>::max()) {
      return base::Fail("json: document too large");
    }
    SkipSpace();
    if (!ParseValue(0)) return base::Fail(std::move(error_));
    SkipSpace();
    if (p_ != end_)
      return base::Fail("invalid character " + QuoteChar(*p_) + " after top-level value");
    return {};
  }

  // One value or string at `pos` for the scanner: the offset after it, or 0.
  size_t ValueAt(size_t pos, int depth) {
    p_ = begin_ + pos;
    // Zero can stand for failure because a valid value takes at least one byte, which puts the
    // offset after it above 0.
    return ParseValue(depth) ? Offset64() : 0;
  }
  size_t StringAt(size_t pos, bool* escaped) {
    p_ = begin_ + pos;
    // ParseString steps over its first byte without looking at it, so the quote has to be checked
    // here.
    if (p_ == end_ || *p_ != '"' || !ParseString()) return 0;
    *escaped = last_string_escaped_;
    return Offset64();
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  uint32_t Offset() const { return static_cast<uint32_t>(p_ - begin_); }
  size_t Offset64() const { return static_cast<size_t>(p_ - begin_); }

  bool Invalid(const char* context) {
    if (p_ == end_) return Eof();
    error_ = "invalid character " + QuoteChar(*p_) + " " + context;
    return false;
  }
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }

  // Appends a leaf node starting here; returns its index (0 when only validating).
  uint32_t Add(Value::Kind kind) {
    if (!nodes_) return 0;
    NodeData n;
    n.kind = kind;
    n.begin = Offset();
    n.next = static_cast<uint32_t>(nodes_->size() + 1);
    nodes_->push_back(n);
    return n.next - 1;
  }
  // Closes a node once p_ is past its last byte. Add set next to index + 1, which is right for a
  // leaf; by now the children have been appended, so the vector size is the index after the whole
  // subtree. For [1,2] the array at index 0 ends with next 3 and count 2.
  void Finish(uint32_t index, uint32_t count = 0) {
    if (!nodes_) return;
    // Callers keep an index rather than a pointer because appending children can reallocate the
    // vector.
    NodeData& n = (*nodes_)[index];
    n.end = Offset();
    n.count = count;
    n.next = static_cast<uint32_t>(nodes_->size());
  }

  // Here depth counts the enclosing containers. Only objects and arrays add one, so a number or
  // string inside kMaxDepth containers still passes.
  bool ParseValue(int depth) {
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"':
        return ParseString();
      case 't':
        return ParseLiteral("true", true);
      case 'f':
        return ParseLiteral("false", false);
      case 'n':
        return ParseLiteral("null", false);
      default:
        if (*p_ == '-' || IsDigit(*p_)) return ParseNumber();
        return Invalid("looking for beginning of value");
    }
  }

  bool TooDeep(int depth) {
    if (depth <= kMaxDepth) return false;
    error_ = "exceeded max depth";
    return true;
  }

  bool ParseObject(int depth) {
    if (TooDeep(depth)) return false;
    // The node is added before its members to keep the list in pre-order. Keys get string nodes of
    // their own, but count goes up once per pair: {"a":1} makes three nodes and a count of 1.
    const uint32_t index = Add(Value::Kind::kObject);
    ++p_;
    SkipSpace();
    uint32_t count = 0;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      Finish(index);
      return true;
    }
    for (;;) {
      // A comma leads back here, so {"a":1,} fails on the closing brace. At the end of the text
      // Invalid reports the end of input instead of reading a byte.
      if (p_ == end_ || *p_ != '"') return Invalid("looking for beginning of object key string");
      if (!ParseString()) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Invalid("after object key");
      ++p_;
      SkipSpace();
      if (!ParseValue(depth)) return false;
      ++count;
      SkipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == '}') break;
      return Invalid("after object key:value pair");
    }
    ++p_;
    Finish(index, count);
    return true;
  }

  bool ParseArray(int depth) {
    if (TooDeep(depth)) return false;
    const uint32_t index = Add(Value::Kind::kArray);
    ++p_;
    SkipSpace();
    uint32_t count = 0;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      Finish(index);
      return true;
    }
    for (;;) {
      // After a comma a value is mandatory, so [1,] fails here on the bracket.
      if (!ParseValue(depth)) return false;
      ++count;
      SkipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == ']') break;
      return Invalid("after array element");
    }
    ++p_;
    Finish(index, count);
    return true;
  }

  bool ParseString() {
    const uint32_t index = Add(Value::Kind::kString);
    ++p_;
    bool escaped = false;
    for (;;) {
      // Bytes from 0x80 up count as plain, so invalid UTF-8 passes through the parser unchecked.
      p_ = FindStringSpecial(p_, end_);
      if (p_ == end_) return Eof();
      const char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (!ParseEscape()) return false;
        continue;
      }
      return Invalid("in string literal");  // a control character
    }
    ++p_;
    Finish(index);
    if (nodes_ && escaped) (*nodes_)[index].flags |= kEscaped;
    last_string_escaped_ = escaped;
    return true;
  }

  bool ParseEscape() {
    ++p_;
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return Eof();
          if (!IsHex(*p_)) return Invalid("in \\u hexadecimal character escape");
        }
        return true;
      default:
        return Invalid("in string escape code");
    }
  }

  bool ParseLiteral(std::string_view word, bool truth) {
    const uint32_t index = Add(word == "null" ? Value::Kind::kNull : Value::Kind::kBool);
    // Comparing byte by byte leaves p_ on the first mismatch, so "trux" reports 'x' (expecting
    // 'e'). A byte following the complete word is left to the caller.
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return Eof();
      if (*p_ != word[i]) {
        std::string context =
            "in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")";
        return Invalid(context.c_str());
      }
    }
    Finish(index);
    if (nodes_ && truth) (*nodes_)[index].flags |= kTrue;
    return true;
  }

  bool Digits(const char* context) {
    if (p_ == end_) return Eof();
    if (!IsDigit(*p_)) return Invalid(context);
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  bool ParseNumber() {
    const char* start = p_;
    const uint32_t index = Add(Value::Kind::kNumber);
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Eof();
    // A leading zero ends the integer part. For "01" the number is just 0, and the caller then
    // rejects the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits("in numeric literal")) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!Digits("after decimal point in numeric literal")) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits("in exponent of numeric literal")) return false;
    }
    Finish(index);
    if (nodes_ && integer) {
      NodeData& n = (*nodes_)[index];
      n.flags |= kIntLiteral;
      // from_chars accepts the leading minus. A literal too large for int_value yields an error
      // code, so it has kIntLiteral without kIntFits; 1.0 and 1e2 get neither flag.
      auto res = std::from_chars(start, p_, n.int_value);
      if (res.ec == std::errc()) n.flags |= kIntFits;
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<NodeData>* nodes_;
  std::string error_;
  // Written by each successful ParseString and read by StringAt right after its single call, since
  // a scan has no node to hold kEscaped.
  bool last_string_escaped_ = false;
};

}  // namespace

base::Status ParseNodes(std::string_view text, std::vector<NodeData>* nodes) {
  return Parser(text, nodes).Run();
}

size_t ScanValue(std::string_view text, size_t pos, int depth) {
  return Parser(text, nullptr).ValueAt(pos, depth);
}

size_t ScanString(std::string_view text, size_t pos, bool* escaped) {
  return Parser(text, nullptr).StringAt(pos, escaped);
}

}  // namespace tapwise::json::detail
