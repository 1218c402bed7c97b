// The parameters of a statement built up value by value or from a column table, for
// statements with many optional values (the request facts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/column_table.h"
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
  // Adds the value of each column of `table` that an insertion writes, taken from `source`
  // and copied: `source` may go once this returns.
  template <class Table>
  Params& Columns(const Table& table, const typename Table::value_type::SourceType& source) {
    for (const auto& column : table) {
      if (column.take == nullptr) continue;
      const ColumnValue value = column.take(source);
      if (const auto* text = std::get_if<std::string_view>(&value)) {
        texts_.emplace_back(*text);
        params_.emplace_back(kTextMarker);
      } else if (const auto* number = std::get_if<int64_t>(&value)) {
        params_.emplace_back(*number);
      } else if (const auto* real = std::get_if<double>(&value)) {
        params_.emplace_back(*real);
      } else {
        params_.emplace_back(std::monostate());
      }
    }
    return *this;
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
