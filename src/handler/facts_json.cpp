/*
 * Writes store rows as JSON through a streaming writer, in which a key is followed at once by its
 * value. Values that may be missing go through two small helpers that write null, so their keys
 * stay present in the output. The cost flag of a request row is only copied out here, so
 * MarkCostEstimate has to run on the row before WriteFactsMembers does.
 */
#include "handler/facts_json.h"

namespace tapwise::handler {
namespace {

void OptInt(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

// The empty string stands for "unknown" and becomes null, whereas OptInt keeps a known 0 as 0 and
// writes null only for nullopt.
void OptText(json::Writer& w, std::string_view key, const std::string& v) {
  w.Key(key);
  if (v.empty()) {
    w.Null();
  } else {
    w.String(v);
  }
}

}  // namespace

void WriteFactsMembers(json::Writer& w, const store::RequestFactsRow& f) {
  OptText(w, "sessionId", f.session_id);
  OptText(w, "agent", f.agent);
  OptText(w, "parentToolUseId", f.parent_tool_use_id);
  OptInt(w, "ttfb", f.ttfb_ms);
  OptInt(w, "totalTime", f.total_ms);
  OptText(w, "stopReason", f.stop_reason);
  OptInt(w, "cacheReadTokens", f.cache_read_tokens);
  OptInt(w, "cacheCreationTokens", f.cache_creation_tokens);
  OptInt(w, "cacheCreation5mTokens", f.cache_creation_5m_tokens);
  OptInt(w, "cacheCreation1hTokens", f.cache_creation_1h_tokens);
  w.Key("costUSD");
  if (f.cost_usd) {
    w.Number(*f.cost_usd);
  } else {
    w.Null();
  }
  w.Key("costEstimated");
  w.Bool(f.cost_estimated);
  OptText(w, "upstreamRequestId", f.upstream_request_id);
  OptText(w, "messageId", f.message_id);
  OptText(w, "failureReason", f.failure_reason);
}

// Overwrites whatever flag the row held: a row without a cost, or a call without prices, ends up
// false.
void MarkCostEstimate(store::RequestFactsRow& f, const config::PriceTable* prices) {
  f.cost_estimated = f.cost_usd.has_value() && prices != nullptr && prices->IsEstimate(f.model);
}

void WriteTokenTotals(json::Writer& w, const store::TokenTotals& t) {
  w.BeginObject();
  w.Key("input");
  w.Int(t.input);
  w.Key("output");
  w.Int(t.output);
  w.Key("cacheRead");
  w.Int(t.cache_read);
  w.Key("cacheCreation");
  w.Int(t.cache_creation);
  w.EndObject();
}

void WriteStatsGroup(json::Writer& w, const store::StatsGroup& g) {
  w.BeginObject();
  // Left out rather than written as null when the group has no day.
  if (!g.day.empty()) {
    w.Key("day");
    w.String(g.day);
  }
  w.Key("key");
  w.String(g.key);
  w.Key("requests");
  w.Int(g.requests);
  w.Key("errors");
  w.Int(g.errors);
  w.Key("tokens");
  WriteTokenTotals(w, g.tokens);
  w.Key("costUSD");
  w.Number(g.cost_usd);
  w.Key("unpricedRequests");
  w.Int(g.unpriced);
  // Written only when true, so a reader must take a missing key as false; WriteFactsMembers writes
  // its flag either way.
  if (g.cost_estimated) {
    w.Key("costEstimated");
    w.Bool(true);
  }
  OptInt(w, "totalTimeP50", g.total_p50);
  OptInt(w, "totalTimeP95", g.total_p95);
  OptInt(w, "ttfbP50", g.ttfb_p50);
  OptInt(w, "ttfbP95", g.ttfb_p95);
  w.EndObject();
}

}  // namespace tapwise::handler
