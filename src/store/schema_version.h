// The schema version of the PostgreSQL history. Its versions are numbered as the SQLite
// store's migrations (sqlite_schema.h) and add the same things, so a version number means
// the same layout on both engines:
//
//   1  the requests table and its indexes
//   2  user_name and instance on every record, and an index for listing by user
//   3  the request facts (session, agent, timings, tokens by kind, cost, ids), the Agent
//      calls, and the full-text index
//   4  who sent each request among its facts (on PostgreSQL the facts themselves, where a
//      version 3 step once created nothing)
//   5  SQLite's session sums kept by adding each row's share, and its table of the rows whose
//      full-text entries are still to be written (on PostgreSQL the step changes nothing)
//   6  summaries for the session listing by user, the stats and deep pages: on PostgreSQL
//      the session, day, latency and hour summaries kept by triggers, on SQLite (which keeps
//      its session sums since 3 and reads the stats from an index) an index of the sessions
//      by user
//   7  request bodies stored as the bytes between the prefix and the suffix they share with
//      an earlier body of the same user (body_base, body_prefix, body_suffix; body_sql.h)
//   8  the request a replay was sent again from, on every record (and on SQLite an index of
//      the rows whose bodies build on a row; PostgreSQL has it since 7)
//   9  the derived data written after its records: each record write numbered
//      (`record_seq`), and the watermark up to which the derived data is written (on SQLite
//      in place of the marks of search_pending; on PostgreSQL one per instance)
//  10  why a request ended without its answer (its failure's reason) among the facts, and
//      every sum of errors counting such a request as one
//  11  on SQLite the full-text index in a file of its own (the history keeps the rows it
//      deleted until the index has taken their entries out, and counts its clears); on
//      PostgreSQL the step changes nothing
//  12  row keys that only grow and are never given again, whatever is deleted: on SQLite
//      the highest rowid and record write number ever given (request_keys) and the next row
//      key past both, on PostgreSQL the facts and the Agent calls keyed and joined by their
//      request's `seq` instead of its text id (which stays unique and public)
//  13  on SQLite the request facts, the Agent calls and the session sums in a file of their
//      own beside the history, written by a thread of their own; on PostgreSQL the step
//      changes nothing
#pragma once

#include <cstdint>

namespace tapwise::store {

inline constexpr int64_t kSchemaVersion = 13;

}  // namespace tapwise::store
