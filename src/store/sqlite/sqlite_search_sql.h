// The SQL texts of the full-text index, SQLite files of its own beside the history
// (`<db_path>-search`, `<db_path>-search2`, ...): derived data, written by threads of its
// own (sqlite_search_index.h) and rebuilt from the history's rows whenever missing,
// unreadable or behind.
//
// Each entry keeps the id of the request it was made for (search_ids): its rowid may belong
// to another request by the time it is read (rows deleted, the rowid taken again), and every
// read joins an entry to the request facts by rowid and id both. The history keeps the rows it
// deleted
// (`search_forget`, numbered by a key that only grows) until the index has taken their
// entries out; the index's state row says how far it has got with both.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::store::sqlite {

// The index is split by rowid into this many files, each written by a thread of its own (one
// thread alone cannot tokenise as fast as the recorder stores long new prompts; measured with
// 50 KB new prompts at 8.5k a second, four fell behind by 20 s over 30 s, eight by none):
// shard k holds the entries of the rows whose rowid % kSearchShards is k. Readers attach
// every shard and the facts' file: nine attached files, within SQLite's default limit of ten.
inline constexpr int kSearchShards = 8;

// The name shard k is attached under on the history's readers ("search", "search2", ...),
// and the history's on the index's writers.
inline std::string SearchSchemaName(int shard) {
  return shard == 0 ? "search" : "search" + std::to_string(shard + 1);
}
inline constexpr std::string_view kHistorySchemaName = "history";

// `part(schema)` for every shard's schema, joined by `between` (" UNION ALL ").
template <class Part>
std::string EachShard(Part part, std::string_view between = " UNION ALL ") {
  std::string out;
  for (int k = 0; k < kSearchShards; ++k) {
    if (k > 0) out += between;
    out += part(SearchSchemaName(k));
  }
  return out;
}

// The index file: `seq` is the watermark (every record write up to it has its entry),
// `forgotten` the last deleted row taken out, `clears` the history's clears rebuilt for;
// `seq` is -1 while the index is being built from every row.
// The segments are merged less eagerly than FTS5's default (a merge once 16 of a level are
// there, not 4): a long prompt's entry is written for a fifth less work, measured on 50 KB
// texts, and a search reads a few more segments. Each entry's request id is kept in a table
// of its own: read from the entry's own row it would bring every page of the entry's texts
// with it (FTS5 reads a row whole), for each hit of a search.
inline const std::string kSearchIndexSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS request_search USING fts5(new_text, answer_text, "
    "tool_inputs);\n"
    "INSERT INTO request_search (request_search, rank) VALUES ('automerge', 16);\n"
    "INSERT INTO request_search (request_search, rank) VALUES ('crisismerge', 64);\n"
    "CREATE TABLE IF NOT EXISTS search_ids (\n"
    "\trowid INTEGER PRIMARY KEY,\n"
    "\trequest_id TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS search_state (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tseq INTEGER NOT NULL,\n"
    "\tforgotten INTEGER NOT NULL,\n"
    "\tclears INTEGER NOT NULL\n"
    ");\n";
inline const std::string kSearchState =
    "SELECT seq, forgotten, clears FROM search_state WHERE id = 1";
inline const std::string kSetSearchState =
    "INSERT INTO search_state (id, seq, forgotten, clears) VALUES (1, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, forgotten = excluded.forgotten, "
    "clears = excluded.clears";
inline const std::string kDropSearchIndex =
    "DROP TABLE IF EXISTS request_search; DROP TABLE IF EXISTS search_ids; DROP TABLE IF EXISTS "
    "search_state;";

// An entry is its row of request_search and its id in search_ids, written and taken out
// together.
inline const std::string kDeleteSearch = "DELETE FROM request_search WHERE rowid = ?";
inline const std::string kDeleteSearchID = "DELETE FROM search_ids WHERE rowid = ?";
inline const std::string kInsertSearch =
    "INSERT INTO request_search (rowid, new_text, answer_text, tool_inputs) VALUES (?, ?, ?, ?)";
inline const std::string kInsertSearchID =
    "INSERT OR REPLACE INTO search_ids (rowid, request_id) VALUES (?, ?)";
inline const std::string kSearchRow =
    "SELECT new_text, answer_text, tool_inputs, (SELECT request_id FROM search_ids WHERE rowid "
    "= ?1) FROM request_search WHERE rowid = ?1";
// The entry of a deleted row, only while it is that request's.
inline const std::string kForgetEntry =
    "DELETE FROM request_search WHERE rowid = ?1 AND EXISTS (SELECT 1 FROM search_ids WHERE "
    "rowid = ?1 AND request_id = ?2)";
inline const std::string kForgetEntryID =
    "DELETE FROM search_ids WHERE rowid = ?1 AND request_id = ?2";

// History schema version 11: the index leaves the history file. The rows a delete takes are
// kept for the index until it has forgotten them; a clear counts itself (the index then
// builds itself again from what is left) instead.
inline const std::string kSearchFileSchema =
    "DROP TRIGGER IF EXISTS requests_facts_delete;\n"
    "DROP TABLE IF EXISTS request_search;\n"
    "CREATE TABLE IF NOT EXISTS search_forget (\n"
    "\tseq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\trequest_rowid INTEGER NOT NULL,\n"
    "\tid TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS search_clears (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "\tclears INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO search_clears (id, clears) VALUES (1, 0);\n"
    "CREATE TRIGGER requests_facts_delete AFTER DELETE ON requests BEGIN\n"
    "\tDELETE FROM request_facts WHERE request_rowid = old.rowid;\n"
    "\tDELETE FROM agent_calls WHERE request_rowid = old.rowid;\n"
    "\tINSERT INTO search_forget (request_rowid, id) VALUES (old.rowid, old.id);\n"
    "END;\n";

// The rowid and request id of every entry that matches, in every shard: one placeholder
// for the query per shard.
inline std::string EntriesMatching() {
  return EachShard([](const std::string& schema) {
    return "SELECT i.rowid, i.request_id FROM " + schema + ".request_search JOIN " + schema +
           ".search_ids i ON i.rowid = request_search.rowid WHERE request_search MATCH ?";
  });
}

// Read by the index's writer, where the history is attached.
inline const std::string kHistoryClears = "SELECT clears FROM history.search_clears WHERE id = 1";
inline const std::string kLastForgotten =
    "SELECT COALESCE((SELECT MAX(seq) FROM history.search_forget), 0)";
inline const std::string kForgetAfter =
    "SELECT seq, request_rowid, id FROM history.search_forget WHERE seq > ? ORDER BY seq LIMIT ?";
inline const std::string kLastHistorySeq =
    "SELECT MAX(COALESCE((SELECT MAX(record_seq) FROM history.requests), 0), "
    "COALESCE((SELECT last_record_seq FROM history.request_keys WHERE id = 1), 0))";
// The rows of one shard (rowid % ?3 is ?4) with record writes past the watermark, up to a
// bound, in order of their writes.
inline const std::string kHistoryRowsPast =
    "SELECT rowid, record_seq FROM history.requests WHERE record_seq > ?1 AND record_seq <= ?2 "
    "AND rowid % ?3 = ?4 ORDER BY record_seq LIMIT ?5";
// Every row of one shard from a rowid on, for a build from nothing (rows from before the
// write numbers have none).
inline const std::string kHistoryRowsFrom =
    "SELECT rowid FROM history.requests WHERE rowid > ?1 AND rowid % ?3 = ?4 ORDER BY rowid "
    "LIMIT ?2";

// Written by the history's writer: a clear, and the deleted rows the index has forgotten.
inline const std::string kCountClear =
    "UPDATE search_clears SET clears = clears + 1 WHERE id = 1; DELETE FROM search_forget;";
inline const std::string kDropForgotten = "DELETE FROM search_forget WHERE seq <= ?";
inline const std::string kClearCount = "SELECT clears FROM search_clears WHERE id = 1";
inline const std::string kLastDeleted = "SELECT COALESCE(MAX(seq), 0) FROM search_forget";

}  // namespace tapwise::store::sqlite
