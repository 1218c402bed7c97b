// SessionQueries over the request facts of a SQLite store (sqlite_facts_sql.h). Reads on
// reader connections of the pool; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/session_queries.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_pool.h"

namespace tapwise::store::sqlite {

class SQLiteSessionQueries final : public SessionQueries {
 public:
  explicit SQLiteSessionQueries(ConnectionPool& pool) : pool_(pool) {}

  base::Result<Page<SessionSummary>> ListSessions(const SessionFilter& filter) override;
  base::Result<std::vector<RequestFactsRow>> SessionRequests(const std::string& id) override;
  base::Result<Page<std::string>> FindRequests(const RequestFilter& filter) override;
  base::Result<std::map<std::string, RequestFactsRow>> FactsOf(
      const std::vector<std::string>& ids) override;
  base::Result<std::map<std::string, std::string>> SearchSnippets(
      const std::string& q, const std::vector<std::string>& ids) override;
  base::Result<Stats> GetStats(const std::string& since, const std::string& user) override;

 private:
  ConnectionPool& pool_;
};

// A full-text query in FTS5 syntax that matches rows holding every word of `text`: each
// blank-separated word becomes a quoted phrase (quotes inside doubled), so no input can
// change the query's meaning or make it fail. "" when the text has no word.
std::string FullTextQuery(std::string_view text);

// The columns of kFactsColumns as a row.
RequestFactsRow ReadFactsRow(const Statement& row);
inline const std::string kFactsColumns =
    "f.id, f.timestamp, f.model, f.session_id, f.agent, f.parent_tool_use_id, f.preview, "
    "f.status_code, f.ttfb_ms, f.total_ms, f.stop_reason, f.input_tokens, f.output_tokens, "
    "f.cache_read_tokens, f.cache_creation_tokens, f.cache_creation_5m_tokens, "
    "f.cache_creation_1h_tokens, f.cost_usd, f.upstream_request_id, f.message_id, "
    "f.request_rowid, f.original_model, f.user_agent, f.is_streaming, f.user_name, "
    "f.failure_reason";

// A value bound to a placeholder: a text or an integer.
struct SqlValue {
  SqlValue(std::string t) : text(std::move(t)) {}
  SqlValue(int64_t n) : is_int(true), number(n) {}
  bool is_int = false;
  std::string text;
  int64_t number = 0;
};
using SqlValues = std::vector<SqlValue>;

// Binds the values to the placeholders in order.
base::Status BindAll(Statement& stmt, const SqlValues& values);

}  // namespace tapwise::store::sqlite
