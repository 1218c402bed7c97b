// A cursor over JSON text held in memory that checks values with the library's one grammar
// (the parser of json/document.h) and hands out their raw text without building a tree.
// Made for logs written by other programs: it is lenient about invalid UTF-8 inside
// strings, which DecodeString replaces, and strict about everything else (syntax, escapes,
// the nesting limit kMaxDepth).
//
//   Scanner s(line);
//   s.SkipSpace();
//   s.Members(0, [](std::string_view key, bool escaped, std::string_view value) {...});
#pragma once

#include <string>
#include <string_view>

#include "json/document.h"

namespace tapwise::json {

namespace detail {

// Checks the one value that starts at text[pos] (white space before it is not skipped)
// inside `depth` enclosing containers. Returns the offset just past it, or 0 when the text
// there is no valid value.
size_t ScanValue(std::string_view text, size_t pos, int depth);
// Same for a string; *escaped tells whether it holds a backslash escape.
size_t ScanString(std::string_view text, size_t pos, bool* escaped);

}  // namespace detail

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  // The next byte, or -1 at the end.
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool Consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A string token at the current position, quotes included; *escaped tells whether it
  // holds a backslash escape.
  bool String(std::string_view* token, bool* escaped);
  // Any value at the current position (no leading white space), checked completely.
  // `depth` is the number of containers around it.
  bool Value(std::string_view* token, int depth);

  // Walks the members of the object at the current position, calling
  // on_member(key_token, key_escaped, value_token) for each in order; false when the
  // callback returns false or the object is malformed.
  template <class F>
  bool Members(int depth, F&& on_member);
  // Walks the elements of the array at the current position, calling on_element(token).
  template <class F>
  bool Elements(int depth, F&& on_element);

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::string_view text_;
  size_t pos_ = 0;
};

// The text of a string token (quotes included) that the scanner accepted: escapes resolved,
// an unpaired surrogate escape and every byte of invalid UTF-8 replaced by U+FFFD.
std::string DecodeString(std::string_view token);

template <class F>
bool Scanner::Members(int depth, F&& on_member) {
  if (depth + 1 > kMaxDepth || !Consume('{')) return false;
  SkipSpace();
  if (Consume('}')) return true;
  for (;;) {
    std::string_view key, value;
    bool escaped = false;
    SkipSpace();
    if (!String(&key, &escaped)) return false;
    SkipSpace();
    if (!Consume(':')) return false;
    SkipSpace();
    if (!Value(&value, depth + 1)) return false;
    if (!on_member(key, escaped, value)) return false;
    SkipSpace();
    if (Consume(',')) continue;
    return Consume('}');
  }
}

template <class F>
bool Scanner::Elements(int depth, F&& on_element) {
  if (depth + 1 > kMaxDepth || !Consume('[')) return false;
  SkipSpace();
  if (Consume(']')) return true;
  for (;;) {
    std::string_view value;
    SkipSpace();
    if (!Value(&value, depth + 1)) return false;
    if (!on_element(value)) return false;
    SkipSpace();
    if (Consume(',')) continue;
    return Consume(']');
  }
}

}  // namespace tapwise::json
