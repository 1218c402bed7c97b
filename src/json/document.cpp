/*
 * Turns the flat node table of a parsed document into usable values. Parse and ParseInPlace choose
 * which text the document refers to, then ParseNodes fills the table with offsets into that text.
 * A Node is an index into the table: raw() cuts out its span, and the conversions build on that
 * span and the node's flags. Decoding repeats none of the parser's syntax checks, so it must be
 * given only text the parser accepted.
 */
#include "json/document.h"

#include <cmath>

#include "json/number.h"
#include "json/utf8.h"

namespace tapwise::json {
namespace {

// Needs four readable hex digits at p; a character outside 0-9 and a-f is taken as A-F without a
// check. "20AC" grows as 0x2, 0x20, 0x20A, 0x20AC.
uint32_t Hex4(const char* p) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    r <<= 4;
    if (c >= '0' && c <= '9')
      r |= c - '0';
    else if (c >= 'a' && c <= 'f')
      r |= c - 'a' + 10;
    else
      r |= c - 'A' + 10;
  }
  return r;
}

}  // namespace

namespace detail {

void Unescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s, i);
      break;
    }
    out.append(s, i, slash - i);
    // A character follows here because an accepted literal cannot end in a lone backslash.
    const char c = s[slash + 1];
    i = slash + 2;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t r = Hex4(s.data() + i);
        i += 4;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // Only a high surrogate followed by an escaped low one makes a pair; anything else
          // is replaced and the next escape is read on its own.
          if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const uint32_t low = Hex4(s.data() + i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        }
        AppendRune(out, r);
        break;
      }
      default:
        out += c;
        break;  // '"', '\\', '/'
    }
  }
}

}  // namespace detail

const char* Node::kind_name() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

std::string_view Node::raw() const {
  const auto& d = data();
  return doc_->text().substr(d.begin, d.end - d.begin);
}

std::optional<int64_t> Node::as_int64() const {
  if (!(data().flags & detail::kIntFits)) return std::nullopt;
  return data().int_value;
}

std::optional<double> Node::as_double() const {
  const auto& d = data();
  // An int64 has no negative zero, so casting the 0 stored for "-0" would lose the sign; zeros
  // therefore go through the literal. The cast may round large values: 9223372036854775807 becomes
  // 9223372036854775808.
  if ((d.flags & detail::kIntFits) && d.int_value != 0) return static_cast<double>(d.int_value);
  return ParseNumber(raw());  // also keeps the sign of "-0"
}

std::string Node::as_string() const {
  std::string out;
  std::string_view v = string_view(out);
  // Without escapes the view points into the document and must be copied; otherwise it already
  // refers to out, and nothing is left to do.
  if (v.data() != out.data()) out.assign(v);
  return out;
}

// Call it on string nodes only, since the first and last characters are dropped as quotes. The
// view lasts no longer than the document's text or, after decoding, the unchanged scratch.
std::string_view Node::string_view(std::string& scratch) const {
  std::string_view inner = raw();
  inner = inner.substr(1, inner.size() - 2);
  if (!(data().flags & detail::kEscaped)) return inner;
  detail::Unescape(inner, scratch);
  return scratch;
}

// Children follow their parent directly and next skips a subtree. For [1,[2],3] the array is node
// 0 with next 5, and the iterator visits 1, 2 and 4. An empty array has next equal to index_ + 1,
// which gives an empty range.
NodeRange<ElementIterator> Node::elements() const {
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, data().next)};
}

NodeRange<MemberIterator> Node::members() const {
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, data().next)};
}

// Recurses once per nesting level, so the parser's depth limit also bounds the stack used here.
base::Result<Value> Node::ToValue() const {
  switch (kind()) {
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value(as_bool());
    case Kind::kNumber: {
      // Beyond the range of a double the value is an infinity; the literal keeps the number.
      std::optional<double> d = as_double();
      const double value = d ? *d : (raw().starts_with('-') ? -HUGE_VAL : HUGE_VAL);
      return Value(json::Number{value, std::string(raw())});
    }
    case Kind::kString:
      return Value(as_string());
    case Kind::kArray: {
      Array items;
      items.reserve(size());
      for (Node e : elements()) {
        auto v = e.ToValue();
        if (!v) return std::unexpected(std::move(v.error()));
        items.push_back(std::move(*v));
      }
      // Built in place: a temporary Value moved into the result trips GCC 12's
      // -Wmaybe-uninitialized inside std::variant.
      return base::Result<Value>(std::in_place, std::move(items));
    }
    case Kind::kObject: {
      Object object;
      for (Member m : members()) {
        auto v = m.value.ToValue();
        if (!v) return std::unexpected(std::move(v.error()));
        object.insert_or_assign(m.key.as_string(), std::move(*v));
      }
      return base::Result<Value>(std::in_place, std::move(object));
    }
  }
  return Value();
}

base::Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  doc.owned_ = ScrubUTF8(text);
  // A replacement turns one bad byte into the three bytes of U+FFFD, so the sizes are equal
  // exactly when nothing was replaced.
  doc.spans_source_ = doc.owned_.size() == text.size();
  if (auto st = detail::ParseNodes(doc.owned_, &doc.nodes_); !st) {
    return std::unexpected(st.error());
  }
  // Moving the document out is harmless to its spans: they are offsets, and text() makes its view
  // of owned_ anew on each call.
  return doc;
}

base::Result<Document> Document::ParseInPlace(std::string_view text) {
  if (!IsValidUTF8(text)) return Parse(text);
  Document doc;
  doc.view_ = text;
  doc.in_place_ = true;
  if (auto st = detail::ParseNodes(text, &doc.nodes_); !st) return std::unexpected(st.error());
  return doc;
}

base::Status Validate(std::string_view text) { return detail::ParseNodes(text, nullptr); }

}  // namespace tapwise::json
