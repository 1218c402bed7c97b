// For tests of the SQLite store: every row a query returns, its columns as texts joined by
// '|' ("NULL" for NULL), so that tables compare as vectors of lines; and a client's request
// of one session to record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/request_log.h"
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

// A request of session `session` with `body`, at second `second` (0-9) of a minute.
inline model::RequestLog SessionRequest(const std::string& id, const std::string& session,
                                        const std::string& body, int second) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = "2025-01-01T10:00:0" + std::to_string(second) + "Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {session}}};
  r.Body = body;
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.UserAgent = "cli";
  r.ContentType = "application/json";
  return r;
}

}  // namespace tapwise::store::sqlite
