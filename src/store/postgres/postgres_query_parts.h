// Pieces the PostgreSQL session queries and stats share: a WHERE clause built with its
// bound values, and the reading of nullable cells.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres/postgres_connection.h"

namespace tapwise::store::postgres {

// A query's conditions and their values; the texts live here while the query runs.
struct Condition {
  std::string where;
  std::vector<std::string> texts;
  size_t first = 1;  // the number of the first placeholder

  // Adds "test" with $? standing for the next placeholder (or naming it already).
  void Add(const std::string& test, std::string value) {
    std::string t = test;
    if (const size_t at = t.find("$?"); at != std::string::npos) t.replace(at, 2, Next());
    Add(t);
    texts.push_back(std::move(value));
  }
  void Add(const std::string& test) {
    where += where.empty() ? " WHERE " : " AND ";
    where += test;
  }
  std::vector<Param> Params() const {
    std::vector<Param> params;
    for (const std::string& t : texts) params.emplace_back(std::string_view(t));
    return params;
  }
  std::string Next() const { return "$" + std::to_string(first + texts.size()); }
};

// The smallest text greater than every text that starts with `prefix`, or "" when none is.
inline std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

inline std::optional<int64_t> OptInt(const Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return std::nullopt;
  return rows.Int64(r, c);
}
inline std::string Str(const Rows& rows, int r, int c) {
  return std::string(rows.Text(r, c).value_or(""));
}
inline double Real(const Rows& rows, int r, int c) {
  const std::string text = Str(rows, r, c);
  return text.empty() ? 0 : std::strtod(text.c_str(), nullptr);
}

}  // namespace tapwise::store::postgres
