// The SQL texts of the request facts in the PostgreSQL store: a narrow table beside
// `requests` with the same columns as the SQLite store's, the Agent calls each answer made,
// and the searchable words of each request (what is new in it, its answer text and its tool
// inputs, never the repeated history) as a tsvector under a GIN index. Every value is bound
// as a $n parameter.
#pragma once

#include <string>
#include <vector>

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

inline const std::string kUpsertRequestFacts =
    "INSERT INTO request_facts (id, seq, \"timestamp\", user_name, model, session_id, agent, "
    "is_subagent, first_user_hash, parent_tool_use_id, preview, original_model, user_agent, "
    "search)\n"
    "SELECT r.id, r.seq, $2, r.user_name, $3, $4, $5, $6 = 1, $7, $8, $9, $10, $11, "
    "to_tsvector('simple', coalesce($12, '')) FROM requests r WHERE r.id = $1\n"
    "ON CONFLICT (seq) DO UPDATE SET \"timestamp\" = EXCLUDED.\"timestamp\", "
    "user_name = EXCLUDED.user_name, model = EXCLUDED.model, session_id = EXCLUDED.session_id, "
    "agent = EXCLUDED.agent, is_subagent = EXCLUDED.is_subagent, "
    "first_user_hash = EXCLUDED.first_user_hash, "
    "parent_tool_use_id = EXCLUDED.parent_tool_use_id, preview = EXCLUDED.preview, "
    "original_model = EXCLUDED.original_model, user_agent = EXCLUDED.user_agent, "
    "search = EXCLUDED.search";

// The same for many requests at once: VALUES rows of (id, timestamp, model, session, agent,
// subagent 0/1, prompt hash, parent tool use, preview, original model, user agent, words)
// stand between the head and the tail.
inline const std::string kUpsertRequestFactsHead =
    "INSERT INTO request_facts (id, seq, \"timestamp\", user_name, model, session_id, agent, "
    "is_subagent, first_user_hash, parent_tool_use_id, preview, original_model, user_agent, "
    "search)\n"
    "SELECT r.id, r.seq, v.ts, r.user_name, v.model, v.session, v.agent, v.sub = 1, v.hash, "
    "v.parent, v.preview, v.original, v.user_agent, to_tsvector('simple', "
    "coalesce(v.words, '')) FROM (VALUES ";
inline const std::string kUpsertRequestFactsTail =
    ") AS v(id, ts, model, session, agent, sub, hash, parent, preview, original, user_agent, "
    "words) JOIN requests r ON r.id = v.id\n" +
    kUpsertRequestFacts.substr(kUpsertRequestFacts.find("ON CONFLICT"));
// The types of those VALUES columns, in order.
inline const std::vector<std::string> kRequestFactsTypes = {"text", "text",   "text", "text",
                                                            "text", "bigint", "text", "text",
                                                            "text", "text",   "text", "text"};

inline const std::string kTimestampOfRequest = "SELECT \"timestamp\" FROM requests WHERE id = $1";

// The cost travels as text: the parameters are texts and integers.
inline const std::string kUpdateAnswerFacts =
    "UPDATE request_facts SET status_code = $1, ttfb_ms = $2, total_ms = $3, stop_reason = $4, "
    "input_tokens = $5, output_tokens = $6, cache_read_tokens = $7, cache_creation_tokens = $8, "
    "cache_creation_5m_tokens = $9, cache_creation_1h_tokens = $10, "
    "cost_usd = $11::text::double precision, upstream_request_id = $12, message_id = $13, "
    "is_streaming = $14 = 1, failure_reason = $15, search = search || to_tsvector('simple', "
    "coalesce($16, '')) || to_tsvector('simple', coalesce($17, ''))\n"
    "WHERE seq = " +
    SeqOfRequest(18);
// The same for many answers at once: VALUES rows of the same values in the same order stand
// between the head and the tail.
inline const std::string kUpdateAnswerFactsHead =
    "UPDATE request_facts f SET status_code = v.status, ttfb_ms = v.ttfb, total_ms = v.total, "
    "stop_reason = v.stop, input_tokens = v.input, output_tokens = v.output, "
    "cache_read_tokens = v.cache_read, cache_creation_tokens = v.cache_creation, "
    "cache_creation_5m_tokens = v.creation_5m, cache_creation_1h_tokens = v.creation_1h, "
    "cost_usd = v.cost::double precision, upstream_request_id = v.upstream, "
    "message_id = v.message, is_streaming = v.streaming = 1, failure_reason = v.failure, "
    "search = f.search || to_tsvector('simple', coalesce(v.words, '')) || "
    "to_tsvector('simple', coalesce(v.tool_words, ''))\nFROM (VALUES ";
inline const std::string kUpdateAnswerFactsTail =
    ") AS v(status, ttfb, total, stop, input, output, cache_read, cache_creation, creation_5m, "
    "creation_1h, cost, upstream, message, streaming, failure, words, tool_words, id) "
    "JOIN requests r ON r.id = v.id\n"
    "WHERE f.seq = r.seq";
inline const std::vector<std::string> kAnswerFactsTypes = {
    "bigint", "bigint", "bigint", "text", "bigint", "bigint", "bigint", "bigint", "bigint",
    "bigint", "text",   "text",   "text", "bigint", "text",   "text",   "text",   "text"};
// Both sides of the facts of many requests at once, for requests whose answers came with
// them: VALUES rows of the request side's values as in kUpsertRequestFactsHead, then the
// answer's as in kUpdateAnswerFactsHead without the id. A request whose facts are stored
// already gets both sides anew, as the two statements above one after the other give it.
inline const std::string kInsertAnsweredFactsHead =
    "INSERT INTO request_facts (id, seq, \"timestamp\", user_name, model, session_id, agent, "
    "is_subagent, first_user_hash, parent_tool_use_id, preview, original_model, user_agent, "
    "status_code, ttfb_ms, total_ms, stop_reason, input_tokens, output_tokens, "
    "cache_read_tokens, cache_creation_tokens, cache_creation_5m_tokens, "
    "cache_creation_1h_tokens, cost_usd, upstream_request_id, message_id, is_streaming, "
    "failure_reason, search)\n"
    "SELECT r.id, r.seq, v.ts, r.user_name, v.model, v.session, v.agent, v.sub = 1, v.hash, "
    "v.parent, v.preview, v.original, v.user_agent, v.status, v.ttfb, v.total, v.stop, v.input, "
    "v.output, v.cache_read, v.cache_creation, v.creation_5m, v.creation_1h, "
    "v.cost::double precision, v.upstream, v.message, v.streaming = 1, v.failure, "
    "to_tsvector('simple', coalesce(v.words, '')) || to_tsvector('simple', "
    "coalesce(v.answer_words, '')) || to_tsvector('simple', coalesce(v.tool_words, ''))\n"
    "FROM (VALUES ";
inline const std::string kInsertAnsweredFactsTail =
    ") AS v(id, ts, model, session, agent, sub, hash, parent, preview, original, user_agent, "
    "words, status, ttfb, total, stop, input, output, cache_read, cache_creation, creation_5m, "
    "creation_1h, cost, upstream, message, streaming, failure, answer_words, tool_words) "
    "JOIN requests r ON r.id = v.id\n" +
    kUpsertRequestFacts.substr(kUpsertRequestFacts.find("ON CONFLICT")) +
    ", status_code = EXCLUDED.status_code, ttfb_ms = EXCLUDED.ttfb_ms, "
    "total_ms = EXCLUDED.total_ms, stop_reason = EXCLUDED.stop_reason, "
    "input_tokens = EXCLUDED.input_tokens, output_tokens = EXCLUDED.output_tokens, "
    "cache_read_tokens = EXCLUDED.cache_read_tokens, "
    "cache_creation_tokens = EXCLUDED.cache_creation_tokens, "
    "cache_creation_5m_tokens = EXCLUDED.cache_creation_5m_tokens, "
    "cache_creation_1h_tokens = EXCLUDED.cache_creation_1h_tokens, "
    "cost_usd = EXCLUDED.cost_usd, upstream_request_id = EXCLUDED.upstream_request_id, "
    "message_id = EXCLUDED.message_id, is_streaming = EXCLUDED.is_streaming, "
    "failure_reason = EXCLUDED.failure_reason";
inline const std::vector<std::string> kAnsweredFactsTypes = [] {
  std::vector<std::string> types = kRequestFactsTypes;
  types.insert(types.end(), kAnswerFactsTypes.begin(), kAnswerFactsTypes.end() - 1);
  return types;
}();

inline const std::string kFactsForAnswer =
    "SELECT model, session_id, is_subagent, first_user_hash, parent_tool_use_id IS NOT NULL "
    "FROM request_facts WHERE seq = " +
    SeqOfRequest(1);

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
// The stored times of requests and the stored facts of answers, each followed by a
// parenthesised list of ids; the id comes first.
inline const std::string kTimestampsOfRequests =
    "SELECT id, \"timestamp\" FROM requests WHERE id IN ";
inline const std::string kFactsForAnswers =
    "SELECT f.id, f.model, f.session_id, f.is_subagent, f.first_user_hash, "
    "f.parent_tool_use_id IS NOT NULL FROM request_facts f JOIN requests r ON r.seq = f.seq "
    "WHERE r.id IN ";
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

}  // namespace tapwise::store::postgres
