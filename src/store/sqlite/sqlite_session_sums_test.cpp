// The session sums kept by triggers add each row's share as it changes; after any sequence
// of changes they equal the sums of the session's rows taken afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_test_rows.h"
#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

const std::string kKept = "SELECT * FROM session_totals ORDER BY session_id";
// The same sums from the rows themselves, the way the sums were once written on every change.
const std::string kAfresh =
    "SELECT f.session_id, MIN(f.timestamp), MAX(f.timestamp), MAX(f.request_rowid), COUNT(*), "
    "SUM(CASE WHEN f.status_code IS NOT NULL AND (f.status_code < 200 OR f.status_code > 299) "
    "THEN 1 ELSE 0 END), TOTAL(f.input_tokens), TOTAL(f.output_tokens), "
    "TOTAL(f.cache_read_tokens), TOTAL(f.cache_creation_tokens), TOTAL(f.cost_usd), "
    "SUM(CASE WHEN f.cost_usd IS NULL AND f.input_tokens IS NOT NULL THEN 1 ELSE 0 END) "
    "FROM request_facts f WHERE f.session_id IS NOT NULL GROUP BY f.session_id ORDER BY 1";

// The fresh sums, stored in a table shaped like session_totals so that both sides are typed
// alike.
std::vector<std::string> Afresh(Connection& conn) {
  EXPECT_TRUE(
      conn.Exec("DROP TABLE IF EXISTS temp.fresh; CREATE TEMP TABLE fresh AS SELECT * "
                "FROM session_totals WHERE 0; INSERT INTO fresh " +
                kAfresh));
  return RowsOf(conn, "SELECT * FROM temp.fresh ORDER BY session_id");
}

TEST(SessionSumsTest, KeptSumsEqualFreshSumsAfterEveryChange) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/requests.db";
  {
    auto history = Connection::Open(path, Connection::Mode::kReadWriteCreate);
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_TRUE(MigrateHistory(**history, path));
  }
  // The facts and their sums live in a file of their own.
  auto opened = OpenFactsFile(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection& conn = **opened;

  const std::vector<std::pair<const char*, std::string>> steps = {
      {"a request, no answer yet",
       "INSERT INTO request_facts (request_rowid, id, timestamp, session_id) VALUES "
       "(1, 'a', '2025-01-01T10:00:05Z', 's1')"},
      {"an earlier request arriving later",
       "INSERT INTO request_facts (request_rowid, id, timestamp, session_id) VALUES "
       "(2, 'b', '2025-01-01T10:00:01Z', 's1')"},
      {"an answer with tokens and cost",
       "UPDATE request_facts SET status_code = 200, input_tokens = 100, output_tokens = 7, "
       "cache_read_tokens = 3, cache_creation_tokens = 4, cost_usd = 0.25 WHERE id = 'a'"},
      {"an error answer without a price",
       "UPDATE request_facts SET status_code = 529, input_tokens = 10 WHERE id = 'b'"},
      {"the answer replaced",
       "UPDATE request_facts SET input_tokens = 50, cost_usd = 0.5 WHERE id = 'a'"},
      {"a request without a time",
       "INSERT INTO request_facts (request_rowid, id, session_id, input_tokens) VALUES "
       "(3, 'c', 's1', 1)"},
      {"an agent set, the sums unchanged",
       "UPDATE request_facts SET agent = 'Explore' WHERE id = 'c'"},
      {"a second session",
       "INSERT INTO request_facts (request_rowid, id, timestamp, session_id, status_code) VALUES "
       "(4, 'd', '2025-01-01T11:00:00Z', 's2', 500)"},
      {"a row moved to the other session",
       "UPDATE request_facts SET session_id = 's2' WHERE id = 'b'"},
      {"a row's time moved",
       "UPDATE request_facts SET timestamp = '2025-01-01T09:00:00Z' WHERE id = 'a'"},
      {"a request without a session",
       "INSERT INTO request_facts (request_rowid, id) VALUES (5, 'e')"},
      {"a session given later", "UPDATE request_facts SET session_id = 's3' WHERE id = 'e'"},
      // A whole session at once, as a clear deletes them (the history is only ever cleared
      // whole, so a session never loses some of its rows).
      {"a session's rows deleted", "DELETE FROM request_facts WHERE session_id = 's2'"},
      {"an upsert of a row's request side",
       "INSERT INTO request_facts (request_rowid, id, timestamp, session_id) VALUES "
       "(3, 'c', '2025-01-01T10:00:09Z', 's1') ON CONFLICT(request_rowid) DO UPDATE SET "
       "timestamp = excluded.timestamp, session_id = excluded.session_id"},
  };
  for (const auto& [what, sql] : steps) {
    SCOPED_TRACE(what);
    auto st = conn.Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
    EXPECT_EQ(RowsOf(conn, kKept), Afresh(conn));
  }
  EXPECT_EQ(RowsOf(conn, "SELECT session_id FROM session_totals ORDER BY 1"),
            (std::vector<std::string>{"s1|", "s3|"}));
}

}  // namespace
}  // namespace tapwise::store::sqlite
