// The SQL texts of the request facts in the PostgreSQL store: a narrow table beside
// `requests` with the same columns as the SQLite store's, the Agent calls each answer made,
// and the searchable words of each request (what is new in it, its answer text and its tool
// inputs, never the repeated history) as a tsvector under a GIN index. Every value is bound
// as a $n parameter. The statements that write and read the facts are made of the column
// tables of store/facts_columns.h, adding the columns taken from the request's row (id, row
// key, user) and the searchable words.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_table.h"
#include "store/facts_columns.h"
#include "store/postgres/postgres_columns.h"

namespace tapwise::store::postgres {

// Version 3: the request facts. Deleting a request deletes its facts and Agent calls.
inline const std::string kSchemaV3 =
    "CREATE TABLE IF NOT EXISTS request_facts (\n"
    "  id text PRIMARY KEY REFERENCES requests (id) ON DELETE CASCADE,\n"
    "  seq bigint NOT NULL,\n"
    "  \"timestamp\" text,\n"
    "  user_name text NOT NULL DEFAULT '',\n"
    "  model text,\n"
    "  original_model text,\n"
    "  user_agent text,\n"
    "  is_streaming boolean,\n"
    "  session_id text,\n"
    "  agent text,\n"
    "  is_subagent boolean NOT NULL DEFAULT false,\n"
    "  first_user_hash text,\n"
    "  parent_tool_use_id text,\n"
    "  preview text,\n"
    "  status_code bigint,\n"
    "  ttfb_ms bigint,\n"
    "  total_ms bigint,\n"
    "  stop_reason text,\n"
    "  input_tokens bigint,\n"
    "  output_tokens bigint,\n"
    "  cache_read_tokens bigint,\n"
    "  cache_creation_tokens bigint,\n"
    "  cache_creation_5m_tokens bigint,\n"
    "  cache_creation_1h_tokens bigint,\n"
    "  cost_usd double precision,\n"
    "  upstream_request_id text,\n"
    "  message_id text,\n"
    "  search tsvector NOT NULL DEFAULT ''::tsvector\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS request_facts_search ON request_facts USING gin (search);\n"
    "CREATE INDEX IF NOT EXISTS request_facts_session ON request_facts "
    "(session_id, (\"timestamp\" COLLATE \"C\"), seq);\n"
    "CREATE INDEX IF NOT EXISTS request_facts_newest ON request_facts "
    "((\"timestamp\" COLLATE \"C\") DESC, seq DESC);\n"
    "CREATE INDEX IF NOT EXISTS request_facts_user ON request_facts "
    "(user_name, (\"timestamp\" COLLATE \"C\") DESC, seq DESC);\n"
    "CREATE INDEX IF NOT EXISTS request_facts_message ON request_facts (message_id);\n"
    "CREATE TABLE IF NOT EXISTS agent_calls (\n"
    "  seq bigint GENERATED ALWAYS AS IDENTITY,\n"
    "  request_id text NOT NULL REFERENCES requests (id) ON DELETE CASCADE,\n"
    "  session_id text NOT NULL,\n"
    "  tool_use_id text NOT NULL,\n"
    "  subagent_type text,\n"
    "  prompt_hash text NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS agent_calls_prompt ON agent_calls (session_id, prompt_hash);\n"
    "CREATE INDEX IF NOT EXISTS agent_calls_request ON agent_calls (request_id);\n";

// Words are split and folded to lower case with the 'simple' configuration, no stemming,
// as SQLite's default full-text tokenizer does.
// Version 4: user_name among the facts (SQLite adds it at 4). The facts are created here too
// if they are missing: version 3 once took its number alone, with no table.
inline const std::string kSchemaV4 =
    kSchemaV3 +
    "ALTER TABLE request_facts ADD COLUMN IF NOT EXISTS user_name text NOT NULL "
    "DEFAULT '';\n";

// Version 12: the facts and the Agent calls keyed and joined by their request's row key
// (`seq`, which only grows and is never given twice) instead of its text id, which stays the
// public id, unique among the requests. The facts keep the id as a column to answer with,
// with no index of it: a write finds its row by the requests' index of ids.
inline const std::string kFactsByRowKey =
    "ALTER TABLE request_facts DROP CONSTRAINT IF EXISTS request_facts_pkey;\n"
    "ALTER TABLE request_facts DROP CONSTRAINT IF EXISTS request_facts_id_fkey;\n"
    "ALTER TABLE request_facts ADD CONSTRAINT request_facts_pkey PRIMARY KEY (seq);\n"
    "ALTER TABLE request_facts ADD CONSTRAINT request_facts_seq_fkey FOREIGN KEY (seq)\n"
    "  REFERENCES requests (seq) ON DELETE CASCADE;\n"
    "ALTER TABLE agent_calls ADD COLUMN request_seq bigint;\n"
    "UPDATE agent_calls a SET request_seq = r.seq FROM requests r WHERE r.id = a.request_id;\n"
    "ALTER TABLE agent_calls ALTER COLUMN request_seq SET NOT NULL;\n"
    "ALTER TABLE agent_calls ADD CONSTRAINT agent_calls_request_seq_fkey FOREIGN KEY "
    "(request_seq)\n"
    "  REFERENCES requests (seq) ON DELETE CASCADE;\n"
    "ALTER TABLE agent_calls DROP COLUMN request_id;\n"
    "CREATE INDEX agent_calls_request ON agent_calls (request_seq);\n";

// The row key of the request $n, found by its public id.
inline std::string SeqOfRequest(int placeholder) {
  return "(SELECT seq FROM requests WHERE id = $" + std::to_string(placeholder) + ")";
}

namespace internal {

// The columns of `parts`, one part after another.
inline std::vector<ValuesColumn> Joined(std::initializer_list<std::vector<ValuesColumn>> parts) {
  std::vector<ValuesColumn> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The searchable words of the VALUES column `column`.
inline std::string Words(std::string_view column) {
  return "to_tsvector('simple', coalesce(v." + QuotedName(column) + ", ''))";
}

// The row of facts takes its request's id, row key and user from the request's row, which the
// VALUES row's id finds.
inline const std::string kFromRequest = "r.id, r.seq, r.user_name";
inline const std::string kJoinRequest = "\nJOIN requests r ON r.id = v.id";
// A row of facts stored already gets the request side of `request_columns` anew.
template <class RequestTable>
std::string RequestConflict(const RequestTable& request_columns) {
  return "\nON CONFLICT (seq) DO UPDATE SET user_name = excluded.user_name, " +
         ExcludedList(request_columns) + ", search = excluded.search";
}

inline const std::vector<ValuesColumn> kId = {{"id", ColumnType::kText}};
// The words of what is new in the request; of the answer's text and its tool inputs.
inline const std::vector<ValuesColumn> kRequestWords = {{"words", ColumnType::kText}};
inline const std::vector<ValuesColumn> kAnswerWords = {{"answer_words", ColumnType::kText},
                                                       {"tool_words", ColumnType::kText}};

}  // namespace internal

// The request side of the facts of requests, of the columns of `request_columns`: VALUES rows
// of the id, those columns' values and the words of what is new in the request.
template <class RequestTable>
ValuesStatement UpsertRequestFactsOf(const RequestTable& request_columns) {
  return {
      "INSERT INTO request_facts (id, seq, user_name, " + InsertedColumnList(request_columns) +
          ", search)\nSELECT " + internal::kFromRequest + ", " +
          ValuesSelectList(request_columns, "v") + ", " + internal::Words("words") + "\nFROM ",
      internal::Joined({internal::kId, ValuesColumns(request_columns), internal::kRequestWords}),
      internal::kJoinRequest + internal::RequestConflict(request_columns)};
}

// The answer side of the facts of requests, of the columns of `answer_columns`: VALUES rows of
// those columns' values, the words of the answer's text and of its tool inputs, then the id.
template <class AnswerTable>
ValuesStatement UpdateAnswerFactsOf(const AnswerTable& answer_columns) {
  return {"UPDATE request_facts f SET " + ValuesSetList(answer_columns, "v") +
              ", search = f.search || " + internal::Words("answer_words") + " || " +
              internal::Words("tool_words") + "\nFROM ",
          internal::Joined({ValuesColumns(answer_columns), internal::kAnswerWords, internal::kId}),
          internal::kJoinRequest + "\nWHERE f.seq = r.seq"};
}

// Both sides of the facts of requests whose answers came with them: VALUES rows of the request
// side's values as UpsertRequestFactsOf takes them, then the answer side's as
// UpdateAnswerFactsOf takes them without the id. A request whose facts are stored already gets
// both sides anew, as those two statements one after the other give it.
template <class RequestTable, class AnswerTable>
ValuesStatement InsertAnsweredFactsOf(const RequestTable& request_columns,
                                      const AnswerTable& answer_columns) {
  return {"INSERT INTO request_facts (id, seq, user_name, " + InsertedColumnList(request_columns) +
              ", " + InsertedColumnList(answer_columns) + ", search)\nSELECT " +
              internal::kFromRequest + ", " + ValuesSelectList(request_columns, "v") + ", " +
              ValuesSelectList(answer_columns, "v") + ", " + internal::Words("words") + " || " +
              internal::Words("answer_words") + " || " + internal::Words("tool_words") + "\nFROM ",
          internal::Joined({internal::kId, ValuesColumns(request_columns), internal::kRequestWords,
                            ValuesColumns(answer_columns), internal::kAnswerWords}),
          internal::kJoinRequest + internal::RequestConflict(request_columns) + ", " +
              ExcludedList(answer_columns)};
}

// The statements of the facts' column tables (RequestFactsValues and AnswerFactsValues give
// their rows).
inline const ValuesStatement kUpsertRequestFacts = UpsertRequestFactsOf(kRequestFactsColumns);
inline const ValuesStatement kUpdateAnswerFacts = UpdateAnswerFactsOf(kAnswerFactsColumns);
inline const ValuesStatement kInsertAnsweredFacts =
    InsertAnsweredFactsOf(kRequestFactsColumns, kAnswerFactsColumns);

inline const std::string kTimestampOfRequest = "SELECT \"timestamp\" FROM requests WHERE id = $1";

// The stored request side of the facts, as the answer side is written with it.
inline const std::string kFactsForAnswer = "SELECT " + SelectList(kRequestFactsColumns) +
                                           " FROM request_facts WHERE seq = " + SeqOfRequest(1);

inline const std::string kSetAgent =
    "UPDATE request_facts SET agent = $1, parent_tool_use_id = $2 WHERE seq = " + SeqOfRequest(3);

inline const std::string kFindAgentCall =
    "SELECT tool_use_id, subagent_type FROM agent_calls WHERE session_id = $1 AND "
    "prompt_hash = $2 ORDER BY seq DESC LIMIT 1";

inline const std::string kDeleteAgentCalls =
    "DELETE FROM agent_calls WHERE request_seq = " + SeqOfRequest(1);
// Followed by a parenthesised list of ids.
inline const std::string kDeleteAgentCallsOf =
    "DELETE FROM agent_calls a USING requests r WHERE a.request_seq = r.seq AND r.id IN ";
// The stored times of requests, then the stored request sides of the facts of answers
// (kFactsForAnswer's columns, then the id), each followed by a parenthesised list of ids.
inline const std::string kTimestampsOfRequests =
    "SELECT id, \"timestamp\" FROM requests WHERE id IN ";
inline const std::string kFactsForAnswers =
    "SELECT " + SelectList(kRequestFactsColumns, "f.") +
    ", f.id FROM request_facts f JOIN requests r ON r.seq = f.seq WHERE r.id IN ";
inline const std::string kInsertAgentCall =
    "INSERT INTO agent_calls (request_seq, session_id, tool_use_id, subagent_type, prompt_hash) "
    "SELECT seq, $2, $3, $4, $5 FROM requests WHERE id = $1";

// Requests that have no facts yet, oldest first: the rows written before the facts existed.
inline const std::string kRowsWithoutFacts =
    "SELECT r.id FROM requests r WHERE NOT EXISTS (SELECT 1 FROM request_facts f WHERE "
    "f.seq = r.seq) ORDER BY r.seq";

// Version 5: nothing on PostgreSQL (the version changed SQLite's session sums, which this
// store does not keep), so that a version means the same on both engines.
inline const std::string kSchemaV5 = "SELECT 1";
// Version 11 moves SQLite's full-text index to a file of its own; PostgreSQL's stays.
inline const std::string kSchemaV11 = "SELECT 1";
// Version 13 moves SQLite's facts to a file of their own; nothing here.
inline const std::string kSchemaV13 = "SELECT 1";

}  // namespace tapwise::store::postgres
