// The summaries the PostgreSQL store keeps ahead of time, so that the session listing and
// the stats read a few thousand rows instead of every request's facts:
//
//   session_totals       one row per session: its first and last time, counts, tokens, cost
//   session_users        who sent requests in which session, for the listing of one user
//   request_day_totals   counts, tokens and cost per (day, user, model, agent)
//   request_day_latency  how many successful requests took each number of milliseconds, in
//                        total (kind 0) and to the first byte (kind 1), per (day, user, model,
//                        agent): the percentiles are counted off these exactly
//
// The day is the date part of the stored time (its first ten characters); model and agent
// are '' where unknown, as the stats show them. Their texts compare byte by byte ("C"), which
// keeps grouping and sorting them cheap. Statement-level triggers over the changed
// rows of request_facts keep them: a batch of rows is one update of each summary. Every
// changed row counts once with sign +1 (its new state) or -1 (its old state).
#pragma once

#include <string>

namespace tapwise::store::postgres {

namespace summary_sql {

// What the summaries read of request_facts and what they count as an error or a success,
// as of one schema version: from version 9 a failed request (failure_reason set) is an error
// whatever its status, and its times are left out of the latencies.
struct Counting {
  std::string columns;
  std::string is_error;
  std::string is_ok;
};

inline const std::string kBaseColumns =
    "id, seq, \"timestamp\", user_name, model, agent, session_id, status_code, ttfb_ms, "
    "total_ms, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd";
inline const std::string kStatusError =
    "(status_code IS NOT NULL AND (status_code < 200 OR status_code > 299))";
inline const Counting kCountingV6{kBaseColumns, kStatusError, "status_code BETWEEN 200 AND 299"};
inline const Counting kCountingV9{kBaseColumns + ", failure_reason",
                                  "(failure_reason IS NOT NULL OR " + kStatusError + ")",
                                  "(failure_reason IS NULL AND status_code BETWEEN 200 AND 299)"};

// The changed rows of a statement, as `changed` with their sign.
inline std::string Changed(const std::string& source) {
  return "WITH changed AS (" + source + ")\n";
}
inline std::string Signed(const Counting& c, const std::string& table, int sign) {
  return "SELECT " + c.columns + ", " + std::to_string(sign) + " AS sign FROM " + table;
}

inline const std::string kDay = "coalesce(substr(\"timestamp\", 1, 10), '')";
inline const std::string kIsUnpriced = "(cost_usd IS NULL AND input_tokens IS NOT NULL)";

// The signed sums of the changed rows, in the column order of the summary tables.
inline std::string SignedSums(const Counting& c) {
  return "sum(sign), sum(sign * " + c.is_error +
         "::int), sum(sign * coalesce(input_tokens, 0)), sum(sign * coalesce(output_tokens, 0)), "
         "sum(sign * coalesce(cache_read_tokens, 0)), sum(sign * "
         "coalesce(cache_creation_tokens, 0)), sum(sign * coalesce(cost_usd, 0)), sum(sign * " +
         kIsUnpriced + "::int)";
}

// The update of a summary row by the sums in EXCLUDED.
inline const std::string kAddSums =
    "requests = t.requests + EXCLUDED.requests, errors = t.errors + EXCLUDED.errors, "
    "input_tokens = t.input_tokens + EXCLUDED.input_tokens, "
    "output_tokens = t.output_tokens + EXCLUDED.output_tokens, "
    "cache_read_tokens = t.cache_read_tokens + EXCLUDED.cache_read_tokens, "
    "cache_creation_tokens = t.cache_creation_tokens + EXCLUDED.cache_creation_tokens, "
    "cost_usd = t.cost_usd + EXCLUDED.cost_usd, unpriced = t.unpriced + EXCLUDED.unpriced";

inline const std::string kSumColumns =
    "  requests bigint NOT NULL,\n"
    "  errors bigint NOT NULL,\n"
    "  input_tokens bigint NOT NULL,\n"
    "  output_tokens bigint NOT NULL,\n"
    "  cache_read_tokens bigint NOT NULL,\n"
    "  cache_creation_tokens bigint NOT NULL,\n"
    "  cost_usd double precision NOT NULL,\n"
    "  unpriced bigint NOT NULL";

inline const std::string kTables =
    "CREATE TABLE IF NOT EXISTS session_totals (\n"
    "  session_id text PRIMARY KEY,\n"
    "  first_time text COLLATE \"C\",\n"
    "  last_time text COLLATE \"C\",\n"
    "  last_seq bigint,\n" +
    kSumColumns +
    "\n);\n"
    "CREATE INDEX IF NOT EXISTS session_totals_last ON session_totals "
    "(last_time DESC, last_seq DESC);\n"
    "CREATE TABLE IF NOT EXISTS session_users (\n"
    "  user_name text NOT NULL,\n"
    "  session_id text NOT NULL,\n"
    "  requests bigint NOT NULL,\n"
    "  PRIMARY KEY (user_name, session_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS request_day_totals (\n"
    "  day text COLLATE \"C\" NOT NULL,\n"
    "  user_name text COLLATE \"C\" NOT NULL,\n"
    "  model text COLLATE \"C\" NOT NULL,\n"
    "  agent text COLLATE \"C\" NOT NULL,\n" +
    kSumColumns +
    ",\n  PRIMARY KEY (day, user_name, model, agent)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS request_day_latency (\n"
    "  day text COLLATE \"C\" NOT NULL,\n"
    "  user_name text COLLATE \"C\" NOT NULL,\n"
    "  model text COLLATE \"C\" NOT NULL,\n"
    "  agent text COLLATE \"C\" NOT NULL,\n"
    "  kind smallint NOT NULL,\n"
    "  ms bigint NOT NULL,\n"
    "  n bigint NOT NULL,\n"
    "  PRIMARY KEY (day, user_name, model, agent, kind, ms)\n"
    ");\n"
    // The part of a day a period starts in is read from the facts, from this index alone.
    "CREATE INDEX IF NOT EXISTS request_facts_stats ON request_facts ((\"timestamp\" COLLATE "
    "\"C\")) INCLUDE (user_name, model, agent, status_code, input_tokens, output_tokens, "
    "cache_read_tokens, cache_creation_tokens, cost_usd, total_ms, ttfb_ms);\n";

// Adds the changed rows (a statement "WITH changed AS (...)") to every summary, in one
// statement: the day totals, the latency counts and the sessions with their members (where
// the first and last time can only widen).
inline std::string AddToAll(const Counting& c, const std::string& changed) {
  return changed + ", days AS (INSERT INTO request_day_totals AS t SELECT " + kDay +
         ", user_name, coalesce(model, ''), coalesce(agent, ''), " + SignedSums(c) +
         " FROM changed GROUP BY 1, 2, 3, 4\n"
         "  ON CONFLICT (day, user_name, model, agent) DO UPDATE SET " +
         kAddSums + "),\ntimed AS (SELECT " + kDay +
         " AS day, user_name, coalesce(model, '') AS model, coalesce(agent, '') AS agent, "
         "0 AS kind, total_ms AS ms, sign FROM changed WHERE " +
         c.is_ok + " AND total_ms IS NOT NULL UNION ALL SELECT " + kDay +
         ", user_name, coalesce(model, ''), coalesce(agent, ''), 1, ttfb_ms, sign FROM changed "
         "WHERE " +
         c.is_ok +
         " AND ttfb_ms IS NOT NULL),\n"
         "latency AS (INSERT INTO request_day_latency AS t SELECT day, user_name, model, agent, "
         "kind, ms, sum(sign) FROM timed GROUP BY 1, 2, 3, 4, 5, 6 HAVING sum(sign) <> 0\n"
         "  ON CONFLICT (day, user_name, model, agent, kind, ms) DO UPDATE SET n = t.n + "
         "EXCLUDED.n),\n"
         "sessions AS (INSERT INTO session_totals AS t SELECT session_id, "
         "min(\"timestamp\" COLLATE \"C\") FILTER (WHERE sign > 0), max(\"timestamp\" COLLATE "
         "\"C\") FILTER (WHERE sign > 0), max(seq) FILTER (WHERE sign > 0), " +
         SignedSums(c) +
         " FROM changed WHERE session_id IS NOT NULL GROUP BY session_id\n"
         "  ON CONFLICT (session_id) DO UPDATE SET first_time = least(t.first_time, "
         "EXCLUDED.first_time), last_time = greatest(t.last_time, EXCLUDED.last_time), "
         "last_seq = greatest(t.last_seq, EXCLUDED.last_seq), " +
         kAddSums +
         ")\n"
         "INSERT INTO session_users AS t SELECT user_name, session_id, sum(sign) FROM changed "
         "WHERE session_id IS NOT NULL GROUP BY 1, 2 HAVING sum(sign) <> 0\n"
         "ON CONFLICT (user_name, session_id) DO UPDATE SET requests = t.requests + "
         "EXCLUDED.requests;\n";
}

// Drops the summary rows that the rows in `old` may have emptied.
inline std::string DropEmptied(const std::string& old) {
  return "DELETE FROM request_day_totals t USING (SELECT DISTINCT " + kDay +
         " AS day, user_name, coalesce(model, '') AS model, coalesce(agent, '') AS agent FROM " +
         old +
         ") o WHERE t.day = o.day AND t.user_name = o.user_name AND t.model = o.model AND "
         "t.agent = o.agent AND t.requests <= 0;\n"
         "DELETE FROM request_day_latency t USING (SELECT DISTINCT " +
         kDay +
         " AS day, user_name, coalesce(model, '') AS model, coalesce(agent, '') AS agent FROM " +
         old +
         ") o WHERE t.day = o.day AND t.user_name = o.user_name AND t.model = o.model AND "
         "t.agent = o.agent AND t.n <= 0;\n"
         "DELETE FROM session_users t USING (SELECT DISTINCT user_name, session_id FROM " +
         old +
         ") o WHERE t.user_name = o.user_name AND t.session_id = o.session_id AND "
         "t.requests <= 0;\n"
         "DELETE FROM session_totals t USING (SELECT DISTINCT session_id FROM " +
         old + ") o WHERE t.session_id = o.session_id AND t.requests <= 0;\n";
}

// Drops the latency counts that the rows in `old` may have emptied.
inline std::string DropEmptiedLatency(const Counting& c, const std::string& old) {
  return "DELETE FROM request_day_latency t USING (SELECT DISTINCT " + kDay +
         " AS day, user_name, coalesce(model, '') AS model, coalesce(agent, '') AS agent FROM " +
         old + " WHERE " + c.is_ok +
         ") o WHERE t.day = o.day AND t.user_name = "
         "o.user_name AND t.model = o.model AND t.agent = o.agent AND t.n <= 0;\n";
}

// The first and last time of the sessions in `moved` read again from the facts: a row that
// left them may have been their first or last (from the session index, a few entries each).
inline std::string ReboundSessions(const std::string& moved) {
  return "UPDATE session_totals t SET first_time = b.first_time, last_time = b.last_time, "
         "last_seq = b.last_seq FROM (SELECT DISTINCT session_id FROM " +
         moved +
         " WHERE session_id IS NOT NULL) m, LATERAL (SELECT min(f.\"timestamp\" COLLATE \"C\") "
         "AS first_time, max(f.\"timestamp\" COLLATE \"C\") AS last_time, max(f.seq) AS "
         "last_seq FROM request_facts f WHERE f.session_id = m.session_id) b WHERE t.session_id "
         "= m.session_id;\n";
}

// A trigger function; with `rows` named, it does nothing when that transition table is
// empty (as it is for each row a foreign key's cascade finds nothing to delete for).
inline std::string Function(const std::string& name, const std::string& body,
                            const std::string& rows = "") {
  const std::string guard =
      rows.empty() ? ""
                   : "  IF NOT EXISTS (SELECT 1 FROM " + rows + ") THEN RETURN NULL; END IF;\n";
  return "CREATE OR REPLACE FUNCTION " + name +
         "() RETURNS trigger LANGUAGE plpgsql AS $$\nBEGIN\n" + guard + body +
         "  RETURN NULL;\nEND $$;\n";
}

// Old rows placed elsewhere by the update: another day, user, model, agent or session, time
// or place in the order (or gone from the table).
inline const std::string kPlacedElsewhere =
    "facts_old o WHERE NOT EXISTS (SELECT 1 FROM facts_new n WHERE n.id = o.id AND "
    "n.session_id IS NOT DISTINCT FROM o.session_id AND n.\"timestamp\" IS NOT DISTINCT FROM "
    "o.\"timestamp\" AND n.seq = o.seq AND n.user_name = o.user_name AND n.model IS NOT "
    "DISTINCT FROM o.model AND n.agent IS NOT DISTINCT FROM o.agent)";

// Old rows whose session, time or place changed in the update (or that left the table).
inline const std::string kMovedByUpdate =
    "(SELECT o.session_id FROM facts_old o WHERE NOT EXISTS (SELECT 1 FROM facts_new n WHERE "
    "n.id = o.id AND n.session_id IS NOT DISTINCT FROM o.session_id AND n.\"timestamp\" IS NOT "
    "DISTINCT FROM o.\"timestamp\" AND n.seq = o.seq)) moved";

// The triggers that keep the summaries, bound to request_facts.
inline const std::string kTriggerBindings =
    "DROP TRIGGER IF EXISTS request_facts_sum_inserted ON request_facts;\n"
    "CREATE TRIGGER request_facts_sum_inserted AFTER INSERT ON request_facts\n"
    "  REFERENCING NEW TABLE AS facts_new FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_sum_inserted_facts();\n"
    "DROP TRIGGER IF EXISTS request_facts_sum_deleted ON request_facts;\n"
    "CREATE TRIGGER request_facts_sum_deleted AFTER DELETE ON request_facts\n"
    "  REFERENCING OLD TABLE AS facts_old FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_sum_deleted_facts();\n"
    "DROP TRIGGER IF EXISTS request_facts_sum_updated ON request_facts;\n"
    "CREATE TRIGGER request_facts_sum_updated AFTER UPDATE ON request_facts\n"
    "  REFERENCING OLD TABLE AS facts_old NEW TABLE AS facts_new FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_sum_updated_facts();\n";

inline std::string Triggers(const Counting& c) {
  return Function("tapwise_sum_inserted_facts", AddToAll(c, Changed(Signed(c, "facts_new", 1))),
                  "facts_new") +
         Function("tapwise_sum_deleted_facts",
                  AddToAll(c, Changed(Signed(c, "facts_old", -1))) + DropEmptied("facts_old") +
                      ReboundSessions("facts_old"),
                  "facts_old") +
         // An answer or an agent arriving places no row elsewhere: then only latency counts
         // it took back can have emptied.
         Function("tapwise_sum_updated_facts",
                  AddToAll(c, Changed(Signed(c, "facts_new", 1) + " UNION ALL " +
                                      Signed(c, "facts_old", -1))) +
                      "  IF NOT EXISTS (SELECT 1 FROM " + kPlacedElsewhere + ") THEN\n" +
                      DropEmptiedLatency(c, "facts_old") + "  ELSE\n" + DropEmptied("facts_old") +
                      ReboundSessions(kMovedByUpdate) + "  END IF;\n",
                  "facts_old") +
         kTriggerBindings;
}

// The number of records per hour (the first thirteen characters of the time), user and
// model, kept by triggers on requests as request_totals is: a deep page of the history is
// found by walking these counts to its hour, then the index from that hour on.
inline const std::string kHourCounts =
    "CREATE TABLE IF NOT EXISTS request_hour_counts (\n"
    "  hour text COLLATE \"C\",\n"
    "  user_name text NOT NULL,\n"
    "  model text,\n"
    "  records bigint NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS request_hour_counts_key ON request_hour_counts "
    "((coalesce(hour, '')), ((hour IS NULL)), user_name, (coalesce(model, '')), "
    "((model IS NULL)));\n"
    "TRUNCATE request_hour_counts;\n"
    "INSERT INTO request_hour_counts SELECT substr(\"timestamp\", 1, 13), user_name, model, "
    "count(*) FROM requests GROUP BY 1, 2, 3;\n" +
    Function("tapwise_hours_inserted",
             "  INSERT INTO request_hour_counts AS t\n"
             "    SELECT substr(\"timestamp\", 1, 13), user_name, model, count(*) FROM inserted\n"
             "    GROUP BY 1, 2, 3\n"
             "    ON CONFLICT ((coalesce(hour, '')), ((hour IS NULL)), user_name, "
             "(coalesce(model, '')), ((model IS NULL))) DO UPDATE\n"
             "    SET records = t.records + EXCLUDED.records;\n") +
    Function("tapwise_hours_deleted",
             "  UPDATE request_hour_counts t SET records = t.records - d.n\n"
             "    FROM (SELECT substr(\"timestamp\", 1, 13) AS hour, user_name, model, count(*) "
             "AS n FROM deleted GROUP BY 1, 2, 3) d\n"
             "    WHERE t.hour IS NOT DISTINCT FROM d.hour AND t.user_name = d.user_name AND "
             "t.model IS NOT DISTINCT FROM d.model;\n") +
    // An update that moves a record to another time, user or model (none of Tapwise's own do).
    Function("tapwise_hours_moved",
             "  UPDATE request_hour_counts SET records = records - 1\n"
             "    WHERE hour IS NOT DISTINCT FROM substr(OLD.\"timestamp\", 1, 13) AND "
             "user_name = OLD.user_name AND model IS NOT DISTINCT FROM OLD.model;\n"
             "  INSERT INTO request_hour_counts AS t VALUES (substr(NEW.\"timestamp\", 1, 13), "
             "NEW.user_name, NEW.model, 1)\n"
             "    ON CONFLICT ((coalesce(hour, '')), ((hour IS NULL)), user_name, "
             "(coalesce(model, '')), ((model IS NULL))) DO UPDATE SET records = t.records + 1;\n") +
    "DROP TRIGGER IF EXISTS requests_hours_inserted ON requests;\n"
    "CREATE TRIGGER requests_hours_inserted AFTER INSERT ON requests\n"
    "  REFERENCING NEW TABLE AS inserted FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_hours_inserted();\n"
    "DROP TRIGGER IF EXISTS requests_hours_deleted ON requests;\n"
    "CREATE TRIGGER requests_hours_deleted AFTER DELETE ON requests\n"
    "  REFERENCING OLD TABLE AS deleted FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_hours_deleted();\n"
    "DROP TRIGGER IF EXISTS requests_hours_moved ON requests;\n"
    "CREATE TRIGGER requests_hours_moved AFTER UPDATE OF \"timestamp\", user_name, model ON "
    "requests\n"
    "  FOR EACH ROW WHEN (OLD.\"timestamp\" IS DISTINCT FROM NEW.\"timestamp\" OR\n"
    "                     OLD.user_name IS DISTINCT FROM NEW.user_name OR\n"
    "                     OLD.model IS DISTINCT FROM NEW.model)\n"
    "  EXECUTE FUNCTION tapwise_hours_moved();\n";

// The summaries of the rows already there, when the tables are first made (and again when
// what they count changes).
inline std::string Fill(const Counting& c) {
  return "TRUNCATE session_totals, session_users, request_day_totals, request_day_latency;\n" +
         AddToAll(c, Changed(Signed(c, "request_facts", 1)));
}

}  // namespace summary_sql

// Version 6: the summaries, filled from the facts there are, and the triggers that keep them.
inline const std::string kSchemaV6 =
    summary_sql::kTables + summary_sql::Fill(summary_sql::kCountingV6) +
    summary_sql::Triggers(summary_sql::kCountingV6) + summary_sql::kHourCounts;

// Version 10: why a request ended without its answer, among its facts (filled in from the
// stored records), counted as an error by every summary, which are therefore filled again.
inline const std::string kSchemaV10 =
    "ALTER TABLE request_facts ADD COLUMN IF NOT EXISTS failure_reason text;\n"
    "UPDATE request_facts f SET failure_reason = r.response::json -> 'failure' ->> 'reason' "
    "FROM requests r WHERE r.id = f.id AND r.response LIKE '%\"failure\"%';\n"
    "DROP INDEX IF EXISTS request_facts_stats;\n"
    "CREATE INDEX request_facts_stats ON request_facts ((\"timestamp\" COLLATE \"C\")) "
    "INCLUDE (user_name, model, agent, status_code, failure_reason, input_tokens, "
    "output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd, total_ms, ttfb_ms);\n" +
    summary_sql::Triggers(summary_sql::kCountingV9) + summary_sql::Fill(summary_sql::kCountingV9);

// The records per hour under a listing's condition (its columns, user_name and model, are
// those of the counts), newest hour first or oldest first; a null hour sorts as the index
// sorts it: first among the newest.
inline std::string HourCountsQuery(const std::string& where, bool oldest_first) {
  return "SELECT hour, sum(records) FROM request_hour_counts" + where +
         " GROUP BY hour HAVING sum(records) > 0 ORDER BY hour" +
         (oldest_first ? " NULLS LAST" : " DESC NULLS FIRST");
}

}  // namespace tapwise::store::postgres
