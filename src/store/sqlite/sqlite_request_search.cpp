// Requests found by session, agent, status, model and text; totals by model, agent and day.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "store/read_snapshot.h"
#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_session_queries.h"

namespace tapwise::store::sqlite {
namespace {

// The WHERE text over request_facts f (joined to requests r) and its values.
std::string RequestCondition(const RequestFilter& filter, bool* needs_requests, SqlValues* values) {
  // The constant 1 lets each filter below append its own " AND ...". The placeholders are plain
  // `?`, bound by position, so each value must be pushed in the order in which its condition joins
  // the text.
  std::string where = " WHERE 1";
  if (!filter.user.empty()) {
    where += " AND f.user_name = ?";
    values->push_back(filter.user);
  }
  if (!filter.session.empty()) {
    where += " AND f.session_id = ?";
    values->push_back(filter.session);
  }
  if (!filter.agent.empty()) {
    where += " AND f.agent = ?";
    values->push_back(filter.agent);
  }
  if (!filter.message_id.empty()) {
    where += " AND f.message_id = ?";
    values->push_back(filter.message_id);
  }
  // The period is half open: `since` is included and `until` is not, so a request on the border of
  // two adjoining periods is found in one of them only.
  if (!filter.since.empty()) {
    where += " AND f.timestamp >= ?";
    values->push_back(filter.since);
  }
  if (!filter.until.empty()) {
    where += " AND f.timestamp < ?";
    values->push_back(filter.until);
  }
  // A request that has no status yet fails the BETWEEN, as NULL is not in the range, so it is not
  // "ok". A status filter other than "ok" and "error" adds no condition.
  if (filter.status == "ok") {
    where += " AND f.failure_reason IS NULL AND f.status_code BETWEEN 200 AND 299";
  }
  if (filter.status == "error") where += " AND " + ErrorCondition("f.");
  if (!filter.model.empty() && filter.model != "all") {
    // The requested or the routed model contains the text (LIKE folds ASCII letter case).
    where += " AND (r.model LIKE ? OR r.routed_model LIKE ?)";
    const std::string pattern = "%" + base::ToLowerASCII(filter.model) + "%";
    // Pushed twice, once for each LIKE. Both columns belong to `requests`, so the flag must be set
    // along with them: without the join the alias `r` would not exist and the statement would not
    // prepare.
    values->push_back(pattern);
    values->push_back(pattern);
    *needs_requests = true;
  }
  if (!filter.q.empty()) {
    const std::string fts = FullTextQuery(filter.q);
    // A text that yields no full-text query must find nothing; leaving the condition out would
    // return the requests of the other filters as if they had matched.
    if (fts.empty()) {
      where += " AND 0";
    } else {
      where += " AND (f.request_rowid, f.id) IN (" + EntriesMatching() + ")";
      // The same query is bound once for each shard's placeholder in EntriesMatching().
      for (int k = 0; k < kSearchShards; ++k) values->push_back(fts);
    }
  }
  return where;
}

// The entries that match, each joined to the facts of the request it was made for (an entry
// of a row deleted since, or of a rowid taken again by another request, matches none), from
// every shard: its request's id `id` and rowid `r`. The query is ?1; with `limit`, each shard
// gives its newest ?4 only.
std::string TextMatches(bool limit) {
  return "(" + EachShard([limit](const std::string& schema) {
           // The numbered ?1 lets all shards share one bound query, however many there are. The
           // join on both rowid and id is what drops entries whose request is gone or whose rowid
           // now belongs to another.
           std::string part = "SELECT f.id AS id, i.rowid AS r FROM " + schema +
                              ".request_search JOIN " + schema +
                              ".search_ids i ON i.rowid = request_search.rowid JOIN "
                              "request_facts f ON f.request_rowid = i.rowid AND f.id = "
                              "i.request_id WHERE request_search MATCH ?1";
           // SQLite takes ORDER BY and LIMIT only at the end of a compound select, so each shard's
           // part is wrapped in a select of its own. ?4 must reach to the end of the wanted page,
           // since one shard may hold all of the newest matches.
           return limit ? "SELECT * FROM (" + part + " ORDER BY r DESC LIMIT ?4)" : part;
         }) +
         ")";
}

// Reorders `values` in place, which is why it takes them by non-const reference; their order means
// nothing to the callers. No values give nullopt rather than 0.
std::optional<int64_t> Percentile(std::vector<int64_t>& values, double p) {
  if (values.empty()) return std::nullopt;
  // Nearest rank: the smallest value with at least p of the values at or below it.
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  // The rank counts from 1 and the index from 0. With 10 values, p = 0.5 gives rank 5 and index 4,
  // and p = 0.95 gives ceil(9.5) = 10 and index 9, the largest. The clamp keeps the subtraction
  // from going below 0.
  auto nth =
      values.begin() + static_cast<std::ptrdiff_t>(std::clamp<size_t>(rank, 1, values.size()) - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

// A group still being summed, with the single times kept beside it, because percentiles cannot be
// built up from running sums.
struct GroupBuilder {
  StatsGroup group;
  std::vector<int64_t> totals, ttfbs;

  // Moves the group out, so it may be called once per builder and only after the last row is
  // added.
  StatsGroup Finish() {
    group.total_p50 = Percentile(totals, 0.5);
    group.total_p95 = Percentile(totals, 0.95);
    group.ttfb_p50 = Percentile(ttfbs, 0.5);
    group.ttfb_p95 = Percentile(ttfbs, 0.95);
    return std::move(group);
  }
};

using Groups = std::map<std::string, GroupBuilder, std::less<>>;

// The group of `key`, found without building a text when it exists.
GroupBuilder& At(Groups& groups, std::string_view key) {
  // The map's transparent std::less<> allows the lookup by string_view; a std::string is made only
  // for a new key. The returned reference stays valid when later keys are added, as std::map does
  // not move its nodes.
  auto it = groups.find(key);
  if (it == groups.end()) it = groups.emplace(std::string(key), GroupBuilder()).first;
  return it->second;
}

std::vector<StatsGroup> FinishAll(Groups& groups) {
  std::vector<StatsGroup> out;
  for (auto& [key, b] : groups) {
    // The key has to be set before Finish(), which moves the group away. The list comes out in the
    // map's key order, so days run from the earliest to the latest.
    b.group.key = key;
    out.push_back(b.Finish());
  }
  return out;
}

// A text search and nothing else, answered by the index and the facts of the requests its
// entries were made for: its rowids come newest (last inserted) first.
base::Result<Page<std::string>> TextOnly(Connection& conn, const RequestFilter& filter) {
  const std::string fts = FullTextQuery(filter.q);
  Page<std::string> page;
  if (fts.empty()) return page;
  {
    // Counts over all shards without the per-shard limit, so the total covers matches beyond the
    // page as well.
    auto stmt = conn.Prepare("SELECT COUNT(*) FROM " + TextMatches(false));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = BindAll(*stmt, {SqlValue(fts)}); !st) return std::unexpected(st.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    page.total = *row ? stmt->Int64(0) : 0;
  }
  const int64_t limit = filter.limit > 0 ? filter.limit : 10;
  // The product is taken in 128 bits because a huge page number times the limit could overflow 64.
  // A page below 1 is read as page 1.
  const __int128 offset = static_cast<__int128>(std::max<int64_t>(filter.page, 1) - 1) * limit;
  // Past this check the offset is below the total, so it fits in an int64_t again.
  if (offset >= page.total) return page;
  auto stmt =
      conn.Prepare("SELECT id FROM " + TextMatches(true) + " ORDER BY r DESC LIMIT ?2 OFFSET ?3");
  if (!stmt) return std::unexpected(stmt.error());
  const auto shown = static_cast<int64_t>(offset);
  // ?4 is the end of the page. For page 3 with a limit of 10 the offset is 20, so each shard gives
  // its newest 30, and the outer query skips 20 of the merged rows and returns the next 10.
  if (auto st = BindAll(*stmt,
                        {SqlValue(fts), SqlValue(limit), SqlValue(shown), SqlValue(shown + limit)});
      !st) {
    return std::unexpected(st.error());
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return page;
    page.rows.emplace_back(stmt->Text(0).value_or(""));
  }
}

}  // namespace

// Gives one page of request ids and the total of matches. A search by text alone goes to TextOnly
// and is ordered by rowid; with another filter the rows are ordered by timestamp.
base::Result<Page<std::string>> SQLiteSessionQueries::FindRequests(const RequestFilter& filter) {
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query requests");
  Connection& conn = **reader;
  // TextOnly looks at the text and the paging alone, so each other filter must be tested here; one
  // left out would be silently ignored. The model "all" counts as no filter, as in
  // RequestCondition.
  const bool text_only = !filter.q.empty() && filter.user.empty() && filter.session.empty() &&
                         filter.agent.empty() && filter.status.empty() &&
                         filter.message_id.empty() && filter.since.empty() &&
                         filter.until.empty() && (filter.model.empty() || filter.model == "all");
  if (text_only) {
    auto page = TextOnly(conn, filter);
    if (!page) return base::Fail(page.error(), "failed to query requests");
    return page;
  }
  bool needs_requests = false;
  SqlValues values;
  const std::string where = RequestCondition(filter, &needs_requests, &values);
  // `requests` is joined only when the model filter needs its columns; otherwise the facts table
  // answers alone.
  const std::string from =
      needs_requests ? " FROM request_facts f JOIN requests r ON r.rowid = f.request_rowid"
                     : " FROM request_facts f";
  // Holds one state of the database for both statements below, so that a batch committed between
  // them cannot make the total and the page disagree.
  auto snapshot = ReadSnapshot<Connection>::Begin(conn);
  if (!snapshot) return base::Fail(snapshot.error(), "failed to query requests");
  Page<std::string> page;
  {
    auto stmt = conn.Prepare("SELECT COUNT(*)" + from + where);
    if (!stmt) return base::Fail(stmt.error(), "failed to query requests");
    if (auto st = BindAll(*stmt, values); !st)
      return base::Fail(st.error(), "failed to query requests");
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to query requests");
    page.total = *row ? stmt->Int64(0) : 0;
  }
  const int64_t limit = filter.limit > 0 ? filter.limit : 10;
  const __int128 offset = static_cast<__int128>(std::max<int64_t>(filter.page, 1) - 1) * limit;
  if (offset >= page.total) return page;
  // Limit and offset go last because their placeholders follow those of the WHERE text. The count
  // above has already been run with the filter values alone.
  values.push_back(limit);
  values.push_back(static_cast<int64_t>(offset));
  // The rowid settles the order of requests with equal timestamps, so that they do not change
  // places between one page and the next.
  auto stmt = conn.Prepare("SELECT f.id" + from + where +
                           " ORDER BY f.timestamp DESC, f.request_rowid DESC LIMIT ? OFFSET ?");
  if (!stmt) return base::Fail(stmt.error(), "failed to query requests");
  if (auto st = BindAll(*stmt, values); !st)
    return base::Fail(st.error(), "failed to query requests");
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to query requests");
    if (!*row) break;
    page.rows.emplace_back(stmt->Text(0).value_or(""));
  }
  return page;
}

// The map holds only the ids that have a passage to show; an id without a matching entry is
// absent, not an error.
base::Result<std::map<std::string, std::string>> SQLiteSessionQueries::SearchSnippets(
    const std::string& q, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  const std::string fts = FullTextQuery(q);
  if (fts.empty() || ids.empty()) return out;
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to read search snippets");
  // The passage of about a dozen words from the column with the best hit.
  // The shard that holds the request's entry answers; the others have none.
  auto stmt = (*reader)->Prepare(EachShard([](const std::string& schema) {
    // Column -1 lets FTS5 choose the column. The EXISTS checks that the entry was made for this
    // very id: a rowid can be taken again by another request, whose text would otherwise be shown
    // here.
    return "SELECT snippet(request_search, -1, ?1, ?2, '…', 14) FROM " + schema +
           ".request_search WHERE request_search MATCH ?3 AND rowid = (SELECT request_rowid "
           "FROM request_facts WHERE id = ?4) AND EXISTS (SELECT 1 FROM " +
           schema + ".search_ids i WHERE i.rowid = request_search.rowid AND i.request_id = ?4)";
  }));
  if (!stmt) return base::Fail(stmt.error(), "failed to read search snippets");
  for (const std::string& id : ids) {
    if (auto st = BindAll(*stmt, {SqlValue(std::string(kMarkStart)),
                                  SqlValue(std::string(kMarkEnd)), SqlValue(fts), SqlValue(id)});
        !st) {
      return base::Fail(st.error(), "failed to read search snippets");
    }
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to read search snippets");
    if (*row) {
      std::string snippet(stmt->Text(0).value_or(""));
      if (!snippet.empty()) out.emplace(id, std::move(snippet));
    }
    // SQLite refuses new bindings on a statement that was stepped and not reset, and this one is
    // prepared once and used for all ids.
    stmt->Reset();
  }
  return out;
}

// Sums the requests in one pass over the rows, adding each row to the total and to its group in
// each breakdown, and works out the percentiles at the end. An empty `since` or `user` means no
// restriction.
base::Result<Stats> SQLiteSessionQueries::GetStats(const std::string& since,
                                                   const std::string& user) {
  auto reader = pool_.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to compute stats");
  // One pass over the covering time index, the whole of it or the range of the period.
  const std::string columns =
      "SELECT model, agent, timestamp, status_code, input_tokens, "
      "output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd, total_ms, ttfb_ms, "
      "user_name, failure_reason FROM request_facts INDEXED BY idx_facts_time WHERE 1";
  SqlValues values;
  std::string where;
  if (!since.empty()) {
    where += " AND timestamp >= ?";
    values.push_back(since);
  }
  if (!user.empty()) {
    where += " AND user_name = ?";
    values.push_back(user);
  }
  // INDEXED BY makes the prepare fail if the index cannot be used, instead of falling back to
  // another plan. The numbers passed to the statement below are positions in this column list, so
  // the two must change together.
  auto stmt = (*reader)->Prepare(columns + where);
  if (!stmt) return base::Fail(stmt.error(), "failed to compute stats");
  if (auto st = BindAll(*stmt, values); !st)
    return base::Fail(st.error(), "failed to compute stats");
  GroupBuilder total;
  Groups by_model, by_agent, by_day, by_user, by_day_model, by_day_agent;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to compute stats");
    if (!*row) break;
    // A failed request is an error whatever status its client got.
    const bool failed = !stmt->IsNull(12);
    // A request with neither a status nor a failure reason is still unanswered: it counts as a
    // request but not as an error.
    const bool answered = failed || !stmt->IsNull(3);
    const int64_t status = stmt->Int64(3);
    const bool ok = !failed && answered && status >= 200 && status <= 299;
    // The day is the date part of the stored time, in the zone it was written in.
    const std::string_view model = stmt->Text(0).value_or("");
    // These views point into the statement's current row and last only until the next Step(); At()
    // copies the text when it has to add a key.
    const std::string_view agent = stmt->Text(1).value_or("");
    // "2025-01-01T10:00:01Z" gives "2025-01-01".
    const std::string_view day = stmt->Text(2).value_or("").substr(0, 10);
    // The pointers stay good while the list is built, since adding a key to a std::map does not
    // move the groups already there.
    GroupBuilder* groups[] = {&total,
                              &At(by_model, model),
                              &At(by_agent, agent),
                              &At(by_day, day),
                              &At(by_user, stmt->Text(11).value_or("")),
                              &At(by_day_model, DayPairKey(day, model)),
                              &At(by_day_agent, DayPairKey(day, agent))};
    for (GroupBuilder* b : groups) {
      StatsGroup& g = b->group;
      ++g.requests;
      // A 529 is an error, and so is a 200 with a failure reason.
      if (answered && !ok) ++g.errors;
      g.tokens.input += stmt->Int64(4);
      g.tokens.output += stmt->Int64(5);
      g.tokens.cache_read += stmt->Int64(6);
      g.tokens.cache_creation += stmt->Int64(7);
      g.cost_usd += stmt->Double(8);
      // Input tokens without a cost mark a request that could not be priced; the count tells that
      // `cost_usd` leaves it out.
      if (stmt->IsNull(8) && !stmt->IsNull(4)) ++g.unpriced;
      // Failed and unanswered requests have already added their tokens and cost above, but their
      // times stay out of the percentiles.
      if (!ok) continue;
      if (!stmt->IsNull(9)) b->totals.push_back(stmt->Int64(9));
      if (!stmt->IsNull(10)) b->ttfbs.push_back(stmt->Int64(10));
    }
  }
  Stats stats;
  stats.total = total.Finish();
  stats.by_model = FinishAll(by_model);
  stats.by_agent = FinishAll(by_agent);
  stats.by_day = FinishAll(by_day);
  stats.by_user = FinishAll(by_user);
  stats.by_day_model = FinishAll(by_day_model);
  stats.by_day_agent = FinishAll(by_day_agent);
  // FinishAll has put the joined day and name into each key, so the split has to come after it;
  // the loop changes the groups in place.
  for (auto* list : {&stats.by_day_model, &stats.by_day_agent}) {
    for (StatsGroup& g : *list) SplitDayPair(g);
  }
  return stats;
}

}  // namespace tapwise::store::sqlite
