// The stats of the PostgreSQL store, read from the day summaries (postgres_summary_sql.h):
// whole days come from request_day_totals and request_day_latency; of a period that starts
// inside a day, that first day's part is read from the facts themselves (a covering index).
// One query brings the rows per (day, user, model, agent) with their latencies as lists;
// the groups and the nearest-rank percentiles the SQLite store computes are made here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "store/postgres_query_parts.h"
#include "store/postgres_session_queries.h"
#include "store/postgres_sql.h"

namespace tapwise::store::postgres {
namespace {

// Where the stats read from: the summary rows and, for a period starting inside a day, the
// facts of that day from the start of the period on. The edge's placeholders follow the
// summary's, so both texts take the same values.
struct Sources {
  Condition summary;
  Condition edge;        // over request_facts; where empty, there is no part day to read
  std::string edge_day;  // the placeholder of that day

  std::vector<Param> Params() const {
    std::vector<Param> params = summary.Params();
    for (const std::string& t : edge.texts) params.emplace_back(std::string_view(t));
    return params;
  }
};

Sources SourcesFor(const std::string& since, const std::string& user) {
  Sources s;
  if (!since.empty()) s.summary.Add("day >= $?", since);
  if (!user.empty()) s.summary.Add("user_name = $?", user);
  // Every time of a day at or after `since` is in the period: a day is a prefix of its
  // times. A day before it can hold times of the period only if it is the period's own.
  if (since.size() <= 10) return s;
  s.edge.first = s.summary.texts.size() + 1;
  s.edge.Add("\"timestamp\" COLLATE \"C\" >= $?", since);
  s.edge.Add("substr(\"timestamp\", 1, 10) COLLATE \"C\" < $?", since);
  if (const std::string end = PrefixEnd(since.substr(0, 10)); !end.empty())
    s.edge.Add("\"timestamp\" COLLATE \"C\" < $?", end);
  if (!user.empty()) s.edge.Add("user_name = $?", user);
  // The times of the part day all start with it (a shorter day would be before `since`).
  s.edge_day = s.edge.Next();
  s.edge.texts.push_back(since.substr(0, 10));
  return s;
}

// Rows of (day, user, model, agent) with either the sums (columns 4 to 11) or, where the
// sums are null, the successful requests' milliseconds and how many took each, in total (12
// and 13) and to the first byte (14 and 15); the part day's come one by one, with no counts.
std::string StatsQuery(const Sources& s) {
  std::string sql =
      "SELECT day, user_name, model, agent, requests, errors, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, cost_usd, unpriced, NULL, NULL, NULL, NULL "
      "FROM request_day_totals" +
      s.summary.where +
      "\nUNION ALL SELECT day, user_name, model, agent, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, array_agg(ms) FILTER (WHERE kind = 0), array_agg(n) FILTER (WHERE kind = 0), "
      "array_agg(ms) FILTER (WHERE kind = 1), array_agg(n) FILTER (WHERE kind = 1) FROM "
      "request_day_latency" +
      s.summary.where + " GROUP BY day, user_name, model, agent";
  if (s.edge.where.empty()) return sql;
  const std::string ok = "status_code BETWEEN 200 AND 299";
  return sql + "\nUNION ALL SELECT " + s.edge_day +
         "::text, user_name, model, agent, count(*), count(*) FILTER (WHERE "
         "status_code IS NOT NULL AND (status_code < 200 OR status_code > 299)), "
         "coalesce(sum(input_tokens), 0), coalesce(sum(output_tokens), 0), "
         "coalesce(sum(cache_read_tokens), 0), coalesce(sum(cache_creation_tokens), 0), "
         "coalesce(sum(cost_usd), 0), count(*) FILTER (WHERE cost_usd IS NULL AND input_tokens "
         "IS NOT NULL), array_agg(total_ms) FILTER (WHERE " +
         ok + " AND total_ms IS NOT NULL), NULL, array_agg(ttfb_ms) FILTER (WHERE " + ok +
         " AND ttfb_ms IS NOT NULL), NULL FROM request_facts" + s.edge.where +
         // The plain columns: their numbers of values let the server plan a hash of the few
         // groups. An unknown model or agent joins '' here, as it is in the summaries.
         " GROUP BY user_name, model, agent";
}

// The groups are few and fit in memory: hashed, not sorted by their texts (which a summary
// not yet analysed would otherwise have the server plan), with room to stay in memory.
const std::string kStatsPlan = "SET LOCAL work_mem = '32MB'; SET LOCAL enable_sort = off";

using Counts = std::vector<std::pair<int64_t, int64_t>>;  // milliseconds, how many

// The numbers of an integer array's text, "{1,2,3}".
std::vector<int64_t> ParseArray(std::string_view text) {
  std::vector<int64_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  if (p < end && *p == '{') ++p;
  while (p < end && *p != '}') {
    int64_t v = 0;
    p = std::from_chars(p, end, v).ptr;
    out.push_back(v);
    if (p < end && *p == ',') ++p;
  }
  return out;
}

// The milliseconds of column `ms` with their counts from column `ms` + 1 (one each where
// that is null) in `out`, in order, each once: the part day's thousands of single values
// reach every group they count in as a few hundred counts.
void ReadCounts(const Rows& rows, int r, int ms, Counts& out) {
  out.clear();
  const std::vector<int64_t> values = ParseArray(rows.Text(r, ms).value_or(""));
  const std::vector<int64_t> counts = ParseArray(rows.Text(r, ms + 1).value_or(""));
  for (size_t i = 0; i < values.size(); ++i)
    out.emplace_back(values[i], i < counts.size() ? counts[i] : 1);
  std::sort(out.begin(), out.end());
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].first == out[i].first) {
      out[kept - 1].second += out[i].second;
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
}

// Nearest rank: the smallest value with at least p of the values at or below it.
std::optional<int64_t> Percentile(const Counts& sorted, int64_t count, double p) {
  if (count == 0) return std::nullopt;
  const auto rank = std::clamp<int64_t>(
      static_cast<int64_t>(std::ceil(p * static_cast<double>(count))), 1, count);
  int64_t below = 0;
  for (const auto& [ms, n] : sorted) {
    below += n;
    if (below >= rank) return ms;
  }
  return std::nullopt;
}

struct GroupBuilder {
  StatsGroup group;
  Counts totals, ttfbs;

  void Add(const Rows& rows, int r) {
    StatsGroup& g = group;
    g.requests += rows.Int64(r, 4);
    g.errors += rows.Int64(r, 5);
    g.tokens.input += rows.Int64(r, 6);
    g.tokens.output += rows.Int64(r, 7);
    g.tokens.cache_read += rows.Int64(r, 8);
    g.tokens.cache_creation += rows.Int64(r, 9);
    g.cost_usd += Real(rows, r, 10);
    g.unpriced += rows.Int64(r, 11);
  }

  StatsGroup Finish() {
    auto finish = [](Counts& counts, std::optional<int64_t>& p50, std::optional<int64_t>& p95) {
      std::sort(counts.begin(), counts.end());
      int64_t count = 0;
      for (const auto& c : counts) count += c.second;
      p50 = Percentile(counts, count, 0.5);
      p95 = Percentile(counts, count, 0.95);
    };
    finish(totals, group.total_p50, group.total_p95);
    finish(ttfbs, group.ttfb_p50, group.ttfb_p95);
    return std::move(group);
  }
};

using Groups = std::map<std::string, GroupBuilder, std::less<>>;

GroupBuilder& At(Groups& groups, std::string_view key) {
  auto it = groups.find(key);
  if (it == groups.end()) it = groups.emplace(std::string(key), GroupBuilder()).first;
  return it->second;
}

// The groups with requests, in key order.
std::vector<StatsGroup> FinishAll(Groups& groups) {
  std::vector<StatsGroup> out;
  for (auto& [key, b] : groups) {
    if (b.group.requests == 0) continue;
    b.group.key = key;
    out.push_back(b.Finish());
  }
  return out;
}

}  // namespace

base::Result<Stats> PostgresSessionQueries::GetStats(const std::string& since,
                                                     const std::string& user) {
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to compute stats");
  const Sources sources = SourcesFor(since, user);
  if (auto st = (*conn)->Exec(kBeginRead); !st)
    return base::Fail(st.error(), "failed to compute stats");
  struct Rollback {
    Connection& conn;
    ~Rollback() { (void)conn.Exec(kRollback); }
  } rollback{**conn};
  if (auto st = (*conn)->Exec(kStatsPlan); !st)
    return base::Fail(st.error(), "failed to compute stats");
  auto rows = (*conn)->Query(StatsQuery(sources), sources.Params());
  if (!rows) return base::Fail(rows.error(), "failed to compute stats");

  GroupBuilder total;
  Groups by_model, by_agent, by_day, by_user;
  Counts totals, ttfbs;
  for (int r = 0; r < rows->size(); ++r) {
    GroupBuilder* groups[] = {&total, &At(by_model, rows->Text(r, 2).value_or("")),
                              &At(by_agent, rows->Text(r, 3).value_or("")),
                              &At(by_day, rows->Text(r, 0).value_or("")),
                              &At(by_user, rows->Text(r, 1).value_or(""))};
    if (!rows->IsNull(r, 4)) {
      for (GroupBuilder* g : groups) g->Add(*rows, r);
    }
    ReadCounts(*rows, r, 12, totals);
    ReadCounts(*rows, r, 14, ttfbs);
    for (GroupBuilder* g : groups) {
      g->totals.insert(g->totals.end(), totals.begin(), totals.end());
      g->ttfbs.insert(g->ttfbs.end(), ttfbs.begin(), ttfbs.end());
    }
  }
  Stats stats;
  if (total.group.requests > 0) stats.total = total.Finish();
  stats.by_model = FinishAll(by_model);
  stats.by_agent = FinishAll(by_agent);
  stats.by_day = FinishAll(by_day);
  stats.by_user = FinishAll(by_user);
  return stats;
}

}  // namespace tapwise::store::postgres
