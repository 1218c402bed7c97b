// The JSON of request facts, sessions and stats, shared by the history and session
// endpoints. Keys are camelCase; an unknown cost is null, never 0.
#pragma once

#include "json/writer.h"
#include "store/session_queries.h"

namespace tapwise::handler {

// The facts of one request as members of an object that is already open.
void WriteFactsMembers(json::Writer& w, const store::RequestFactsRow& f);
// Marks a known cost as estimated when `prices` price the row's model only through its
// family. Null prices mark nothing.
void MarkCostEstimate(store::RequestFactsRow& f, const config::PriceTable* prices);
// {"input":..,"output":..,"cacheRead":..,"cacheCreation":..}
void WriteTokenTotals(json::Writer& w, const store::TokenTotals& t);
void WriteStatsGroup(json::Writer& w, const store::StatsGroup& g);

}  // namespace tapwise::handler
