// The SQL of stored request bodies (body_codec.h), the same text on both engines: `body`
// holds the bytes between the first `body_prefix` and the last `body_suffix` bytes of the
// body of the row `body_base`, or the whole body when body_base is NULL (as in every row
// stored before these columns came).
#pragma once

#include <string>

namespace tapwise::store {

// Version 7 on SQLite.
inline const std::string kSQLiteStoredBodyColumns =
    "ALTER TABLE requests ADD COLUMN body_base TEXT;\n"
    "ALTER TABLE requests ADD COLUMN body_prefix INTEGER;\n"
    "ALTER TABLE requests ADD COLUMN body_suffix INTEGER;\n";
// Version 7 on PostgreSQL. Deleting a row deletes the rows whose bodies build on it (only
// the same user's rows build on each other, and their user's rows are what is deleted), also
// those another instance commits meanwhile; the index serves that look-up.
inline const std::string kPostgresStoredBodyColumns =
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS body_base text\n"
    "  REFERENCES requests (id) ON DELETE CASCADE;\n"
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS body_prefix bigint;\n"
    "ALTER TABLE requests ADD COLUMN IF NOT EXISTS body_suffix bigint;\n"
    "CREATE INDEX IF NOT EXISTS requests_body_base ON requests (body_base)\n"
    "  WHERE body_base IS NOT NULL;\n";

// The stored rows a body builds on, from the row $1 on, each followed by the one it builds
// on: its body, body_base, body_prefix and body_suffix.
inline const std::string kBodyChain =
    "WITH RECURSIVE chain(depth, body, body_base, body_prefix, body_suffix) AS (\n"
    "  SELECT 0, body, body_base, body_prefix, body_suffix FROM requests WHERE id = $1\n"
    "  UNION ALL\n"
    "  SELECT c.depth + 1, r.body, r.body_base, r.body_prefix, r.body_suffix\n"
    "  FROM chain c JOIN requests r ON r.id = c.body_base WHERE c.depth < 40)\n"
    "SELECT body, body_base, body_prefix, body_suffix FROM chain ORDER BY depth";

inline const std::string kBodyOnFile = "SELECT 1 FROM requests WHERE id = $1";
// The ids of $1 (one a line) that have rows, on PostgreSQL.
inline const std::string kBodiesOnFile =
    "SELECT id FROM requests WHERE id = ANY (string_to_array($1, chr(10)))";

// A request's stored body and the Content-Type it came with.
inline const std::string kStoredBodyByID =
    "SELECT body, body_base, body_prefix, body_suffix, content_type FROM requests WHERE id = $1";

}  // namespace tapwise::store
