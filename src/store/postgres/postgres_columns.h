// The PostgreSQL side of a column table (store/column_table.h): a many-row INSERT text with
// $n placeholders, the parameters of one insertion, and the reading of a row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/column_table.h"
#include "store/postgres/postgres_connection.h"

namespace tapwise::store::postgres {

namespace internal {

inline const ColumnExpression* ExpressionOf(std::span<const ColumnExpression> expressions,
                                            std::string_view column) {
  for (const ColumnExpression& e : expressions) {
    if (e.column == column) return &e;
  }
  return nullptr;
}

}  // namespace internal

// The parameter $n for a column: booleans travel as the integers 1 and 0 and are compared
// with 1.
template <class C>
std::string Placeholder(const C& column, size_t n) {
  const std::string param = "$" + std::to_string(n);
  return column.type == ColumnType::kBoolean ? "(" + param + " = 1)" : param;
}

// The placeholders of the columns an insertion writes, from $first on, comma-separated: the
// values of an INSERT ... SELECT.
template <class Table>
std::string PlaceholderList(const Table& table, size_t first) {
  std::string out;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += Placeholder(column, first++);
  }
  return out;
}

// "c" = $n for each column an insertion writes, from $first on: the SET list of an UPDATE.
template <class Table>
std::string AssignmentList(const Table& table, size_t first) {
  return SetList(table, [&first](const auto& column) { return Placeholder(column, first++); });
}

// INSERT INTO <table> of the columns an insertion writes, for `rows` rows: $1, $2, ... in
// the table's order row after row, but for the columns of `expressions`, which take their
// SQL in every row. The parameters of AddRow, row after row, go with it.
template <class Table>
std::string InsertSQL(std::string_view table_name, const Table& table, size_t rows,
                      std::span<const ColumnExpression> expressions = {}) {
  std::string sql =
      "INSERT INTO " + std::string(table_name) + " (" + InsertedColumnList(table) + ")\nVALUES ";
  size_t param = 0;
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    bool first = true;
    for (const auto& column : table) {
      if (column.take == nullptr) continue;
      if (!first) sql += ", ";
      first = false;
      const ColumnExpression* e = internal::ExpressionOf(expressions, column.name);
      sql += e != nullptr ? std::string(e->sql) : Placeholder(column, ++param);
    }
    sql += ")";
  }
  return sql;
}

// Adds the values of `source` for InsertSQL with the same `expressions`; texts are sent from
// where they lie, so they must outlive the query.
template <class Table>
void AddRow(std::vector<Param>& params, const Table& table,
            const typename Table::value_type::SourceType& source,
            std::span<const ColumnExpression> expressions = {}) {
  for (const auto& column : table) {
    if (column.take == nullptr || internal::ExpressionOf(expressions, column.name) != nullptr) {
      continue;
    }
    params.push_back(column.take(source));
  }
}

// Row `row` of a result whose columns start with SelectList(table).
template <class Table>
base::Result<typename Table::value_type::RowType> ReadColumns(const Rows& rows, int row,
                                                              const Table& table) {
  return ReadRow(table, [&rows, row](int i) { return rows.Text(row, i); });
}

}  // namespace tapwise::store::postgres
