// Typed decoding: filling records from a parsed Document with these reading rules.
//
//  - An object's members are matched to fields by key, exactly if possible, otherwise
//    ignoring ASCII letter case (the first such field in declared order); undeclared members
//    are ignored; when a key repeats, the later member is read over the earlier one.
//  - null leaves texts, numbers, booleans and records as they are, and clears optionals,
//    lists, tables and generic values.
//  - A member of another JSON type fails the whole decoding. Integer fields take only integer
//    literals within int64 (1024.5, 1e3 and "5" fail); generic values take anything, their
//    numbers as doubles.
//
// A record is read by a table of its fields:
//
//   Status Read(json::Node n, Tool& t) {
//     static constexpr json::Field<Tool> kFields[] = {
//         {"name", json::ReadMember<&Tool::Name>},
//         {"input_schema", json::ReadMember<&Tool::InputSchema>},
//     };
//     return json::ReadObject(n, t, kFields);
//   }
//
// ReadMember picks the Read overload for the field's type; records declare their own Read
// next to them (found by argument-dependent lookup), so lists and optionals of records work.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "json/document.h"
#include "json/value.h"

namespace tapwise::json {

// "cannot unmarshal <kind of n> into <want>".
base::Status TypeError(Node n, std::string_view want);

base::Status Read(Node n, std::string& out);
base::Status Read(Node n, int64_t& out);
base::Status Read(Node n, bool& out);
base::Status Read(Node n, double& out);
base::Status Read(Node n, Value& out);
// The exact source text of the member's value, whatever it is (null included).
base::Status ReadRaw(Node n, std::string& out);

template <class T>
base::Status Read(Node n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Read(n, *out);
}

// Elements already present are read over, as a repeated key does.
template <class T>
base::Status Read(Node n, std::vector<T>& out) {
  if (n.is_null()) {
    out.clear();
    return {};
  }
  if (!n.is_array()) return TypeError(n, "array");
  out.resize(n.size());
  size_t i = 0;
  for (Node e : n.elements()) {
    if (auto st = Read(e, out[i++]); !st) return st;
  }
  return {};
}

// A table keyed by text: keys match exactly, members are added to what the table holds.
template <class T, class Compare>
base::Status Read(Node n, std::map<std::string, T, Compare>& out) {
  if (n.is_null()) {
    out.clear();
    return {};
  }
  if (!n.is_object()) return TypeError(n, "object");
  for (Member m : n.members()) {
    T value{};
    if (auto st = Read(m.value, value); !st) return st;
    out.insert_or_assign(m.key.as_string(), std::move(value));
  }
  return {};
}

template <class T>
struct Field {
  std::string_view key;
  base::Status (*read)(Node value, T& out);
};

template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Owner = C;
};

template <auto Ptr>
base::Status ReadMember(Node n, typename MemberPointer<decltype(Ptr)>::Owner& out) {
  return Read(n, out.*Ptr);
}

// A field read by a function of choice, e.g. ReadMemberWith<&Delta::Input, ReadRaw>.
template <auto Ptr, auto Fn>
base::Status ReadMemberWith(Node n, typename MemberPointer<decltype(Ptr)>::Owner& out) {
  return Fn(n, out.*Ptr);
}

template <class T, size_t N>
base::Status ReadObject(Node n, T& out, const Field<T> (&fields)[N]) {
  if (n.is_null()) return {};
  if (!n.is_object()) return TypeError(n, "object");
  std::string scratch;
  for (Member m : n.members()) {
    const std::string_view key = m.key.string_view(scratch);
    const Field<T>* field = nullptr;
    for (const Field<T>& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    for (size_t i = 0; !field && i < N; ++i) {
      if (base::EqualFoldASCII(fields[i].key, key)) field = &fields[i];
    }
    if (!field) continue;
    if (auto st = field->read(m.value, out); !st) return base::Fail(st.error(), field->key);
  }
  return {};
}

// Parses `text` and reads it into a fresh T with Read(Node, T&). The text is parsed in place
// (T keeps copies of what it reads, never views).
template <class T>
base::Result<T> DecodeJSON(std::string_view text) {
  auto doc = Document::ParseInPlace(text);
  if (!doc) return std::unexpected(doc.error());
  T out{};
  if (auto st = Read(doc->root(), out); !st) return base::Fail(st.error(), "json");
  return out;
}

}  // namespace tapwise::json
