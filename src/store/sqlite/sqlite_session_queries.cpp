// Sessions: the history grouped by the client's session id, and one session's requests.
#include "store/sqlite/sqlite_session_queries.h"

#include <algorithm>
#include <limits>

#include "store/read_snapshot.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

// Answers session listings, the requests of one session and the facts of given request ids from
// session_totals, request_facts and agent_calls. Each query method takes a reader connection from
// the pool, binds its values by position and steps through the rows, and a failed step ends the
// method with an error. Filter texts reach the SQL only as bound values, so the order in which
// SessionCondition pushes them must match its placeholders. Whole request rows go through
// ReadFactsRow, which relies on the column order of kFactsColumns. ListSessions and
// SessionRequests run several statements and hold one ReadSnapshot across them.
std::optional<int64_t> OptInt(const Statement& row, int column) {
  if (row.IsNull(column)) return std::nullopt;
  return row.Int64(column);
}

// A NULL column and an empty text both come out as "", so callers can't tell them apart.
std::string Str(const Statement& row, int column) {
  return std::string(row.Text(column).value_or(""));
}

// LIKE pattern for texts starting with `prefix`, with \ as escape.
std::string PrefixPattern(std::string_view prefix) {
  std::string p;
  for (char c : prefix) {
    // The escape makes these three characters match only themselves: 50%_a becomes 50\%\_a%, where
    // the last % is the one wildcard. An empty prefix gives just %.
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

int64_t Offset(int64_t page, int64_t limit) {
  // A page below 1 counts as page 1. Page 3 with limit 20 gives 40; the product is taken in 128
  // bits because a huge page would overflow int64, and it is then capped at the int64 maximum, an
  // offset past the end of any table.
  const __int128 offset = static_cast<__int128>(std::max<int64_t>(page, 1) - 1) * limit;
  return offset > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(offset);
}

base::Result<std::vector<std::string>> Texts(Connection& conn, const std::string& sql,
                                             const SqlValues& values) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = BindAll(*stmt, values); !st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    // Step tells three outcomes apart: an error, a row (true) and the end (false). An error midway
    // drops the texts collected so far.
    if (!*row) return out;
    out.push_back(Str(*stmt, 0));
  }
}

// The session condition of a listing query and its values.
// The condition over session_totals t of a listing query, and its values.
std::string SessionCondition(const SessionFilter& filter, SqlValues* values) {
  std::string of_user;
  if (!filter.user.empty()) {
    // One request by the user is enough to keep a session, and its totals still cover the requests
    // of everyone in it.
    of_user = " t.session_id IN (SELECT session_id FROM request_facts WHERE user_name = ?)";
    values->push_back(filter.user);
  }
  if (filter.q.empty()) return of_user.empty() ? "" : " WHERE" + of_user;
  // The bracket opened here is closed in the return below. Without it the OR added for the
  // full-text search would escape the AND, and sessions of other users would pass.
  std::string where = (of_user.empty() ? " WHERE" : " WHERE" + of_user + " AND") +
                      " (t.session_id LIKE ? ESCAPE '\\'";
  values->push_back(PrefixPattern(filter.q));
  // A q of blanks alone has no word, so the query is empty and only the prefix test remains.
  if (const std::string fts = FullTextQuery(filter.q); !fts.empty()) {
    where +=
        " OR t.session_id IN (SELECT f.session_id FROM request_facts f WHERE (f.request_rowid, "
        "f.id) IN (" +
        EntriesMatching() + "))";
    // The same query text is bound once for each shard, as EntriesMatching is expected to hold one
    // placeholder per shard. These values come after the user and the prefix, as their
    // placeholders do.
    for (int k = 0; k < kSearchShards; ++k) values->push_back(fts);
  }
  return where + ")";
}

base::Status FillSessionDetails(Connection& conn, SessionSummary* s) {
  // Grouping by agent lists each one once, in the order of its earliest request; equal times fall
  // back to the lowest rowid.
  auto agents = Texts(conn,
                      "SELECT agent FROM request_facts WHERE session_id = ? AND agent IS NOT NULL "
                      "GROUP BY agent ORDER BY MIN(timestamp), MIN(request_rowid)",
                      {SqlValue(s->id)});
  if (!agents) return std::unexpected(agents.error());
  s->agents = std::move(*agents);
  // The earliest preview of the main agent stands for the session. Without such a row the list is
  // empty and first_prompt keeps its default.
  auto prompt = Texts(conn,
                      "SELECT preview FROM request_facts WHERE session_id = ? AND agent = 'main' "
                      "AND preview IS NOT NULL ORDER BY timestamp, request_rowid LIMIT 1",
                      {SqlValue(s->id)});
  if (!prompt) return std::unexpected(prompt.error());
  if (!prompt->empty()) s->first_prompt = prompt->front();
  return {};
}

}  // namespace

base::Status BindAll(Statement& stmt, const SqlValues& values) {
  // SQLite numbers placeholders from 1, not 0.
  int index = 1;
  for (const auto& v : values) {
    base::Status st = v.is_int ? stmt.BindInt64(index, v.number) : stmt.BindText(index, v.text);
    if (!st) return st;
    ++index;
  }
  return {};
}

std::string FullTextQuery(std::string_view text) {
  std::string query;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    // Blanks at the end of the text leave end equal to i, and this test keeps them from adding an
    // empty phrase.
    if (end > i) {
      if (!query.empty()) query += ' ';
      query += '"';
      for (char c : text.substr(i, end - i)) {
        // Inside an FTS5 string a quote is written twice, so a"b becomes "a""b". A single quote
        // would end the phrase early and let the rest be read as query syntax.
        if (c == '"') query += '"';
        query += c;
      }
      query += '"';
    }
    i = end;
  }
  return query;
}

// Columns are read by their position in kFactsColumns, so a change to that list has to be made
// here too. Position 20, the request_rowid, is skipped because the row has no use for it;
// SessionRequests reads it from the statement itself.
RequestFactsRow ReadFactsRow(const Statement& row) {
  RequestFactsRow r;
  r.id = Str(row, 0);
  r.timestamp = Str(row, 1);
  r.model = Str(row, 2);
  r.session_id = Str(row, 3);
  r.agent = Str(row, 4);
  r.parent_tool_use_id = Str(row, 5);
  r.preview = Str(row, 6);
  r.status_code = OptInt(row, 7);
  r.ttfb_ms = OptInt(row, 8);
  r.total_ms = OptInt(row, 9);
  r.stop_reason = Str(row, 10);
  r.input_tokens = OptInt(row, 11);
  r.output_tokens = OptInt(row, 12);
  r.cache_read_tokens = OptInt(row, 13);
  r.cache_creation_tokens = OptInt(row, 14);
  r.cache_creation_5m_tokens = OptInt(row, 15);
  r.cache_creation_1h_tokens = OptInt(row, 16);
  // Only a stored cost is copied, so a request without a price stays distinct from one that cost
  // 0.
  if (!row.IsNull(17)) r.cost_usd = row.Double(17);
  r.upstream_request_id = Str(row, 18);
  r.message_id = Str(row, 19);
  r.original_model = Str(row, 21);
  r.user_agent = Str(row, 22);
  if (!row.IsNull(23)) r.is_streaming = row.Int64(23) != 0;
  r.user = Str(row, 24);
  r.failure_reason = Str(row, 25);
  return r;
}

base::Result<Page<SessionSummary>> SQLiteSessionQueries::ListSessions(const SessionFilter& filter) {
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to list sessions");
  Connection& conn = **reader;
  SqlValues values;
  const std::string where = SessionCondition(filter, &values);
  // The count, the page and the details of each session are read under this one snapshot, so a
  // write in between can't make them disagree.
  auto snapshot = ReadSnapshot<Connection>::Begin(conn);
  if (!snapshot) return base::Fail(snapshot.error(), "failed to list sessions");

  Page<SessionSummary> page;
  {
    auto count = conn.Prepare("SELECT COUNT(*) FROM session_totals t" + where);
    if (!count) return base::Fail(count.error(), "failed to list sessions");
    if (auto st = BindAll(*count, values); !st) {
      return base::Fail(st.error(), "failed to list sessions");
    }
    auto row = count->Step();
    if (!row) return base::Fail(row.error(), "failed to list sessions");
    page.total = *row ? count->Int64(0) : 0;
  }
  const int64_t limit = filter.limit > 0 ? filter.limit : 20;
  // The count has no LIMIT or OFFSET placeholder, so these two values go into a copy, after those
  // of the condition.
  SqlValues paged = values;
  paged.push_back(limit);
  paged.push_back(Offset(filter.page, limit));
  // Sessions with the same last_time are ordered by last_rowid. Without that tie-break their order
  // could differ between two page queries, and a session could show up twice or not at all.
  auto stmt = conn.Prepare(
      "SELECT t.session_id, t.first_time, t.last_time, t.requests, t.errors, t.input_tokens, "
      "t.output_tokens, t.cache_read_tokens, t.cache_creation_tokens, t.cost_usd, t.unpriced "
      "FROM session_totals t" +
      where + " ORDER BY t.last_time DESC, t.last_rowid DESC LIMIT ? OFFSET ?");
  if (!stmt) return base::Fail(stmt.error(), "failed to list sessions");
  if (auto st = BindAll(*stmt, paged); !st) {
    return base::Fail(st.error(), "failed to list sessions");
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to list sessions");
    if (!*row) break;
    SessionSummary s;
    s.id = Str(*stmt, 0);
    s.first_time = Str(*stmt, 1);
    s.last_time = Str(*stmt, 2);
    s.requests = stmt->Int64(3);
    s.errors = stmt->Int64(4);
    s.tokens = {stmt->Int64(5), stmt->Int64(6), stmt->Int64(7), stmt->Int64(8)};
    s.cost_usd = stmt->Double(9);
    s.unpriced = stmt->Int64(10);
    page.rows.push_back(std::move(s));
  }
  stmt->Reset();
  // The details cost two more queries per session, which is why they are read for the rows of this
  // page only.
  for (SessionSummary& s : page.rows) {
    if (auto st = FillSessionDetails(conn, &s); !st)
      return base::Fail(st.error(), "failed to list sessions");
  }
  return page;
}

base::Result<std::vector<RequestFactsRow>> SQLiteSessionQueries::SessionRequests(
    const std::string& id) {
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to read session");
  Connection& conn = **reader;
  auto snapshot = ReadSnapshot<Connection>::Begin(conn);
  if (!snapshot) return base::Fail(snapshot.error(), "failed to read session");
  std::vector<RequestFactsRow> rows;
  std::map<int64_t, size_t> by_rowid;
  {
    auto stmt = conn.Prepare("SELECT " + kFactsColumns +
                             " FROM request_facts f WHERE f.session_id = ? ORDER BY f.timestamp, "
                             "f.request_rowid");
    if (!stmt) return base::Fail(stmt.error(), "failed to read session");
    if (auto st = stmt->BindText(1, id); !st)
      return base::Fail(st.error(), "failed to read session");
    for (;;) {
      auto row = stmt->Step();
      if (!row) return base::Fail(row.error(), "failed to read session");
      if (!*row) break;
      // The index is stored before the push, so it is the place the row is about to take. An index
      // stays valid while the vector grows, where a pointer could dangle.
      by_rowid[stmt->Int64(20)] = rows.size();
      rows.push_back(ReadFactsRow(*stmt));
    }
  }
  auto calls = conn.Prepare(
      "SELECT request_rowid, tool_use_id, subagent_type FROM agent_calls WHERE session_id = ? "
      "ORDER BY rowid");
  if (!calls) return base::Fail(calls.error(), "failed to read session");
  if (auto st = calls->BindText(1, id); !st)
    return base::Fail(st.error(), "failed to read session");
  for (;;) {
    auto row = calls->Step();
    if (!row) return base::Fail(row.error(), "failed to read session");
    if (!*row) break;
    auto it = by_rowid.find(calls->Int64(0));
    // Calls are attached to the request that made them; one whose request is not among the rows is
    // passed over. An unknown session id yields an empty list, not an error.
    if (it != by_rowid.end()) {
      rows[it->second].agent_calls.emplace_back(Str(*calls, 1), Str(*calls, 2));
    }
  }
  return rows;
}

base::Result<std::map<std::string, RequestFactsRow>> SQLiteSessionQueries::FactsOf(
    const std::vector<std::string>& ids) {
  std::map<std::string, RequestFactsRow> out;
  if (ids.empty()) return out;
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to read request facts");
  auto stmt =
      (*reader)->Prepare("SELECT " + kFactsColumns + " FROM request_facts f WHERE f.id = ?");
  if (!stmt) return base::Fail(stmt.error(), "failed to read request facts");
  for (const std::string& id : ids) {
    if (auto st = stmt->BindText(1, id); !st)
      return base::Fail(st.error(), "failed to read request facts");
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to read request facts");
    // An id without a row is simply absent from the map, and a repeated id is looked up again and
    // overwrites its own entry.
    if (*row) out[id] = ReadFactsRow(*stmt);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next id
    // needs this.
    stmt->Reset();
  }
  return out;
}

}  // namespace tapwise::store::sqlite
