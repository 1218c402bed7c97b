// The SQL texts of the PostgreSQL store. Every value is bound as a $n parameter.
//
// The rows and their order match the SQLite store's: timestamps are kept as the texts the
// records carry and ordered byte by byte (COLLATE "C"), and among equal timestamps the row
// inserted last comes first (seq, like SQLite's rowid).
#pragma once

#include <string>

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
    "CREATE INDEX IF NOT EXISTS requests_newest ON requests "
    "((\"timestamp\" COLLATE \"C\") DESC, seq DESC);\n"
    "CREATE INDEX IF NOT EXISTS requests_endpoint ON requests (endpoint);\n"
    "CREATE INDEX IF NOT EXISTS requests_model ON requests (model);\n";

// Version 2: who sent each record and which Tapwise wrote it; older rows hold ''.
inline const std::string kSchemaV2 =
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS user_name text NOT NULL DEFAULT '';\n"
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS instance text NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS requests_user_newest ON requests "
    "(user_name, (\"timestamp\" COLLATE \"C\") DESC, seq DESC);\n";

inline const std::string kInsertRequest =
    "INSERT INTO requests (id, \"timestamp\", method, endpoint, headers, body, user_agent, "
    "content_type, model, original_model, routed_model, user_name, instance)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";
inline const std::string kUpdateResponse = "UPDATE requests SET response = $1 WHERE id = $2";
inline const std::string kUpdateGrade = "UPDATE requests SET prompt_grade = $1 WHERE id = $2";
inline const std::string kDeleteOfUser = "DELETE FROM requests WHERE user_name = $1";

// The columns of a record in the order of sqlite::RecordColumn.
inline const std::string kSelectRecord =
    "SELECT id, \"timestamp\", method, endpoint, headers, body, model, user_agent, "
    "content_type, prompt_grade, response, original_model, routed_model, user_name, instance\n"
    "FROM requests";
inline const std::string kCountAll = "SELECT count(*) FROM requests";
inline const std::string kNewestFirst = " ORDER BY \"timestamp\" COLLATE \"C\" DESC, seq DESC";

// ASCII letters folded to lower case and nothing else, as SQLite's LOWER and LIKE do; the
// pattern is matched with no escape character, as SQLite's LIKE is.
inline std::string FoldedLike(const std::string& column, int placeholder) {
  return "translate(" + column +
         ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') LIKE $" +
         std::to_string(placeholder) + " ESCAPE ''";
}

inline const std::string kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
inline const std::string kBegin = "BEGIN";
inline const std::string kCommit = "COMMIT";
inline const std::string kRollback = "ROLLBACK";

}  // namespace tapwise::store::postgres
