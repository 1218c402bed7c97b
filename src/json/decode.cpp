/*
 * Reads single JSON values into C++ variables, as the leaves of the record and list decoding. The
 * text, number and bool readers accept null without touching out, and assign only after the type
 * check, so a failed read keeps the old value.
 */
#include "json/decode.h"

namespace tapwise::json {

base::Status TypeError(Node n, std::string_view want) {
  std::string what = n.kind_name();
  // Adds the literal, so an error shows for instance 1024.5.
  if (n.is_number()) what += " " + std::string(n.raw());
  return base::Fail("cannot unmarshal " + what + " into " + std::string(want));
}

base::Status Read(Node n, std::string& out) {
  if (n.is_null()) return {};
  if (!n.is_string()) return TypeError(n, "string");
  out = n.as_string();
  return {};
}

base::Status Read(Node n, int64_t& out) {
  if (n.is_null()) return {};
  // Non-numbers and numbers that are no int64 both become nullopt and share one error.
  std::optional<int64_t> i = n.is_number() ? n.as_int64() : std::nullopt;
  if (!i) return TypeError(n, "integer");
  out = *i;
  return {};
}

base::Status Read(Node n, bool& out) {
  if (n.is_null()) return {};
  if (!n.is_bool()) return TypeError(n, "bool");
  out = n.as_bool();
  return {};
}

base::Status Read(Node n, double& out) {
  if (n.is_null()) return {};
  std::optional<double> d = n.is_number() ? n.as_double() : std::nullopt;
  if (!d) return TypeError(n, "number");
  out = *d;
  return {};
}

// Null is not skipped here: it replaces what out held.
base::Status Read(Node n, Value& out) {
  auto v = n.ToValue();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

base::Status ReadRaw(Node n, std::string& out) {
  out.assign(n.raw());
  return {};
}

}  // namespace tapwise::json
