// For tests of the SQLite store: every row a query returns, its columns as texts joined by
// '|' ("NULL" for NULL), so that tables compare as vectors of lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

inline std::vector<std::string> RowsOf(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return out;
    std::string line;
    for (int c = 0; c < stmt->ColumnCount(); ++c) {
      line += (stmt->IsNull(c) ? "NULL" : std::string(stmt->Text(c).value_or(""))) + "|";
    }
    out.push_back(line);
  }
}

}  // namespace tapwise::store::sqlite
