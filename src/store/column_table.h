// A stored table described once for both engines: each column with its name, its type, how
// an insertion takes its value from what was queued (`Source`) and how a read puts its text
// back into the row type (`Row`). The engines generate their INSERT, upsert and UPDATE texts,
// bind the values and read rows from such a table (sqlite/sqlite_columns.h,
// postgres/postgres_columns.h), so a new column is one entry in its table plus the migration
// step that adds it on each engine.
//
// Tables are constexpr arrays of Column; everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tapwise::store {

// kBoolean is bound as the integer 1 or 0 (SQLite's form; PostgreSQL compares it with 1).
enum class ColumnType { kText, kInteger, kReal, kBoolean };

// Whether a read takes NULL in this column (as nullopt) or refuses the row.
enum class Nulls { kRefused, kRead };

// A value as an insertion binds it: SQL NULL, a text (bound where it lies, so it must outlive
// the statement), an integer or a real.
using ColumnValue = std::variant<std::monostate, std::string_view, int64_t, double>;

template <class Source, class Row>
struct Column {
  using SourceType = Source;
  using RowType = Row;

  std::string_view name;  // as the table has it, unquoted
  ColumnType type;
  Nulls nulls;
  // The value an insertion writes; nullptr for a column an insertion leaves to its default
  // (a later update sets it).
  ColumnValue (*take)(const Source&);
  // Puts the column's text (nullopt for NULL, only where nulls is kRead) into the row;
  // nullptr for a column reads do not return.
  void (*put)(Row&, std::optional<std::string_view>);
};

// A column whose value an insertion takes from an SQL expression (such as a sequence's next
// value) instead of a parameter.
struct ColumnExpression {
  std::string_view column;
  std::string_view sql;
};

// A column name as SQL writes it on both engines: quoted, so that names such as "timestamp"
// need no care.
inline std::string QuotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The columns an insertion writes, quoted, comma-separated, in the table's order.
template <class Table>
std::string InsertedColumnList(const Table& table) {
  std::string out;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += QuotedName(column.name);
  }
  return out;
}

// The columns a read returns, in the table's order, each after `qualifier` (such as "r.").
// ReadRow reads them in this order from the first column of a row on.
template <class Table>
std::string SelectList(const Table& table, std::string_view qualifier = "") {
  std::string out;
  for (const auto& column : table) {
    if (column.put == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += std::string(qualifier) + QuotedName(column.name);
  }
  return out;
}

// "c" = <placeholder> for each column an insertion writes, comma-separated: the SET list of
// an UPDATE. `placeholder(column)` gives the value's SQL, called in the table's order.
template <class Table, class Placeholder>
std::string SetList(const Table& table, Placeholder&& placeholder) {
  std::string out;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += QuotedName(column.name) + " = " + placeholder(column);
  }
  return out;
}

// "c" = excluded."c" for each column an insertion writes: the SET list of an upsert that
// writes the new values over the old.
template <class Table>
std::string ExcludedList(const Table& table) {
  return SetList(table, [](const auto& column) { return "excluded." + QuotedName(column.name); });
}

// How many columns an insertion writes.
template <class Table>
int WrittenCount(const Table& table) {
  int count = 0;
  for (const auto& column : table) count += column.take != nullptr ? 1 : 0;
  return count;
}

// The columns of `first` and then of `second`, as one table of the same source and row.
template <class C, size_t N, size_t M>
constexpr std::array<C, N + M> Concat(const std::array<C, N>& first,
                                      const std::array<C, M>& second) {
  std::array<C, N + M> all{};
  for (size_t i = 0; i < N; ++i) all[i] = first[i];
  for (size_t i = 0; i < M; ++i) all[N + i] = second[i];
  return all;
}

// How many columns SelectList selects: a query's own columns after them start here. (This and
// SelectedIndex are not constexpr: under GCC's UndefinedBehaviorSanitizer a function pointer
// compared with nullptr is no constant expression.)
template <class Table>
int SelectedCount(const Table& table) {
  int count = 0;
  for (const auto& column : table) count += column.put != nullptr ? 1 : 0;
  return count;
}

// Where column `name` is in SelectList(table); -1 when reads do not return it.
template <class Table>
int SelectedIndex(const Table& table, std::string_view name) {
  int index = 0;
  for (const auto& column : table) {
    if (column.put == nullptr) continue;
    if (column.name == name) return index;
    ++index;
  }
  return -1;
}

// The row of the columns of SelectList, read with `text_of(i)`: the text of the i-th selected
// column, nullopt for NULL. Error: "column <name> is NULL, not a text" for a NULL in a column
// whose nulls are refused.
template <class Table, class TextOf>
base::Result<typename Table::value_type::RowType> ReadRow(const Table& table, TextOf&& text_of) {
  typename Table::value_type::RowType row{};
  int index = 0;
  for (const auto& column : table) {
    if (column.put == nullptr) continue;
    std::optional<std::string_view> text = text_of(index++);
    if (!text && column.nulls == Nulls::kRefused) {
      return base::Fail("column " + std::string(column.name) + " is NULL, not a text");
    }
    column.put(row, text);
  }
  return row;
}

}  // namespace tapwise::store
