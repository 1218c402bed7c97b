// A validating JSON scanner over text held in memory, made for the log reader: it checks a
// line exactly as the record decoder must (JSON grammar, string escapes, nesting limit) and
// hands out the raw text of values without building a tree. Invalid UTF-8 inside strings
// is accepted here; decoding a string replaces it.
#pragma once

#include <string>
#include <string_view>

#include "json/document.h"

namespace tapwise::conversations {

// Deepest nesting of arrays and objects that a line may have: the limit of the JSON library,
// so that every accepted message can be written out again.
inline constexpr int kMaxJSONDepth = json::kMaxDepth;

class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  // The next byte, or -1 at the end.
  int Peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  bool Consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A string token at the current position, quotes included. *escaped tells whether it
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
  bool Number();
  bool Literal(std::string_view word);
  // After the opening quote: to just past the closing quote.
  bool StringBody(bool* escaped);
  bool MemberKey();

  const char* p_;
  const char* end_;
};

// The text of a string token (quotes included): escapes resolved, an unpaired surrogate
// escape and every byte of invalid UTF-8 replaced by U+FFFD.
std::string DecodeJSONString(std::string_view token);

// Whether a key (the decoded text) equals `lower_name`, an ASCII lower-case name, without
// regard to letter case under Unicode simple folding (so "ſ" matches "s" and the Kelvin
// sign matches "k").
bool KeyFoldEquals(std::string_view key, std::string_view lower_name);

template <class F>
bool JSONScanner::Members(int depth, F&& on_member) {
  if (depth + 1 > kMaxJSONDepth || !Consume('{')) return false;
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
bool JSONScanner::Elements(int depth, F&& on_element) {
  if (depth + 1 > kMaxJSONDepth || !Consume('[')) return false;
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

}  // namespace tapwise::conversations
