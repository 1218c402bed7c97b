/*
 * Answers questions about sessions and requests by turning a filter into a Condition, running its
 * SQL on a pooled connection and reading the rows back by column position. The filter texts take
 * the first parameter numbers, in the order they are added, and a page's limit and offset take the
 * two after them; SQL and parameters must be changed together. FindRequests returns ids only,
 * while FactsOf and SearchSnippets take a list of ids, so they can fill in a page it found.
 * Session listings read kept sums instead of adding up requests.
 */
#include "store/postgres/postgres_session_queries.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "store/postgres/postgres_facts.h"
#include "store/postgres/postgres_query_parts.h"
#include "store/postgres/postgres_sql.h"
#include "store/read_snapshot.h"

namespace tapwise::store::postgres {
namespace {

// ReadFacts reads these by position, 0 for f.id up to 24 for f.failure_reason, so a column added
// or moved here needs the same change there. The names need request_facts under the alias f.
const std::string kFactsColumns =
    "f.id, f.\"timestamp\", f.model, f.session_id, f.agent, f.parent_tool_use_id, f.preview, "
    "f.status_code, f.ttfb_ms, f.total_ms, f.stop_reason, f.input_tokens, f.output_tokens, "
    "f.cache_read_tokens, f.cache_creation_tokens, f.cache_creation_5m_tokens, "
    "f.cache_creation_1h_tokens, f.cost_usd, f.upstream_request_id, f.message_id, "
    "f.original_model, f.user_agent, f.is_streaming, f.user_name, f.failure_reason";

// A failed request is an error whatever status its client got.
const std::string kIsError =
    "(f.failure_reason IS NOT NULL OR (f.status_code IS NOT NULL AND (f.status_code < 200 OR "
    "f.status_code > 299)))";
// Not the exact opposite of kIsError: a request with neither a failure reason nor a status code
// matches neither condition, so it appears only when no status is asked for.
const std::string kIsOK = "(f.failure_reason IS NULL AND f.status_code BETWEEN 200 AND 299)";

// Turns one row selected with kFactsColumns, in that order, into a facts row; the agent calls are
// not among its columns and SessionRequests adds them itself.
RequestFactsRow ReadFacts(const Rows& rows, int r) {
  RequestFactsRow f;
  f.id = Str(rows, r, 0);
  f.timestamp = Str(rows, r, 1);
  f.model = Str(rows, r, 2);
  f.session_id = Str(rows, r, 3);
  f.agent = Str(rows, r, 4);
  f.parent_tool_use_id = Str(rows, r, 5);
  f.preview = Str(rows, r, 6);
  f.status_code = OptInt(rows, r, 7);
  f.ttfb_ms = OptInt(rows, r, 8);
  f.total_ms = OptInt(rows, r, 9);
  f.stop_reason = Str(rows, r, 10);
  f.input_tokens = OptInt(rows, r, 11);
  f.output_tokens = OptInt(rows, r, 12);
  f.cache_read_tokens = OptInt(rows, r, 13);
  f.cache_creation_tokens = OptInt(rows, r, 14);
  f.cache_creation_5m_tokens = OptInt(rows, r, 15);
  f.cache_creation_1h_tokens = OptInt(rows, r, 16);
  // A null cost leaves the field untouched, so an unknown price is not read as a number.
  if (!rows.IsNull(r, 17)) f.cost_usd = Real(rows, r, 17);
  f.upstream_request_id = Str(rows, r, 18);
  f.message_id = Str(rows, r, 19);
  f.original_model = Str(rows, r, 20);
  f.user_agent = Str(rows, r, 21);
  // The server sends a boolean as the text t or f; null leaves the field untouched.
  if (!rows.IsNull(r, 22)) f.is_streaming = Str(rows, r, 22) == "t";
  f.user = Str(rows, r, 23);
  f.failure_reason = Str(rows, r, 24);
  return f;
}

// Rows to skip before a page, counted from page 1: page 3 of 20 rows skips 40, and a page below 1
// is taken as the first. The product is formed in 128 bits because a huge page number would
// overflow 64; it is then cut to the largest bigint, which simply lies past the last row.
int64_t Offset(int64_t page, int64_t limit) {
  const __int128 offset = static_cast<__int128>(std::max<int64_t>(page, 1) - 1) * limit;
  return offset > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(offset);
}

// LIKE pattern for texts starting with `prefix`, with \ as escape.
std::string PrefixPattern(std::string_view prefix) {
  // Escaping keeps a typed wildcard literal: a_b% becomes a\_b\%%, where only the last percent
  // sign matches freely.
  std::string p;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// The condition over the kept session sums t (postgres_summary_sql.h).
Condition SessionCondition(const SessionFilter& filter) {
  // Each part picks session ids through a subquery, so a session that matches by one request is
  // still listed with the sums of all its requests.
  Condition c;
  if (!filter.user.empty()) {
    c.Add("t.session_id IN (SELECT u.session_id FROM session_users u WHERE u.user_name = $?)",
          filter.user);
  }
  if (!filter.q.empty()) {
    // Next gives the placeholder for the text about to be added, so each call must be followed by
    // its own push before the next call. With a user set, the words are $2 and the prefix $3;
    // without one they are $1 and $2.
    const std::string words = c.Next();
    c.texts.push_back(SearchWords(filter.q));
    const std::string prefix = c.Next();
    c.texts.push_back(PrefixPattern(filter.q));
    c.Add("t.session_id IN (SELECT s.session_id FROM request_facts s WHERE s.session_id LIKE " +
          prefix + " ESCAPE '\\' OR s.search @@ plainto_tsquery('simple', " + words + "))");
  }
  return c;
}

}  // namespace

base::Result<Page<SessionSummary>> PostgresSessionQueries::ListSessions(
    const SessionFilter& filter) {
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to list sessions");
  Condition c = SessionCondition(filter);
  // A limit of zero or less means the default page size; Offset below must get this corrected
  // value, not the filter's.
  const int64_t limit = filter.limit > 0 ? filter.limit : 20;
  // Shared by the page, its total and the count for an empty page, so all of them apply the same
  // filter.
  const std::string sessions = " FROM session_totals t" + c.where;
  std::vector<Param> params = c.Params();
  params.emplace_back(limit);
  params.emplace_back(Offset(filter.page, limit));
  // With a search but no user the condition holds two texts, so the limit is $3 and the offset $4.
  const std::string n = std::to_string(c.texts.size() + 1);
  const std::string m = std::to_string(c.texts.size() + 2);
  // The page with the number of all sessions beside each row, and one row with the number
  // alone when the page is past the end.
  auto rows = (*conn)->Query(
      "WITH p AS (SELECT t.session_id, t.first_time, t.last_time, t.last_seq, t.requests, "
      "t.errors, t.input_tokens, t.output_tokens, t.cache_read_tokens, t.cache_creation_tokens, "
      "t.cost_usd, t.unpriced" +
          sessions + " ORDER BY t.last_time DESC, t.last_seq DESC LIMIT $" + n + " OFFSET $" + m +
          ")\n"
          "SELECT p.*, (SELECT count(*)" +
          sessions +
          "), (SELECT string_agg(a.agent, ',' ORDER BY a.t, a.q) FROM (SELECT agent, "
          "min(\"timestamp\" COLLATE \"C\") AS t, min(seq) AS q FROM request_facts WHERE "
          "session_id = p.session_id AND agent IS NOT NULL GROUP BY agent) a), "
          "(SELECT preview FROM request_facts WHERE session_id = p.session_id AND agent = 'main' "
          "AND preview IS NOT NULL ORDER BY \"timestamp\" COLLATE \"C\", seq LIMIT 1) FROM p "
          "ORDER BY p.last_time DESC, p.last_seq DESC",
      params);
  if (!rows) return base::Fail(rows.error(), "failed to list sessions");
  Page<SessionSummary> page;
  for (int r = 0; r < rows->size(); ++r) {
    SessionSummary s;
    s.id = Str(*rows, r, 0);
    s.first_time = Str(*rows, r, 1);
    s.last_time = Str(*rows, r, 2);
    s.requests = rows->Int64(r, 4);
    s.errors = rows->Int64(r, 5);
    s.tokens = {rows->Int64(r, 6), rows->Int64(r, 7), rows->Int64(r, 8), rows->Int64(r, 9)};
    s.cost_usd = Real(*rows, r, 10);
    s.unpriced = rows->Int64(r, 11);
    // Each row carries the same total, so overwriting it is harmless.
    page.total = rows->Int64(r, 12);
    std::string agents = Str(*rows, r, 13);
    // Splits the joined agent names, which the query orders by first appearance. For "main,Plan"
    // the first pass takes 0 to 4 and goes on at 5, the second ends at 9 and sets start to 10,
    // past the size, which stops the loop. The check for empty keeps a session without agents from
    // getting one empty name.
    for (size_t start = 0; !agents.empty() && start <= agents.size();) {
      size_t end = agents.find(',', start);
      if (end == std::string::npos) end = agents.size();
      s.agents.push_back(agents.substr(start, end - start));
      start = end + 1;
    }
    s.first_prompt = Str(*rows, r, 14);
    page.rows.push_back(std::move(s));
  }
  // With 30 sessions and 20 a page, page 3 has no row to carry the total, so it is counted here.
  // This statement has no limit or offset, and the server refuses surplus parameters, hence
  // c.Params() alone.
  if (page.rows.empty()) {
    auto count = (*conn)->Query("SELECT count(*)" + sessions, c.Params());
    if (!count) return base::Fail(count.error(), "failed to list sessions");
    page.total = count->Int64(0, 0);
  }
  return page;
}

base::Result<std::vector<RequestFactsRow>> PostgresSessionQueries::SessionRequests(
    const std::string& id) {
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to read session");
  // Repeatable read gives both queries the same state, so a request stored between them cannot
  // show up in one alone. Being declared after conn, the snapshot is destroyed before the
  // connection is let go.
  const auto snapshot = ReadSnapshot<Connection>::Begin(**conn, kBeginRead);
  if (!snapshot) return base::Fail(snapshot.error(), "failed to read session");
  auto rows = (*conn)->Query("SELECT " + kFactsColumns +
                                 " FROM request_facts f WHERE f.session_id = $1 ORDER BY "
                                 "f.\"timestamp\" COLLATE \"C\", f.seq",
                             {std::string_view(id)});
  auto calls = (*conn)->Query(
      "SELECT f.id, a.tool_use_id, a.subagent_type FROM agent_calls a JOIN request_facts f ON "
      "f.seq = a.request_seq WHERE a.session_id = $1 ORDER BY a.seq",
      {std::string_view(id)});
  // Checked in this order because a failed first query aborts the transaction and makes the second
  // fail too; the first error is the one that tells the cause.
  if (!rows) return base::Fail(rows.error(), "failed to read session");
  if (!calls) return base::Fail(calls.error(), "failed to read session");
  std::vector<RequestFactsRow> out;
  // Holds positions in out, not pointers, since out may move its rows as it grows.
  std::map<std::string, size_t, std::less<>> by_id;
  for (int r = 0; r < rows->size(); ++r) {
    by_id[Str(*rows, r, 0)] = out.size();
    out.push_back(ReadFacts(*rows, r));
  }
  // Calls arrive in a.seq order, so each request keeps its calls in that order; a call whose
  // request is not among the rows read is passed over.
  for (int r = 0; r < calls->size(); ++r) {
    auto it = by_id.find(calls->Text(r, 0).value_or(""));
    if (it != by_id.end())
      out[it->second].agent_calls.emplace_back(Str(*calls, r, 1), Str(*calls, r, 2));
  }
  return out;
}

base::Result<Page<std::string>> PostgresSessionQueries::FindRequests(const RequestFilter& filter) {
  Condition c;
  if (!filter.user.empty()) c.Add("f.user_name = $?", filter.user);
  if (!filter.session.empty()) c.Add("f.session_id = $?", filter.session);
  if (!filter.agent.empty()) c.Add("f.agent = $?", filter.agent);
  if (!filter.message_id.empty()) c.Add("f.message_id = $?", filter.message_id);
  // The start is included and the end is not, so adjoining ranges share no request. Times are
  // compared as text, byte by byte, so the bounds must be written in the format of the stored
  // ones.
  if (!filter.since.empty()) c.Add("f.\"timestamp\" COLLATE \"C\" >= $?", filter.since);
  if (!filter.until.empty()) c.Add("f.\"timestamp\" COLLATE \"C\" < $?", filter.until);
  // Any status other than ok and error adds no condition.
  if (filter.status == "ok") c.Add(kIsOK);
  if (filter.status == "error") c.Add(kIsError);
  std::string from = " FROM request_facts f";
  if (!filter.model.empty() && filter.model != "all") {
    // The requested or the routed model contains the text, in any ASCII letter case.
    from += " JOIN requests r ON r.seq = f.seq";
    // The number the text added next will get, used for both columns so that it is bound once:
    // after a user and a session it is $3 in both places. Nothing may be added to c between this
    // line and the Add.
    const int at = static_cast<int>(c.texts.size()) + 1;
    c.Add("(" + FoldedLike("r.model", at) + " OR " + FoldedLike("r.routed_model", at) + ")",
          "%" + base::ToLowerASCII(filter.model) + "%");
  }
  if (!filter.q.empty()) c.Add("f.search @@ plainto_tsquery('simple', $?)", SearchWords(filter.q));
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to query requests");
  const int64_t limit = filter.limit > 0 ? filter.limit : 10;
  std::vector<Param> params = c.Params();
  params.emplace_back(limit);
  params.emplace_back(Offset(filter.page, limit));
  const std::string n = std::to_string(c.texts.size() + 1);
  const std::string m = std::to_string(c.texts.size() + 2);
  // A text search is answered from the GIN index, its hits sorted afterwards: planned with
  // the page's order and limit in view, the server would walk the time index instead and
  // test every row's words.
  const std::string hits = filter.q.empty() ? "SELECT f.id, f.\"timestamp\", f.seq" + from + c.where
                                            : "SELECT * FROM (SELECT f.id, f.\"timestamp\", f.seq" +
                                                  from + c.where + " OFFSET 0) h";
  // The window count is taken before LIMIT cuts the result, so each row of the page carries the
  // number of all hits. The OFFSET 0 in the text search's subquery changes no row; it stops the
  // planner from merging that subquery into this one.
  auto rows = (*conn)->Query("SELECT f.id, count(*) OVER () FROM (" + hits +
                                 ") f ORDER BY f.\"timestamp\" COLLATE \"C\" DESC, f.seq DESC "
                                 "LIMIT $" +
                                 n + " OFFSET $" + m,
                             params);
  if (!rows) return base::Fail(rows.error(), "failed to query requests");
  Page<std::string> page;
  for (int r = 0; r < rows->size(); ++r) {
    page.rows.push_back(Str(*rows, r, 0));
    page.total = rows->Int64(r, 1);
  }
  // A page past the end has no row to carry the total, so the hits are counted without order,
  // limit or offset.
  if (page.rows.empty()) {
    auto count = (*conn)->Query("SELECT count(*)" + from + c.where, c.Params());
    if (!count) return base::Fail(count.error(), "failed to query requests");
    page.total = count->Int64(0, 0);
  }
  return page;
}

base::Result<std::map<std::string, std::string>> PostgresSessionQueries::SearchSnippets(
    const std::string& q, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  const std::string words = SearchWords(q);
  // Besides saving a query, this keeps the id list from being empty, as IN () is not valid SQL.
  if (words.empty() || ids.empty()) return out;
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to read search snippets");
  // The words and the two marks are $1 to $3, so the ids begin at $4: two ids give "$4, $5". The
  // parameters are built from views, so words and ids must stay alive until the query has run.
  std::vector<Param> params = {std::string_view(words), std::string_view(kMarkStart),
                               std::string_view(kMarkEnd)};
  std::string in;
  for (const std::string& id : ids) {
    in += (in.empty() ? "$" : ", $") + std::to_string(params.size() + 1);
    params.emplace_back(std::string_view(id));
  }
  // The stored text of a request is its preview (the new user text); a hit in the answer
  // alone gives the preview without marks.
  auto rows = (*conn)->Query(
      "SELECT f.id, ts_headline('simple', f.preview, plainto_tsquery('simple', $1), "
      "'StartSel=\"' || $2 || '\", StopSel=\"' || $3 || '\", MaxWords=16, MinWords=6') "
      "FROM request_facts f WHERE f.preview IS NOT NULL AND f.search @@ "
      "plainto_tsquery('simple', $1) AND f.seq IN (SELECT seq FROM requests WHERE id IN (" +
          in + "))",
      params);
  if (!rows) return base::Fail(rows.error(), "failed to read search snippets");
  // Ids that do not match the words, or have no preview, get no entry in the map.
  for (int r = 0; r < rows->size(); ++r) {
    std::string snippet(rows->Text(r, 1).value_or(""));
    if (!snippet.empty())
      out.emplace(std::string(rows->Text(r, 0).value_or("")), std::move(snippet));
  }
  return out;
}

base::Result<std::map<std::string, RequestFactsRow>> PostgresSessionQueries::FactsOf(
    const std::vector<std::string>& ids) {
  std::map<std::string, RequestFactsRow> out;
  // An empty list would produce IN (), which the server rejects.
  if (ids.empty()) return out;
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to read request facts");
  // The ids as one text array literal is avoided: each id is its own parameter.
  std::string in;
  std::vector<Param> params;
  for (const std::string& id : ids) {
    in += (in.empty() ? "$" : ", $") + std::to_string(params.size() + 1);
    params.emplace_back(std::string_view(id));
  }
  // The ids are first turned into seq through requests, where id is the primary key, and the facts
  // are then found by that row key.
  auto rows = (*conn)->Query(
      "SELECT " + kFactsColumns +
          " FROM request_facts f WHERE f.seq IN (SELECT seq FROM requests WHERE id IN (" + in +
          "))",
      params);
  if (!rows) return base::Fail(rows.error(), "failed to read request facts");
  for (int r = 0; r < rows->size(); ++r) {
    RequestFactsRow f = ReadFacts(*rows, r);
    // Copied first, because moving f into the map would take its id along. An id without facts is
    // simply absent from the result.
    std::string id = f.id;
    out.emplace(std::move(id), std::move(f));
  }
  return out;
}

}  // namespace tapwise::store::postgres
