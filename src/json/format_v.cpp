/*
 * Renders a Value as log text in one recursive walk: FormatV owns a single string, and Append adds
 * to its end, calling itself for elements and members. Recursion goes as deep as the value is
 * nested.
 */
#include "json/format_v.h"

#include "json/number.h"

namespace tapwise::json {
namespace {

void Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += FormatNumberV(v.as_number());
      return;
    case Value::Kind::kString:
      // Neither texts nor keys are quoted or escaped, so the text "1" and the number 1 print alike
      // and the output can't be parsed back.
      out += v.as_string();
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        Append(out, member);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatV(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace tapwise::json
