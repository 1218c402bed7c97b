// The history read by session, agent, text and period: what each request cost, which agent
// sent it and which subagent call started it. Built on the facts the store keeps beside
// every request (session, agent, timings, tokens by kind, cost, message ids).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/storage_service.h"

namespace tapwise::store {

struct TokenTotals {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
};

// The facts kept for one request.
struct RequestFactsRow {
  std::string id;
  std::string timestamp;
  std::string model;           // the model it was sent to
  std::string original_model;  // the model the client asked for
  std::string user_agent;
  std::string user;                  // who sent it
  std::optional<bool> is_streaming;  // known once answered
  std::string session_id;
  std::string agent;
  std::string parent_tool_use_id;
  std::string preview;
  std::optional<int64_t> status_code;
  std::optional<int64_t> ttfb_ms;
  std::optional<int64_t> total_ms;
  std::string stop_reason;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> cache_creation_5m_tokens;
  std::optional<int64_t> cache_creation_1h_tokens;
  std::optional<double> cost_usd;  // nullopt: unknown (no price, or no usage)
  // The cost is an estimate: the model is priced at its family's newest listed price. Not
  // stored: the handler marks it from the store's prices as it answers.
  bool cost_estimated = false;
  std::string upstream_request_id;
  std::string message_id;
  // Why the request ended without its whole answer (a failure's reason); "" when it did not.
  std::string failure_reason;
  // The Agent calls this request's answer made: tool_use id and subagent type.
  std::vector<std::pair<std::string, std::string>> agent_calls;
};

struct SessionSummary {
  std::string id;
  std::string first_time;
  std::string last_time;
  std::string first_prompt;  // preview of the session's first main-agent request
  int64_t requests = 0;
  int64_t errors = 0;
  std::vector<std::string> agents;  // in order of first appearance
  TokenTotals tokens;
  double cost_usd = 0;
  int64_t unpriced = 0;  // requests with usage but no known price
};

struct SessionFilter {
  std::string user;  // sessions with a request of this user; "" for all
  std::string q;     // full-text query over the session's requests, or a session id prefix
  int64_t page = 1;
  int64_t limit = 20;
};

struct RequestFilter {
  std::string user;
  std::string session;
  std::string agent;
  std::string status;      // "ok", "error" or ""
  std::string model;       // substring, any letter case
  std::string q;           // full-text query
  std::string message_id;  // the answer's message id
  std::string since;       // RFC 3339 UTC: at or after it
  std::string until;       // RFC 3339 UTC: before it
  int64_t page = 1;
  int64_t limit = 10;
};

// One group of the stats: requests, tokens, cost and latency over successful requests.
struct StatsGroup {
  std::string key;
  std::string day;  // of the groups by day and model or agent; "" elsewhere
  // Set by the reader of a group of one model whose cost is an estimate (the model is
  // priced at its family's newest listed price).
  bool cost_estimated = false;
  int64_t requests = 0;
  int64_t errors = 0;
  TokenTotals tokens;
  double cost_usd = 0;   // over the priced requests
  int64_t unpriced = 0;  // answered requests whose model has no price
  std::optional<int64_t> total_p50, total_p95, ttfb_p50, ttfb_p95;  // milliseconds
};

struct Stats {
  StatsGroup total;
  std::vector<StatsGroup> by_model, by_agent, by_day, by_user;
  // Each day's groups by model and by agent, in day order and then key order.
  std::vector<StatsGroup> by_day_model, by_day_agent;
};

// The engines group by a day and a model or agent under one key: the day, a line feed (in
// neither part) and the other key. DayPairKey builds it; SplitDayPair sets day and key.
inline std::string DayPairKey(std::string_view day, std::string_view key) {
  std::string out(day);
  out += '\n';
  out += key;
  return out;
}
inline void SplitDayPair(StatsGroup& g) {
  const size_t at = g.key.find('\n');
  if (at == std::string::npos) return;
  g.day = g.key.substr(0, at);
  g.key.erase(0, at + 1);
}

// The marks around a matched word in a search snippet: control characters that the
// searched texts do not use, so that the page can mark the words without reading markup.
inline constexpr std::string_view kMarkStart = "\x02";
inline constexpr std::string_view kMarkEnd = "\x03";

// Thread-safe.
class SessionQueries {
 public:
  virtual ~SessionQueries() = default;

  // Sessions newest first (by their last request).
  virtual base::Result<Page<SessionSummary>> ListSessions(const SessionFilter& filter) = 0;
  // The session's requests in time order; an empty list for an unknown session.
  virtual base::Result<std::vector<RequestFactsRow>> SessionRequests(const std::string& id) = 0;
  // A page of request ids (newest first) matching every filter given.
  virtual base::Result<Page<std::string>> FindRequests(const RequestFilter& filter) = 0;
  // The facts of the given requests, by id; ids without facts are left out.
  virtual base::Result<std::map<std::string, RequestFactsRow>> FactsOf(
      const std::vector<std::string>& ids) = 0;
  // Totals over requests at or after `since` (RFC 3339; "" for all), of `user` ("" for all).
  // For each of `ids` that the full-text query `q` matches, a short passage of its searched
  // text around the words, each matched word between kMarkStart and kMarkEnd; ids without
  // a passage are left out.
  virtual base::Result<std::map<std::string, std::string>> SearchSnippets(
      const std::string& q, const std::vector<std::string>& ids) = 0;
  virtual base::Result<Stats> GetStats(const std::string& since, const std::string& user) = 0;
};

}  // namespace tapwise::store
