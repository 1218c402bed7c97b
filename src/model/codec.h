// Generic entry points of the record codecs. Every record T of this folder has
//   base::Status Read(json::Node, T&)          reading rules of json/decode.h
//   void Write(json::Writer&, const T&)        keys in field order, omission rules per field
// next to its definition; Decode and Encode below work for all of them.
//
//   auto req = model::Decode<model::AnthropicRequest>(body);
//   auto text = model::Encode(*req);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/decode.h"
#include "json/writer.h"

namespace tapwise::model {

template <class T>
base::Result<T> Decode(std::string_view text) {
  return json::DecodeJSON<T>(text);
}

// Fails only when a value cannot be written as JSON (a NaN or an infinity placed into a
// number, a raw JSON field holding text that is not JSON).
template <class T>
base::Result<std::string> Encode(const T& value) {
  json::Writer w;
  Write(w, value);
  if (!w.status()) return std::unexpected(w.status().error());
  return w.Take();
}

inline void Write(json::Writer& w, const std::string& s) { w.String(s); }

template <class T>
void WriteList(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) Write(w, item);
  w.EndArray();
}

}  // namespace tapwise::model
