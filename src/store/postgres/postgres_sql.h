// The SQL texts of the PostgreSQL store. Every value is bound as a $n parameter.
//
// The rows and their order match the SQLite store's: timestamps are kept as the texts the
// records carry and ordered byte by byte (COLLATE "C"), and among equal timestamps the row
// inserted last comes first (seq, like SQLite's rowid). `seq` is also the row key that joins
// a request's facts and Agent calls; it only grows, and no delete makes it give a key again.
#pragma once

#include <string>

#include "store/postgres/postgres_columns.h"
#include "store/request_columns.h"

namespace tapwise::store::postgres {

// Serialises schema changes of Tapwise processes that start at the same time.
inline constexpr int64_t kMigrationLock = 0x7461707769736531;  // "tapwise1"

inline const std::string kVersionTable =
    "CREATE TABLE IF NOT EXISTS tapwise_schema (\n"
    "  version bigint PRIMARY KEY,\n"
    "  applied_at timestamptz NOT NULL DEFAULT now()\n"
    ")";
inline const std::string kCurrentVersion = "SELECT coalesce(max(version), 0) FROM tapwise_schema";
inline const std::string kRecordVersion = "INSERT INTO tapwise_schema (version) VALUES ($1)";

// Version 1: the requests table and its indexes.
inline const std::string kSchemaV1 =
    "CREATE TABLE IF NOT EXISTS requests (\n"
    "  seq bigint GENERATED ALWAYS AS IDENTITY,\n"
    "  id text PRIMARY KEY,\n"
    "  \"timestamp\" text DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),\n"
    "  method text NOT NULL,\n"
    "  endpoint text NOT NULL,\n"
    "  headers text NOT NULL,\n"
    "  body text NOT NULL,\n"
    "  user_agent text,\n"
    "  content_type text,\n"
    "  prompt_grade text,\n"
    "  response text,\n"
    "  model text,\n"
    "  original_model text,\n"
    "  routed_model text,\n"
    "  created_at timestamptz DEFAULT now()\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS requests_seq ON requests (seq);\n"
    // A page of the history, filtered by model or not, is found from this index alone.
    "CREATE INDEX IF NOT EXISTS requests_newest ON requests "
    "((\"timestamp\" COLLATE \"C\") DESC, seq DESC) INCLUDE (model);\n"
    "CREATE INDEX IF NOT EXISTS requests_endpoint ON requests (endpoint);\n"
    "CREATE INDEX IF NOT EXISTS requests_model ON requests (model);\n";

// Version 2: who sent each record and which Tapwise wrote it; older rows hold ''. The
// number of records per user and model is kept up to date by triggers, so the total of a
// listing, filtered by user, model or both, is summed over a few hundred rows instead of
// counted over millions.
inline const std::string kSchemaV2 =
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS user_name text NOT NULL DEFAULT '';\n"
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS instance text NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS requests_user_newest ON requests "
    "(user_name, (\"timestamp\" COLLATE \"C\") DESC, seq DESC) INCLUDE (model);\n"
    "CREATE TABLE IF NOT EXISTS request_totals (\n"
    "  user_name text NOT NULL,\n"
    "  model text,\n"
    "  records bigint NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS request_totals_key ON request_totals "
    "(user_name, (coalesce(model, '')), ((model IS NULL)));\n"
    "INSERT INTO request_totals SELECT user_name, model, count(*) FROM requests "
    "GROUP BY user_name, model;\n"
    "CREATE OR REPLACE FUNCTION tapwise_count_inserted() RETURNS trigger LANGUAGE plpgsql AS $$\n"
    "BEGIN\n"
    "  INSERT INTO request_totals\n"
    "    SELECT user_name, model, count(*) FROM inserted GROUP BY user_name, model\n"
    "    ON CONFLICT (user_name, (coalesce(model, '')), ((model IS NULL))) DO UPDATE\n"
    "    SET records = request_totals.records + EXCLUDED.records;\n"
    "  RETURN NULL;\n"
    "END $$;\n"
    "CREATE OR REPLACE FUNCTION tapwise_count_deleted() RETURNS trigger LANGUAGE plpgsql AS $$\n"
    "BEGIN\n"
    "  UPDATE request_totals t SET records = t.records - d.n\n"
    "    FROM (SELECT user_name, model, count(*) AS n FROM deleted GROUP BY user_name, model) d\n"
    "    WHERE t.user_name = d.user_name AND t.model IS NOT DISTINCT FROM d.model;\n"
    "  RETURN NULL;\n"
    "END $$;\n"
    // An update that moves a record to another user or model (none of Tapwise's own do).
    "CREATE OR REPLACE FUNCTION tapwise_count_moved() RETURNS trigger LANGUAGE plpgsql AS $$\n"
    "BEGIN\n"
    "  UPDATE request_totals SET records = records - 1\n"
    "    WHERE user_name = OLD.user_name AND model IS NOT DISTINCT FROM OLD.model;\n"
    "  INSERT INTO request_totals VALUES (NEW.user_name, NEW.model, 1)\n"
    "    ON CONFLICT (user_name, (coalesce(model, '')), ((model IS NULL))) DO UPDATE\n"
    "    SET records = request_totals.records + 1;\n"
    "  RETURN NULL;\n"
    "END $$;\n"
    "DROP TRIGGER IF EXISTS requests_count_inserted ON requests;\n"
    "CREATE TRIGGER requests_count_inserted AFTER INSERT ON requests\n"
    "  REFERENCING NEW TABLE AS inserted FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_count_inserted();\n"
    "DROP TRIGGER IF EXISTS requests_count_deleted ON requests;\n"
    "CREATE TRIGGER requests_count_deleted AFTER DELETE ON requests\n"
    "  REFERENCING OLD TABLE AS deleted FOR EACH STATEMENT\n"
    "  EXECUTE FUNCTION tapwise_count_deleted();\n"
    "DROP TRIGGER IF EXISTS requests_count_moved ON requests;\n"
    "CREATE TRIGGER requests_count_moved AFTER UPDATE OF user_name, model ON requests\n"
    "  FOR EACH ROW WHEN (OLD.user_name IS DISTINCT FROM NEW.user_name OR\n"
    "                     OLD.model IS DISTINCT FROM NEW.model)\n"
    "  EXECUTE FUNCTION tapwise_count_moved();\n";

// The total of a listing: the kept counts summed under the listing's own condition (its
// columns, user_name and model, are those of the counts).
inline const std::string kKeptTotal = "SELECT coalesce(sum(records), 0) FROM request_totals";

// Version 8: the request a replay was sent again from; '' for the others.
inline const std::string kSchemaV8 =
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS replay_of text NOT NULL DEFAULT '';\n";

// Each record write takes the next number of the sequence (the row's `record_seq`).
inline constexpr ColumnExpression kRequestExpressions[] = {
    {"record_seq", "nextval('requests_record_seq')"}};
// A row stored already is kept; an answer that came with the row is set on it, as an
// update of the answer alone would.
inline const std::string kInsertConflict =
    "\nON CONFLICT (id) DO UPDATE SET response = EXCLUDED.response, record_seq = "
    "EXCLUDED.record_seq WHERE EXCLUDED.response IS NOT NULL";
// The answers and grades of many records: VALUES rows of (id, value) follow, then
// kValuesOfRecords.
inline const std::string kUpdateResponses =
    "UPDATE requests r SET response = v.value, record_seq = nextval('requests_record_seq') "
    "FROM (VALUES ";
inline const std::string kUpdateGrades =
    "UPDATE requests r SET prompt_grade = v.value FROM (VALUES ";
inline const std::string kValuesOfRecords = ") AS v(id, value) WHERE r.id = v.id";
// The number the last record write of this session took.
inline const std::string kLastRecordSeq = "SELECT currval('requests_record_seq')";

// Version 9: the derived data (facts, Agent calls, search words, summaries) written after
// its records, and the watermark of each instance: every record the instance wrote up to
// `seq` has its derived data written. Its records past it are derived again at its start.
inline const std::string kSchemaV9 =
    "CREATE SEQUENCE IF NOT EXISTS requests_record_seq;\n"
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS record_seq bigint;\n"
    "CREATE INDEX IF NOT EXISTS requests_instance_record_seq ON requests (instance, record_seq) "
    "WHERE record_seq IS NOT NULL;\n"
    "CREATE TABLE IF NOT EXISTS derived_watermark (\n"
    "  instance text PRIMARY KEY,\n"
    "  seq bigint NOT NULL\n"
    ");\n";
inline const std::string kSetDerivedWatermark =
    "INSERT INTO derived_watermark (instance, seq) VALUES ($1, $2) ON CONFLICT (instance) DO "
    "UPDATE SET seq = GREATEST(derived_watermark.seq, EXCLUDED.seq)";
inline const std::string kRowsPastWatermark =
    "SELECT id, record_seq FROM requests WHERE instance = $1 AND record_seq > COALESCE((SELECT "
    "seq FROM derived_watermark WHERE instance = $1), 0) ORDER BY record_seq";
// Marks the rows of one instance that have no response yet as interrupted (facts first,
// while they can still be found): $1 the instance, $2 the response record.
inline const std::string kMarkInterruptedFacts =
    "UPDATE request_facts SET failure_reason = 'interrupted' WHERE seq IN (SELECT seq FROM "
    "requests WHERE (response IS NULL OR response = 'null') AND instance = $1)";
inline const std::string kMarkInterrupted =
    "UPDATE requests SET response = $2 WHERE (response IS NULL OR response = 'null') AND "
    "instance = $1";
// One batch of a partial delete: the ids of the oldest of the user's records older than $2
// (when not empty) and of session $3 (when not empty), at most $4 of them.
inline const std::string kSelectDeleteBatch =
    "SELECT r.id FROM requests r LEFT JOIN request_facts f ON f.seq = r.seq "
    "WHERE r.user_name = $1 AND ($2 = '' OR r.\"timestamp\" COLLATE \"C\" < $2) AND "
    "($3 = '' OR f.session_id = $3) ORDER BY r.\"timestamp\" COLLATE \"C\", r.seq LIMIT $4";
// The rows outside the batch $1 (ids, one a line) whose bodies build on a row of it.
inline const std::string kDependentBodies =
    "SELECT id FROM requests WHERE body_base = ANY (string_to_array($1, chr(10))) AND "
    "NOT id = ANY (string_to_array($1, chr(10)))";
inline const std::string kBodyWhole =
    "UPDATE requests SET body = $1, body_base = NULL, body_prefix = NULL, body_suffix = NULL "
    "WHERE id = $2";
// Deletes the batch $1 (ids, one a line) with its facts.
inline const std::string kDeleteBatch =
    "WITH facts AS (DELETE FROM request_facts WHERE seq IN (SELECT seq FROM requests WHERE id = "
    "ANY (string_to_array($1, chr(10)))))\n"
    "DELETE FROM requests WHERE id = ANY (string_to_array($1, chr(10)))";
// The bytes the live records take (as stored, compressed where the server compressed them):
// the tables' own sizes do not shrink after a delete, so they cannot tell when to stop.
inline const std::string kHistorySize =
    "SELECT COALESCE(SUM(pg_column_size(r.*)), 0)::bigint, count(*) FROM requests r";
// The facts go first, in one statement: their summaries are then updated once, not once for
// each record the cascade from requests would delete them for.
inline const std::string kDeleteOfUser =
    "WITH facts AS (DELETE FROM request_facts WHERE seq IN (SELECT seq FROM requests WHERE "
    "user_name = $1))\nDELETE FROM requests WHERE user_name = $1";

// The columns of a record, as ReadColumns reads them.
inline const std::string kSelectRecord =
    "SELECT " + SelectList(kRequestColumns) + "\nFROM requests";
// One page: the row numbers come from an index alone, then only the page's rows are read.
// A page in the older half is counted from the oldest end (`oldest_first`), its rows put
// back newest first afterwards: the index is walked past fewer entries.
inline std::string PageQuery(const std::string& where, const std::string& limit_offset,
                             bool oldest_first = false) {
  const std::string order = oldest_first ? " ORDER BY \"timestamp\" COLLATE \"C\", seq"
                                         : " ORDER BY \"timestamp\" COLLATE \"C\" DESC, seq DESC";
  return "SELECT " + SelectList(kRequestColumns, "r.") +
         "\nFROM (SELECT seq, \"timestamp\" FROM requests" + where + order + limit_offset +
         ") page JOIN requests r USING (seq)\n"
         "ORDER BY page.\"timestamp\" COLLATE \"C\" DESC, page.seq DESC";
}
inline const std::string kNewestFirst = " ORDER BY \"timestamp\" COLLATE \"C\" DESC, seq DESC";

// ASCII letters folded to lower case and nothing else, as SQLite's LOWER and LIKE do (the
// "C" collation keeps lower() from folding other letters, whatever the database's locale);
// the pattern is matched with no escape character, as SQLite's LIKE is.
inline std::string FoldedLike(const std::string& column, int placeholder) {
  return "lower(" + column + " COLLATE \"C\") LIKE $" + std::to_string(placeholder) + " ESCAPE ''";
}

inline const std::string kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
inline const std::string kBegin = "BEGIN";
inline const std::string kCommit = "COMMIT";
inline const std::string kRollback = "ROLLBACK";

}  // namespace tapwise::store::postgres
