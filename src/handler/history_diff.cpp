// GET /api/requests/{id}/diff: the prompt-cache diff of a request against an earlier one.
#include <cstdio>

#include "base/logger.h"
#include "handler/history_handlers.h"
#include "handler/responses.h"
#include "json/writer.h"
#include "model/cost.h"
#include "model/prompt_diff.h"
#include "store/session_queries.h"

namespace tapwise::handler {
namespace {

// The request a replay was sent from, or "" for a request the client sent.
std::string ReplayOf(store::StorageService& store, const std::string& id) {
  auto record = store.GetRequestByID(id);
  return record && *record ? (*record)->ReplayOf : std::string();
}

// What a request is compared with by default: a replay with the request it was sent from;
// any other with the request before it in its session sent by the same agent, replays left
// out (they are no turn of the client's). "" when there is none.
std::string DefaultAgainst(store::StorageService& store, store::SessionQueries& queries,
                           const store::RequestFactsRow& facts) {
  if (std::string original = ReplayOf(store, facts.id); !original.empty()) return original;
  if (facts.session_id.empty()) return "";
  auto session = queries.SessionRequests(facts.session_id);
  if (!session) return "";
  std::vector<std::string> earlier;
  for (const store::RequestFactsRow& row : *session) {
    if (row.id == facts.id) break;
    if (row.agent == facts.agent) earlier.push_back(row.id);
  }
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    if (ReplayOf(store, *it).empty()) return *it;
  }
  return "";
}

// "1,204": a count as the page shows it.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > (n < 0 ? 1 : 0); at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

void WriteChange(json::Writer& out, const model::BlockChange& c) {
  out.BeginObject();
  out.Key("part");
  out.String(c.part);
  out.Key("index");
  out.Int(c.index);
  out.Key("kind");
  out.String(c.kind);
  out.Key("offset");
  out.Int(c.offset);
  out.EndObject();
}

void WriteCache(json::Writer& out, std::string_view key, const store::RequestFactsRow* f) {
  out.Key(key);
  out.BeginObject();
  out.Key("cache_read_input_tokens");
  if (f && f->cache_read_tokens)
    out.Int(*f->cache_read_tokens);
  else
    out.Null();
  out.Key("cache_creation_input_tokens");
  if (f && f->cache_creation_tokens)
    out.Int(*f->cache_creation_tokens);
  else
    out.Null();
  out.EndObject();
}

// What the cache break cost: the newer request's cache writes at the cache-write price.
struct Rewrite {
  bool broken = false;
  int64_t tokens = 0;
  std::optional<double> cost_usd;
};

Rewrite RewriteOf(const model::PromptDiff& diff, const store::RequestFactsRow* older,
                  const store::RequestFactsRow* newer, const config::PriceTable& prices) {
  Rewrite r;
  if (!diff.broken_at || older == nullptr || newer == nullptr) return r;
  // The earlier request read and wrote a prefix the later one would have read whole.
  const int64_t cached_before =
      older->cache_read_tokens.value_or(0) + older->cache_creation_tokens.value_or(0);
  if (newer->cache_read_tokens.value_or(0) >= cached_before) return r;
  r.broken = true;
  r.tokens = newer->cache_creation_tokens.value_or(0);
  model::TokenUsage usage;
  usage.cache_creation = r.tokens;
  r.cost_usd = model::CostUSD(prices, newer->model, usage);
  return r;
}

std::string Summary(const model::BlockChange& at, const Rewrite& rewrite) {
  const std::string block = at.part == "messages" ? "message"
                            : at.part == "tools"  ? "tool"
                                                  : "system block";
  std::string text = block + " " + std::to_string(at.index + 1) + " " + at.kind + ": " +
                     Grouped(rewrite.tokens) + " tokens rewritten at cache-write price";
  if (rewrite.cost_usd) {
    char cost[32];
    std::snprintf(cost, sizeof cost, "%.4f", *rewrite.cost_usd);
    text += std::string(", ≈ $") + cost;
  }
  return text;
}

}  // namespace

void HistoryHandlers::Diff(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.path_vars.count("id") ? r.path_vars.at("id") : std::string();
  store::SessionQueries* queries = store_.Sessions();
  std::map<std::string, store::RequestFactsRow> facts;
  if (queries != nullptr) {
    if (auto found = queries->FactsOf({id}); found) facts = std::move(*found);
  }
  std::string against = r.Query("against");
  if (against.empty() && facts.count(id)) against = DefaultAgainst(store_, *queries, facts.at(id));
  if (against.empty()) {
    WriteErrorResponse(w, "No earlier request of this session and agent to compare with", 404);
    return;
  }
  auto newer = store_.GetRequestBody(id);
  auto older = store_.GetRequestBody(against);
  if (!newer || !older) {
    base::Logger::Standard().Log("Error getting request: " +
                                 (!newer ? newer.error() : older.error()).message());
    WriteErrorResponse(w, "Failed to get request", 500);
    return;
  }
  if (!*newer || !*older) {
    WriteErrorResponse(w, "Request not found", 404);
    return;
  }
  auto diff = model::DiffPrompts((*older)->bytes, (*newer)->bytes);
  if (!diff) {
    WriteErrorResponse(w, "Cannot compare: " + diff.error().message(), 422);
    return;
  }
  if (queries != nullptr) {
    if (auto more = queries->FactsOf({against}); more) facts.merge(*more);
  }
  auto find = [&facts](const std::string& key) {
    auto it = facts.find(key);
    return it == facts.end() ? nullptr : &it->second;
  };
  const Rewrite rewrite = RewriteOf(*diff, find(against), find(id), *prices_);

  json::Writer out;
  out.BeginObject();
  out.Key("id");
  out.String(id);
  out.Key("against");
  out.String(against);
  out.Key("identical");
  out.Bool(!diff->first_difference);
  out.Key("firstDifference");
  if (diff->first_difference)
    out.Int(*diff->first_difference);
  else
    out.Null();
  out.Key("appended");
  out.BeginObject();
  out.Key("messages");
  out.Int(diff->appended_messages);
  out.EndObject();
  out.Key("changed");
  out.BeginArray();
  for (const model::BlockChange& c : diff->changed) WriteChange(out, c);
  out.EndArray();
  out.Key("brokenAt");
  if (diff->broken_at)
    WriteChange(out, *diff->broken_at);
  else
    out.Null();
  out.Key("cache");
  out.BeginObject();
  WriteCache(out, "request", find(id));
  WriteCache(out, "against", find(against));
  out.EndObject();
  out.Key("cacheBroken");
  out.Bool(rewrite.broken);
  out.Key("rewrittenTokens");
  out.Int(rewrite.tokens);
  out.Key("rewriteCostUSD");
  if (rewrite.cost_usd)
    out.Number(*rewrite.cost_usd);
  else
    out.Null();
  out.Key("summary");
  out.String(rewrite.broken ? Summary(*diff->broken_at, rewrite) : std::string());
  out.EndObject();
  WriteEncodedJSON(w, out);
}

}  // namespace tapwise::handler
