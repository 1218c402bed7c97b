// The stats of the PostgreSQL store, read from the day summaries (postgres_summary_sql.h):
// whole days come from request_day_totals and request_day_latency; of a period that starts
// inside a day, that first day's part is read from the facts themselves. The percentiles
// are the nearest-rank ones the SQLite store computes, counted off the latency counts.
#include <map>

#include "store/postgres_query_parts.h"
#include "store/postgres_session_queries.h"
#include "store/postgres_sql.h"

namespace tapwise::store::postgres {
namespace {

// The smallest text greater than every text that starts with `prefix`, or "" when none is.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// Where the stats read from: the summary rows and, for a period starting inside a day, the
// facts of that day from the start of the period on. The edge's placeholders follow the
// summary's, so both texts take the same values.
struct Sources {
  Condition summary;
  Condition edge;  // over request_facts; where empty, there is no part day to read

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
  return s;
}

const std::string kEdgeKeys =
    "coalesce(substr(\"timestamp\", 1, 10), ''), user_name, coalesce(model, ''), "
    "coalesce(agent, '')";
const std::string kGroupFlags =
    "GROUPING(model), GROUPING(agent), GROUPING(day), GROUPING(user_name), coalesce(model, ''), "
    "coalesce(agent, ''), coalesce(day, ''), coalesce(user_name, '')";

std::string SumsQuery(const Sources& s) {
  std::string parts =
      "SELECT day, user_name, model, agent, requests, errors, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, cost_usd, unpriced FROM request_day_totals" +
      s.summary.where;
  if (!s.edge.where.empty()) {
    parts += " UNION ALL SELECT " + kEdgeKeys +
             ", 1, (status_code IS NOT NULL AND (status_code < 200 OR status_code > 299))::int, "
             "coalesce(input_tokens, 0), coalesce(output_tokens, 0), "
             "coalesce(cache_read_tokens, 0), coalesce(cache_creation_tokens, 0), "
             "coalesce(cost_usd, 0), (cost_usd IS NULL AND input_tokens IS NOT NULL)::int FROM "
             "request_facts" +
             s.edge.where;
  }
  return "WITH parts (day, user_name, model, agent, requests, errors, input_tokens, "
         "output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd, unpriced) AS (" +
         parts + ")\nSELECT " + kGroupFlags +
         ", sum(requests), sum(errors), sum(input_tokens), sum(output_tokens), "
         "sum(cache_read_tokens), sum(cache_creation_tokens), sum(cost_usd), sum(unpriced) "
         "FROM parts GROUP BY GROUPING SETS ((), (model), (agent), (day), (user_name)) "
         "HAVING sum(requests) > 0";
}

// Per group and kind (0 total time, 1 time to first byte): the 50th and 95th percentile.
std::string PercentilesQuery(const Sources& s) {
  std::string counts =
      "SELECT day, user_name, model, agent, kind, ms, n FROM request_day_latency" + s.summary.where;
  if (!s.edge.where.empty()) {
    const std::string ok = s.edge.where + " AND status_code BETWEEN 200 AND 299";
    counts += " UNION ALL SELECT " + kEdgeKeys + ", 0, total_ms, 1 FROM request_facts" + ok +
              " AND total_ms IS NOT NULL UNION ALL SELECT " + kEdgeKeys +
              ", 1, ttfb_ms, 1 FROM request_facts" + ok + " AND ttfb_ms IS NOT NULL";
  }
  const std::string group = "gm, ga, gd, gu, model, agent, day, user_name, kind";
  return "WITH counts (day, user_name, model, agent, kind, ms, n) AS (" + counts +
         "),\n"
         "g (gm, ga, gd, gu, model, agent, day, user_name, kind, ms, n) AS (SELECT " +
         kGroupFlags +
         ", kind, ms, sum(n) FROM counts GROUP BY GROUPING SETS ((kind, ms), (model, kind, ms), "
         "(agent, kind, ms), (day, kind, ms), (user_name, kind, ms))),\n"
         "c AS (SELECT " +
         group + ", ms, sum(n) OVER (PARTITION BY " + group +
         " ORDER BY ms) AS below, sum(n) OVER (PARTITION BY " + group +
         ")::float8 AS total FROM g)\n"
         "SELECT " +
         group +
         ", min(ms) FILTER (WHERE below >= greatest(1, ceil(0.5::float8 * total))), "
         "min(ms) FILTER (WHERE below >= greatest(1, ceil(0.95::float8 * total))) FROM c "
         "GROUP BY " +
         group;
}

// The group a result row is of: 0 model, 1 agent, 2 day, 3 user, 4 the total.
using GroupKey = std::pair<int, std::string>;

GroupKey KeyOf(const Rows& rows, int r) {
  for (int set = 0; set < 4; ++set) {
    if (rows.Int64(r, set) == 0) return {set, Str(rows, r, 4 + set)};
  }
  return {4, ""};
}

}  // namespace

base::Result<Stats> PostgresSessionQueries::GetStats(const std::string& since,
                                                     const std::string& user) {
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to compute stats");
  const Sources sources = SourcesFor(since, user);
  const std::vector<Param> params = sources.Params();
  // Both reads in one snapshot.
  if (auto st = (*conn)->Exec(kBeginRead); !st)
    return base::Fail(st.error(), "failed to compute stats");
  struct Rollback {
    Connection& conn;
    ~Rollback() { (void)conn.Exec(kRollback); }
  } rollback{**conn};
  auto sums = (*conn)->Query(SumsQuery(sources), params);
  if (!sums) return base::Fail(sums.error(), "failed to compute stats");
  auto percentiles = (*conn)->Query(PercentilesQuery(sources), params);
  if (!percentiles) return base::Fail(percentiles.error(), "failed to compute stats");

  std::map<GroupKey, StatsGroup> groups;
  for (int r = 0; r < sums->size(); ++r) {
    StatsGroup& g = groups[KeyOf(*sums, r)];
    g.requests = sums->Int64(r, 8);
    g.errors = sums->Int64(r, 9);
    g.tokens = {sums->Int64(r, 10), sums->Int64(r, 11), sums->Int64(r, 12), sums->Int64(r, 13)};
    g.cost_usd = Real(*sums, r, 14);
    g.unpriced = sums->Int64(r, 15);
  }
  for (int r = 0; r < percentiles->size(); ++r) {
    auto it = groups.find(KeyOf(*percentiles, r));
    if (it == groups.end()) continue;
    const bool ttfb = percentiles->Int64(r, 8) == 1;
    (ttfb ? it->second.ttfb_p50 : it->second.total_p50) = OptInt(*percentiles, r, 9);
    (ttfb ? it->second.ttfb_p95 : it->second.total_p95) = OptInt(*percentiles, r, 10);
  }
  Stats stats;
  std::vector<StatsGroup>* lists[] = {&stats.by_model, &stats.by_agent, &stats.by_day,
                                      &stats.by_user};
  for (auto& [key, g] : groups) {
    if (key.first == 4) {
      stats.total = std::move(g);
      continue;
    }
    g.key = key.second;
    lists[key.first]->push_back(std::move(g));
  }
  return stats;
}

}  // namespace tapwise::store::postgres
