// The PostgreSQL side of a column table (store/column_table.h): a many-row INSERT text with
// $n placeholders, statements over a VALUES list of many rows, the parameters of one
// insertion, and the reading of a row.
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

// A column of a VALUES list that feeds a statement (the rows joined with other tables before
// they are written): its name in the list's alias and the kind of its parameters.
struct ValuesColumn {
  std::string name;
  ColumnType type;
};

// The columns an insertion writes, as columns of a VALUES list.
template <class Table>
std::vector<ValuesColumn> ValuesColumns(const Table& table) {
  std::vector<ValuesColumn> out;
  for (const auto& column : table) {
    if (column.take != nullptr) out.push_back({std::string(column.name), column.type});
  }
  return out;
}

// The value of `column` as the statement reads it from the VALUES list `v`: booleans, which
// travel as the integers 1 and 0, are compared with 1.
template <class C>
std::string ValueOf(const C& column, std::string_view v) {
  const std::string value = std::string(v) + "." + QuotedName(column.name);
  return column.type == ColumnType::kBoolean ? "(" + value + " = 1)" : value;
}

// ValueOf(v) of each column an insertion writes, comma-separated: the SELECT list of an
// INSERT ... SELECT from a VALUES list.
template <class Table>
std::string ValuesSelectList(const Table& table, std::string_view v) {
  std::string out;
  for (const auto& column : table) {
    if (column.take == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += ValueOf(column, v);
  }
  return out;
}

// "c" = ValueOf(v) for each column an insertion writes: the SET list of an UPDATE ... FROM a
// VALUES list.
template <class Table>
std::string ValuesSetList(const Table& table, std::string_view v) {
  return SetList(table, [v](const auto& column) { return ValueOf(column, v); });
}

// A statement over many rows of parameters: `head`, then "(VALUES <rows>) AS v(<columns>)",
// then `tail`. Each parameter is cast to its column's type, so that a column whose rows are
// all NULL keeps its type.
struct ValuesStatement {
  std::string head;
  std::vector<ValuesColumn> columns;
  std::string tail;

  // The text for `rows` rows, the parameters $1, $2, ... row after row.
  std::string SQL(size_t rows) const {
    std::string names;
    for (const ValuesColumn& column : columns) {
      names += (names.empty() ? "" : ", ") + QuotedName(column.name);
    }
    std::string sql = head + "(VALUES ";
    size_t param = 0;
    for (size_t r = 0; r < rows; ++r) {
      sql += r == 0 ? "(" : ", (";
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) sql += ", ";
        sql += "$" + std::to_string(++param) + "::" + std::string(ValuesType(columns[c].type));
      }
      sql += ")";
    }
    return sql + ") AS v(" + names + ")" + tail;
  }

 private:
  static std::string_view ValuesType(ColumnType type) {
    switch (type) {
      case ColumnType::kText:
        return "text";
      case ColumnType::kReal:
        return "double precision";
      case ColumnType::kInteger:
      case ColumnType::kBoolean:
        return "bigint";
    }
    return "text";
  }
};

// Row `row` of a result whose columns start with SelectList(table).
template <class Table>
base::Result<typename Table::value_type::RowType> ReadColumns(const Rows& rows, int row,
                                                              const Table& table) {
  return ReadRow(table, [&rows, row](int i) { return rows.Text(row, i); });
}

}  // namespace tapwise::store::postgres
