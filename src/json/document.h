// A parsed JSON document that keeps what typed decoding needs and a generic value loses: the
// exact source text of every node, object members in order with duplicates, and whether a
// number was written as an integer literal.
//
//   auto doc = Document::Parse(body);           // validates the whole text (RFC 8259)
//   for (auto [key, value] : doc->root().members()) ...
//
// Nodes are cheap views; they stay valid while their Document lives and is not moved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tapwise::json {

// Deepest nesting of arrays and objects accepted by every parser of this library.
inline constexpr int kMaxDepth = 1024;

class Document;

namespace detail {

enum NodeFlags : uint8_t {
  kEscaped = 1,     // string holding at least one backslash escape
  kIntLiteral = 2,  // number without fraction and exponent
  kIntFits = 4,     // integer literal within int64; int_value holds it
  kTrue = 8,        // boolean true
};

struct NodeData {
  uint32_t begin = 0;  // source span [begin, end)
  uint32_t end = 0;
  uint32_t next = 0;   // index of the node after this one's subtree
  uint32_t count = 0;  // elements of an array, members of an object
  int64_t int_value = 0;
  Value::Kind kind = Value::Kind::kNull;
  uint8_t flags = 0;
};

// Parses `text` as one JSON value. With `nodes` null it only validates. Object members are
// stored as a key node followed by the value's subtree.
base::Status ParseNodes(std::string_view text, std::vector<NodeData>* nodes);

// Decodes the inside of a string literal the parser accepted (quotes removed) into `out`:
// escapes resolved, a lone surrogate escape replaced by U+FFFD; other bytes are copied.
void Unescape(std::string_view inside, std::string& out);

}  // namespace detail

class Node;
struct Member;

class ElementIterator {
 public:
  ElementIterator(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  Node operator*() const;
  ElementIterator& operator++();
  bool operator!=(const ElementIterator& o) const { return index_ != o.index_; }

 private:
  const Document* doc_;
  uint32_t index_;
};

class MemberIterator {
 public:
  MemberIterator(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  Member operator*() const;
  MemberIterator& operator++();
  bool operator!=(const MemberIterator& o) const { return index_ != o.index_; }

 private:
  const Document* doc_;
  uint32_t index_;  // the member's key node
};

template <class It>
struct NodeRange {
  It first, last;
  It begin() const { return first; }
  It end() const { return last; }
};

class Node {
 public:
  using Kind = Value::Kind;

  Kind kind() const { return data().kind; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  // "null", "bool", "number", "string", "array" or "object".
  const char* kind_name() const;

  // The exact source text of this value, quotes and white space inside it included.
  std::string_view raw() const;

  bool as_bool() const { return (data().flags & detail::kTrue) != 0; }
  // Number written without fraction and exponent.
  bool is_integer_literal() const { return (data().flags & detail::kIntLiteral) != 0; }
  // The value of an integer literal within int64; nullopt for other numbers.
  std::optional<int64_t> as_int64() const;
  // The number as a double; nullopt when it is too large for one.
  std::optional<double> as_double() const;
  // The text of a string with its escapes decoded (a lone surrogate escape becomes U+FFFD).
  std::string as_string() const;
  // Same as as_string() without a copy when the string holds no escape; `scratch` holds the
  // decoded text otherwise.
  std::string_view string_view(std::string& scratch) const;

  // Elements of an array or members of an object.
  size_t size() const { return data().count; }
  NodeRange<ElementIterator> elements() const;
  NodeRange<MemberIterator> members() const;

  // The generic value: numbers keep their literal beside their double (an infinity beyond
  // the range of one), of two equal keys the later wins. Does not fail.
  base::Result<Value> ToValue() const;

 private:
  friend class Document;
  friend class ElementIterator;
  friend class MemberIterator;
  Node(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const detail::NodeData& data() const;

  const Document* doc_;
  uint32_t index_;
};

struct Member {
  Node key;
  Node value;
};

class Document {
 public:
  // Invalid UTF-8 is replaced (one U+FFFD per bad byte) before parsing, so such text parses.
  static base::Result<Document> Parse(std::string_view text);
  // Like Parse, without copying `text` when it is valid UTF-8: the Document then refers to
  // it, so the caller keeps it alive and unchanged while the Document and its nodes live.
  // Text that needs replacements is copied as Parse does, and spans_source() says so.
  static base::Result<Document> ParseInPlace(std::string_view text);

  Node root() const { return Node(this, 0); }
  std::string_view text() const { return in_place_ ? view_ : std::string_view(owned_); }
  // Whether the spans of the nodes index the text given to ParseInPlace (or Parse) itself,
  // that is, no replacement changed it.
  bool spans_source() const { return spans_source_; }
  const detail::NodeData& data(uint32_t index) const { return nodes_[index]; }

 private:
  std::string owned_;
  std::string_view view_;
  bool in_place_ = false;
  bool spans_source_ = true;
  std::vector<detail::NodeData> nodes_;
};

// Checks that `text` is exactly one JSON value, building nothing. Bytes inside strings are
// not checked for UTF-8.
base::Status Validate(std::string_view text);

inline const detail::NodeData& Node::data() const { return doc_->data(index_); }
inline Node ElementIterator::operator*() const { return Node(doc_, index_); }
inline ElementIterator& ElementIterator::operator++() {
  index_ = doc_->data(index_).next;
  return *this;
}
inline Member MemberIterator::operator*() const {
  return Member{Node(doc_, index_), Node(doc_, index_ + 1)};
}
inline MemberIterator& MemberIterator::operator++() {
  index_ = doc_->data(index_ + 1).next;
  return *this;
}

}  // namespace tapwise::json
