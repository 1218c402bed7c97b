#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/document.h"
#include "json/number.h"
#include "json/scan.h"
#include "json/utf8.h"

namespace tapwise::json {
namespace {

// The escaped form of every ASCII byte that has one.
struct EscapeTable {
  char text[128][7] = {};
  unsigned char size[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 128; ++c) {
      const bool needed = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
      if (!needed) continue;
      const char* hex = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      for (int i = 0; i < 6; ++i) text[c][i] = u[i];
      size[c] = 6;
    }
    const char shorts[][2] = {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& [c, letter] : shorts) {
      text[static_cast<int>(c)][0] = '\\';
      text[static_cast<int>(c)][1] = letter;
      size[static_cast<int>(c)] = 2;
    }
  }
};
constexpr EscapeTable kEscapes;

inline void AppendEscapedByte(std::string& out, unsigned char c) {
  out.append(kEscapes.text[c], kEscapes.size[c]);
}

bool IsValid(std::string_view s) {
  // Short texts are mostly ASCII; spare them the dispatch of the vectorised check.
  if (s.size() < 32) {
    bool ascii = true;
    for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return true;
  }
  return IsValidUTF8(s);
}

// Escaping of valid UTF-8 text: only the bytes found by FindEscapeSpecial can change.
void EscapeValid(std::string& out, std::string_view s, bool raw_string) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* q = detail::FindEscapeSpecial(p, end);
    out.append(p, q);
    if (q == end) return;
    const auto c = static_cast<unsigned char>(*q);
    if (c == 0xE2) {
      if (end - q >= 3 && static_cast<unsigned char>(q[1]) == 0x80 &&
          (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9)) {
        out += static_cast<unsigned char>(q[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        p = q + 3;
      } else {
        out += *q;
        p = q + 1;
      }
    } else if (raw_string && c == '\\') {
      out.append(q, 2);  // an escape pair stays as written
      p = q + 2;
    } else {
      AppendEscapedByte(out, c);
      p = q + 1;
    }
  }
}

// Copies `s` with the escaping rules. With `raw_string` set the text is the inside of a
// literal from valid JSON: its escapes are kept as written and only <, >, &, U+2028, U+2029
// and invalid UTF-8 change.
void Escape(std::string& out, std::string_view s, bool raw_string) {
  if (IsValid(s)) {
    EscapeValid(out, s, raw_string);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : MultiByteLength(p + i, n - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Each valid sequence (or escape pair) goes through the fast path on its own.
    size_t take = raw_string && p[i] == '\\' ? 2 : len;
    EscapeValid(out, s.substr(i, take), raw_string);
    i += take;
  }
}

// Compacts validated JSON text, escaping inside strings.
void AppendCompact(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (;;) {
      j = detail::FindStringSpecial(s.data() + j, s.data() + s.size()) - s.data();
      if (s[j] == '"') break;
      j += 2;  // validated text: only escape pairs stop the scan inside a string
    }
    out += '"';
    Escape(out, s.substr(i + 1, j - i - 1), /*raw_string=*/true);
    out += '"';
    i = j + 1;
  }
}

// Whether validated JSON text already reads as AppendCompact would write it: no white space
// between tokens and strings of valid UTF-8 without anything to escape (<, >, &, U+2028,
// U+2029). Our own writer's output is such text.
bool IsCompactAndEscaped(std::string_view s) {
  // Structural bytes are ASCII, so the strings are valid exactly when the whole text is.
  if (!IsValid(s)) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
    if (c != '"') continue;
    for (;;) {  // inside a string literal: it ends before `end` in validated text
      const char* q = detail::FindEscapeSpecial(p, end);
      if (q == end) return false;
      const auto b = static_cast<unsigned char>(*q);
      if (b == '"') {
        p = q + 1;
        break;
      }
      if (b == '\\') {
        p = q + 2;  // an escape pair stays as written
      } else if (b == 0xE2) {
        if (end - q >= 3 && static_cast<unsigned char>(q[1]) == 0x80 &&
            (static_cast<unsigned char>(q[2]) == 0xA8 ||
             static_cast<unsigned char>(q[2]) == 0xA9)) {
          return false;
        }
        p = q + 1;
      } else {
        return false;  // <, > or &
      }
    }
  }
  return true;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) { Escape(out, s, false); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s);
  out += '"';
  return out;
}

void Writer::Fail(std::string message) {
  if (status_) status_ = base::Fail(std::move(message));
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  out_ += '"';
  AppendEscaped(out_, key);
  out_ += "\":";
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  out_ += '"';
  AppendEscaped(out_, s);
  out_ += '"';
  need_comma_ = true;
}

void Writer::Number(double d) {
  if (!std::isfinite(d)) {
    Fail("json: unsupported value: " + FormatNumberV(d));
    Null();
    return;
  }
  Separate();
  AppendJSONNumber(out_, d);
  need_comma_ = true;
}

void Writer::Int(int64_t i) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

size_t EscapedSizeBound(std::string_view text) {
  size_t special = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    special += static_cast<size_t>(c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' ||
                                   c == '>' || c == '&');
  }
  return text.size() + 5 * special + 3;
}

void Writer::Raw(std::string_view raw_json) {
  if (auto st = Validate(raw_json); !st) {
    Fail("json: invalid raw JSON text: " + st.error().message());
    Null();
    return;
  }
  Separate();
  if (IsCompactAndEscaped(raw_json)) {
    out_.append(raw_json);
  } else {
    out_.reserve(out_.size() + raw_json.size());  // the compact text is about as long
    AppendCompact(out_, raw_json);
  }
  need_comma_ = true;
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      return;
    case Value::Kind::kBool:
      Bool(v.as_bool());
      return;
    case Value::Kind::kNumber:
      // A number read from JSON text goes back out as it was written.
      if (v.number_text().empty()) {
        Number(v.as_number());
      } else {
        Raw(v.number_text());
      }
      return;
    case Value::Kind::kString:
      String(v.as_string());
      return;
    case Value::Kind::kArray:
      Write(v.as_array());
      return;
    case Value::Kind::kObject:
      Write(v.as_object());
      return;
  }
}

void Writer::Write(const Array& items) {
  BeginArray();
  for (const Value& e : items) Write(e);
  EndArray();
}

void Writer::Write(const Object& members) {
  BeginObject();
  for (const auto& [key, member] : members) {
    Key(key);
    Write(member);
  }
  EndObject();
}

std::string Encode(const Value& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

}  // namespace tapwise::json
