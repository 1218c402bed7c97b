// SessionQueries over the request facts of the PostgreSQL store (postgres_facts_sql.h): the
// same answers as the SQLite store's, grouped, searched, paged and totalled by the server.
// Each read borrows a pooled connection; thread-safe.
#pragma once

#include "store/postgres/postgres_pool.h"
#include "store/session_queries.h"

namespace tapwise::store::postgres {

class PostgresSessionQueries final : public SessionQueries {
 public:
  explicit PostgresSessionQueries(ConnectionPool& pool) : pool_(pool) {}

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

}  // namespace tapwise::store::postgres
