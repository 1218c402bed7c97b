// The stats of the PostgreSQL store, read from the day summaries (postgres_summary_sql.h):
// whole days come from request_day_totals and request_day_latency; of a period that starts
// inside a day, that first day's part is read from the facts themselves (a covering index).
// One query brings the rows per (day, user, model, agent) with their latencies as lists;
// the groups and the nearest-rank percentiles the SQLite store computes are made here.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "store/postgres/postgres_query_parts.h"
#include "store/postgres/postgres_session_queries.h"
#include "store/postgres/postgres_sql.h"
#include "store/postgres/postgres_summary_sql.h"
#include "store/read_snapshot.h"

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
  const std::string& ok = summary_sql::kCountingV9.is_ok;
  return sql + "\nUNION ALL SELECT " + s.edge_day +
         "::text, user_name, model, agent, count(*), count(*) FILTER (WHERE " +
         summary_sql::kCountingV9.is_error +
         "), "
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

// Adds the sums of a summary row (columns 4 to 11) to a group.
void AddSums(const Rows& rows, int r, StatsGroup& g) {
  g.requests += rows.Int64(r, 4);
  g.errors += rows.Int64(r, 5);
  g.tokens.input += rows.Int64(r, 6);
  g.tokens.output += rows.Int64(r, 7);
  g.tokens.cache_read += rows.Int64(r, 8);
  g.tokens.cache_creation += rows.Int64(r, 9);
  g.cost_usd += Real(rows, r, 10);
  g.unpriced += rows.Int64(r, 11);
}

// The groups a row counts in: the total, its model, agent, day and user, and its day with
// its model and with its agent.
using RowGroups = std::array<size_t, 7>;

// The latencies of one kind, each with the row it came from. They are sorted once and walked
// once: a group's nearest-rank percentile (the smallest value with at least p of its values
// at or below it, as the SQLite store computes it) is where its running count first reaches
// the rank.
class LatencyWalk {
 public:
  void Add(const Counts& counts, size_t row) {
    for (const auto& [ms, n] : counts) entries_.push_back({ms, n, row});
  }

  void Finish(const std::vector<RowGroups>& rows, std::vector<StatsGroup>& groups,
              std::optional<int64_t> StatsGroup::*p50, std::optional<int64_t> StatsGroup::*p95) {
    std::vector<int64_t> count(groups.size()), below(groups.size());
    for (const Entry& e : entries_) {
      for (size_t g : rows[e.row]) count[g] += e.n;
    }
    auto rank = [&count](double p) {
      std::vector<int64_t> out;
      for (int64_t n : count) {
        // At least the first value; a group with none is never reached.
        const auto at = static_cast<int64_t>(std::ceil(p * static_cast<double>(n)));
        out.push_back(std::max<int64_t>(1, std::min(at, n)));
      }
      return out;
    };
    const std::vector<int64_t> rank50 = rank(0.5), rank95 = rank(0.95);
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.ms < b.ms; });
    for (const Entry& e : entries_) {
      for (size_t g : rows[e.row]) {
        below[g] += e.n;
        StatsGroup& group = groups[g];
        if (!(group.*p50) && below[g] >= rank50[g]) group.*p50 = e.ms;
        if (!(group.*p95) && below[g] >= rank95[g]) group.*p95 = e.ms;
      }
    }
  }

 private:
  struct Entry {
    int64_t ms, n;
    size_t row;
  };
  std::vector<Entry> entries_;
};

// The groups of one kind (model, agent, day or user) by key, as indexes into all groups.
using GroupIndex = std::map<std::string, size_t, std::less<>>;

size_t IndexOf(GroupIndex& index, std::string_view key, std::vector<StatsGroup>& groups) {
  auto it = index.find(key);
  if (it != index.end()) return it->second;
  groups.emplace_back().key = std::string(key);
  return index.emplace(std::string(key), groups.size() - 1).first->second;
}

// The groups with requests, in key order.
std::vector<StatsGroup> Listed(const GroupIndex& index, std::vector<StatsGroup>& groups) {
  std::vector<StatsGroup> out;
  for (const auto& [key, g] : index) {
    if (groups[g].requests > 0) out.push_back(std::move(groups[g]));
  }
  return out;
}

}  // namespace

base::Result<Stats> PostgresSessionQueries::GetStats(const std::string& since,
                                                     const std::string& user) {
  auto conn = pool_.Acquire();
  if (!conn) return base::Fail(conn.error(), "failed to compute stats");
  const Sources sources = SourcesFor(since, user);
  auto snapshot = ReadSnapshot<Connection>::Begin(**conn, kBeginRead);
  if (!snapshot) return base::Fail(snapshot.error(), "failed to compute stats");
  if (auto st = (*conn)->Exec(kStatsPlan); !st)
    return base::Fail(st.error(), "failed to compute stats");
  auto rows = (*conn)->Query(StatsQuery(sources), sources.Params());
  if (!rows) return base::Fail(rows.error(), "failed to compute stats");

  std::vector<StatsGroup> groups(1);  // the total first
  GroupIndex by_model, by_agent, by_day, by_user, by_day_model, by_day_agent;
  std::vector<RowGroups> row_groups;
  LatencyWalk totals, ttfbs;
  Counts counts;
  for (int r = 0; r < rows->size(); ++r) {
    const std::string_view day = rows->Text(r, 0).value_or("");
    const std::string_view model = rows->Text(r, 2).value_or("");
    const std::string_view agent = rows->Text(r, 3).value_or("");
    const RowGroups& in = row_groups.emplace_back(RowGroups{
        0, IndexOf(by_model, model, groups), IndexOf(by_agent, agent, groups),
        IndexOf(by_day, day, groups), IndexOf(by_user, rows->Text(r, 1).value_or(""), groups),
        IndexOf(by_day_model, DayPairKey(day, model), groups),
        IndexOf(by_day_agent, DayPairKey(day, agent), groups)});
    if (!rows->IsNull(r, 4)) {
      for (size_t g : in) AddSums(*rows, r, groups[g]);
    }
    ReadCounts(*rows, r, 12, counts);
    totals.Add(counts, static_cast<size_t>(r));
    ReadCounts(*rows, r, 14, counts);
    ttfbs.Add(counts, static_cast<size_t>(r));
  }
  totals.Finish(row_groups, groups, &StatsGroup::total_p50, &StatsGroup::total_p95);
  ttfbs.Finish(row_groups, groups, &StatsGroup::ttfb_p50, &StatsGroup::ttfb_p95);
  Stats stats;
  if (groups[0].requests > 0) stats.total = std::move(groups[0]);
  stats.by_model = Listed(by_model, groups);
  stats.by_agent = Listed(by_agent, groups);
  stats.by_day = Listed(by_day, groups);
  stats.by_user = Listed(by_user, groups);
  stats.by_day_model = Listed(by_day_model, groups);
  stats.by_day_agent = Listed(by_day_agent, groups);
  for (auto* list : {&stats.by_day_model, &stats.by_day_agent}) {
    for (StatsGroup& g : *list) SplitDayPair(g);
  }
  return stats;
}

}  // namespace tapwise::store::postgres
