#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/document.h"
#include "json/number.h"
#include "json/utf8.h"

namespace tapwise::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte below 0x80: 0 copy as is, 1 escape.
struct EscapeTable {
  bool escape[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<int>('"')] = escape[static_cast<int>('\\')] = true;
    escape[static_cast<int>('<')] = escape[static_cast<int>('>')] = true;
    escape[static_cast<int>('&')] = true;
  }
};
constexpr EscapeTable kEscape;

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Copies s[i...] with the escaping rules. With `raw_string` set the text is the inside of a
// literal from valid JSON: its escapes are kept as written and only <, >, &, U+2028, U+2029
// and invalid UTF-8 change.
void Escape(std::string& out, std::string_view s, bool raw_string) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending unchanged bytes
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!kEscape.escape[c]) {
        ++i;
        continue;
      }
      if (raw_string && (c == '"' || c == '\\' || c < 0x20)) {
        i += c == '\\' ? 2 : 1;  // an escape pair stays as written
        continue;
      }
      flush();
      AppendEscapedByte(out, c);
      run = ++i;
      continue;
    }
    const size_t len = MultiByteLength(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    i += len;
  }
  flush();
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
    while (s[j] != '"') j += s[j] == '\\' ? 2 : 1;
    out += '"';
    Escape(out, s.substr(i + 1, j - i - 1), /*raw_string=*/true);
    out += '"';
    i = j + 1;
  }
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

void Writer::Raw(std::string_view raw_json) {
  if (auto st = Validate(raw_json); !st) {
    Fail("json: invalid raw JSON text: " + st.error().message());
    Null();
    return;
  }
  Separate();
  AppendCompact(out_, raw_json);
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
      Number(v.as_number());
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
