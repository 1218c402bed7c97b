// The SQLite side of a column table (store/column_table.h): the INSERT text with ?
// placeholders, the binding of one insertion's values, and the reading of a row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "store/column_table.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// INSERT INTO <table> of the columns an insertion writes, one ? each, in the table's order,
// after the columns of `leading` (such as the rowid), whose values are their SQL.
template <class Table>
std::string InsertSQL(std::string_view table_name, const Table& table,
                      std::span<const ColumnExpression> leading = {}) {
  std::string columns;
  std::string values;
  for (const ColumnExpression& e : leading) {
    columns += QuotedName(e.column) + ", ";
    values += std::string(e.sql) + ", ";
  }
  bool first = true;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    values += first ? "?" : ", ?";
    first = false;
  }
  return "INSERT INTO " + std::string(table_name) + " (" + columns + InsertedColumnList(table) +
         ")\nVALUES (" + values + ")";
}

// "c" = ? for each column an insertion writes: the SET list of an UPDATE.
template <class Table>
std::string AssignmentList(const Table& table) {
  return SetList(table, [](const auto&) { return std::string("?"); });
}

// Binds the values of `source` to the placeholders from `first` on (a statement of InsertSQL
// or AssignmentList), texts in place: they must stay unchanged until the statement is reset.
// Booleans go as 1 or 0.
template <class Table>
base::Status BindColumns(Statement& stmt, const Table& table,
                         const typename Table::value_type::SourceType& source, int first = 1) {
  int index = first;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    const ColumnValue value = column.take(source);
    base::Status bound;
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      bound = stmt.BindTextInPlace(index, *text);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      bound = stmt.BindInt64(index, *number);
    } else if (const auto* real = std::get_if<double>(&value)) {
      bound = stmt.BindDouble(index, *real);
    } else {
      bound = stmt.BindNull(index);
    }
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// The current row of a statement whose columns start with SelectList(table).
template <class Table>
base::Result<typename Table::value_type::RowType> ReadColumns(const Statement& stmt,
                                                              const Table& table) {
  return ReadRow(table, [&stmt](int i) { return stmt.Text(i); });
}

}  // namespace tapwise::store::sqlite
