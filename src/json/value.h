// A generic decoded JSON tree: objects keyed by text in byte order, arrays, texts,
// numbers, booleans and null. Writing one (json/writer.h) sorts object keys because the map
// already holds them in byte order. A number is a double; one read by the exact parser
// (json/document.h) also keeps its literal, which is what writing it gives back, so a number
// beyond the range of a double (1E400, a 30-digit integer) survives a round trip.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tapwise::json {

class Value;
using Array = std::vector<Value>;

// A number's value (±infinity beyond the range of a double) and the literal it was read from
// ("" for a number made in code). Two numbers are equal when their values are, or, beyond
// the range of a double, when their literals are.
struct Number {
  double value = 0;
  std::string text;
  friend bool operator==(const Number& a, const Number& b) {
    if (std::isfinite(a.value) && std::isfinite(b.value)) return a.value == b.value;
    return a.text == b.text && a.value == b.value;
  }
};
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(Number{d, {}}) {}
  Value(int i) : data_(Number{static_cast<double>(i), {}}) {}
  Value(long i) : data_(Number{static_cast<double>(i), {}}) {}
  Value(long long i) : data_(Number{static_cast<double>(i), {}}) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  double as_number() const { return std::get<Number>(data_).value; }
  // The literal a number was read from; "" for one made in code.
  const std::string& number_text() const { return std::get<Number>(data_).text; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member of an object, or nullptr when this is no object or has no such key.
  const Value* Find(std::string_view key) const {
    if (!is_object()) return nullptr;
    auto it = as_object().find(key);
    return it == as_object().end() ? nullptr : &it->second;
  }
  // Text member, or nullptr when absent or not a text.
  const std::string* FindString(std::string_view key) const {
    const Value* v = Find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

}  // namespace tapwise::json
