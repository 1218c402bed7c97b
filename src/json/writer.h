// The JSON writer of the whole system. Output is compact; inside strings ", \ and control
// characters are escaped (\n, \r, \t, otherwise \u00XX), so are <, > and & (\u003c, \u003e,
// \u0026) and U+2028, U+2029; invalid UTF-8 becomes \ufffd. Numbers use the shortest form that
// reads back to the same double, plain for magnitudes in [1e-6, 1e21), exponent outside.
//
//   Writer w;
//   w.BeginObject(); w.Key("model"); w.String(m); w.EndObject();
//   std::string json = w.Take();
//
// A value that JSON cannot hold (NaN, an infinity, Raw text that is not JSON) is written as
// null and marks the writer failed; status() reports the first such error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tapwise::json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Number(double d);
  void Int(int64_t i);
  void Bool(bool b);
  void Null();
  // A valid JSON text, compacted: insignificant white space removed, strings escaped as
  // above, key order and number spelling kept as written.
  void Raw(std::string_view raw_json);
  // A generic value; object keys come out in byte order.
  void Write(const Value& v);
  void Write(const Array& items);
  void Write(const Object& members);

  // Makes room for `bytes` more, so that a text whose size is known beforehand is written
  // without growing (and copying) the buffer on the way.
  void Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  const base::Status& status() const { return status_; }

 private:
  void Separate() {
    if (need_comma_) out_ += ',';
  }
  void Fail(std::string message);

  std::string out_;
  bool need_comma_ = false;
  base::Status status_;
};

// At least as many bytes as String(text) or Raw(text) writes, quotes and separator included:
// every byte that the escaping may change counts as six.
size_t EscapedSizeBound(std::string_view text);

// Compact JSON of a generic value (NaN and infinities come out as null).
std::string Encode(const Value& v);

// A JSON string literal of `s`, quotes included, with the escaping above.
std::string Quote(std::string_view s);

// Appends the escaped inside of a string literal (no quotes).
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace tapwise::json
