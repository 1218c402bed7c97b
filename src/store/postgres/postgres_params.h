// The parameters of a statement built up value by value, for statements with many optional
// values (the request facts).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/postgres/postgres_connection.h"

namespace tapwise::store::postgres {

// The parameters of one statement; empty texts and absent numbers become NULL. The texts
// are kept here while the statement runs.
class Params {
 public:
  // How many values were added.
  size_t size() const { return params_.size(); }

  Params& Text(std::string v) {
    if (v.empty()) {
      params_.emplace_back(std::monostate());
    } else {
      texts_.push_back(std::move(v));
      params_.emplace_back(kTextMarker);
    }
    return *this;
  }
  Params& Int(std::optional<int64_t> v) {
    if (v) {
      params_.emplace_back(*v);
    } else {
      params_.emplace_back(std::monostate());
    }
    return *this;
  }
  Params& Real(std::optional<double> v) {
    if (!v) return Text("");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return Text(buf);
  }
  // Adds the values of another, after these.
  Params& Append(const Params& other) {
    params_.insert(params_.end(), other.params_.begin(), other.params_.end());
    texts_.insert(texts_.end(), other.texts_.begin(), other.texts_.end());
    return *this;
  }
  // The parameters, texts pointing into this object (which must not change meanwhile).
  std::vector<Param> Bound() const {
    std::vector<Param> out = params_;
    size_t next = 0;
    for (Param& p : out) {
      if (auto* s = std::get_if<std::string_view>(&p); s && s->data() == kTextMarker.data()) {
        p = std::string_view(texts_[next++]);
      }
    }
    return out;
  }

 private:
  static constexpr std::string_view kTextMarker = "\x01";
  std::vector<Param> params_;
  std::vector<std::string> texts_;
};

}  // namespace tapwise::store::postgres
